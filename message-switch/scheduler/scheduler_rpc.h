// Value forms of the scheduler's types: a time is ["Absolute", n] or
// ["Delta", n] (case names read without regard to case), a handle is
// [deadline, id], a dump entry is {"time": n, "thing": s} and a dump is an
// array of entries. Decoders throw q4::Failure with the usual texts
// ("Expecting Rpc.Enum, but found '%s'", "Undefined field: Expecting '%s'", ...).
#pragma once

#include "message-switch/scheduler/scheduler.h"
#include "rpc/src/lib/rpc.h"

namespace q4::message_switch_unix::protocol_unix_scheduler {

rpc::Value rpc_of_time(const time& t);
time time_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_handle(const handle& h);
handle handle_of_rpc(const rpc::Value& v);

namespace dump {
rpc::Value rpc_of_dump_item(const dump_item& d);
dump_item dump_item_of_rpc(const rpc::Value& v);
rpc::Value rpc_of_dump(const dump& d);
dump dump_of_rpc(const rpc::Value& v);
}  // namespace dump

}  // namespace q4::message_switch_unix::protocol_unix_scheduler
