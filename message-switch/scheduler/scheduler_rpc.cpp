/*
 * Converts the scheduler's times, handles and dumps to and from rpc values; each derive_decl
 * describes a type once and serves both its encoder and its decoder, so a changed name or field
 * changes both directions together.
 */
#include "message-switch/scheduler/scheduler_rpc.h"

#include <utility>

#include "rpc/generators/derive_rpc.h"

namespace q4::message_switch_unix::protocol_unix_scheduler {

// Each case is tied to its struct's integer member, so the number stands directly beside the name:
// Delta{5} becomes ["Delta", 5].
inline auto derive_decl(derive::tag_t<time>) {
  using namespace derive;
  return variant<time, int64>("t", ctor("Absolute", &Absolute::t), ctor("Delta", &Delta::s));
}

namespace dump {
inline auto derive_decl(derive::tag_t<dump_item>) {
  using namespace derive;
  return record<dump_item, int64>("dump_item", field("time", &dump_item::time), field("thing", &dump_item::thing));
}
}  // namespace dump

using handle_form = std::pair<std::int64_t, std::int64_t>;

rpc::Value rpc_of_time(const time& t) { return derive::to_rpc<time>(t); }
time time_of_rpc(const rpc::Value& v) { return derive::of_rpc<time>(v); }

// Goes through a pair, deadline first, which handle_of_rpc unpacks in the same order: {10, 2}
// becomes [10, 2].
rpc::Value rpc_of_handle(const handle& h) { return derive::to_rpc<handle_form>({h.deadline, h.id}); }
handle handle_of_rpc(const rpc::Value& v) {
  auto [deadline, id] = derive::of_rpc<handle_form>(v);
  return {deadline, id};
}

namespace dump {
rpc::Value rpc_of_dump_item(const dump_item& d) { return derive::to_rpc<dump_item>(d); }
dump_item dump_item_of_rpc(const rpc::Value& v) { return derive::of_rpc<dump_item>(v); }
rpc::Value rpc_of_dump(const dump& d) { return derive::to_rpc<dump>(d); }
dump dump_of_rpc(const rpc::Value& v) { return derive::of_rpc<dump>(v); }
}  // namespace dump

}  // namespace q4::message_switch_unix::protocol_unix_scheduler
