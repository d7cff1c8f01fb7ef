// Declarations the generators refuse. Compiled once per CASE_<name> macro by
// the rpc_derive_compile_fail tests, each expecting its static_assert text;
// without a macro it must compile.
#include <any>
#include <functional>

#include "rpc/generators/derive_rpc.h"
#include "rpc/generators/derive_rpcty.h"

namespace cf {
using namespace q4;
using derive::tag_t;

// A valid record that use() converts and describes in every build, so the build without a macro
// proves that the generators accept ordinary declarations.
struct Ok {
  std::int64_t a = 0;
};
inline auto derive_decl(tag_t<Ok>) { return derive::record<Ok>("ok", derive::field("a", &Ok::a)); }

// Has a virtual destructor and no declaration. CASE_OBJECT wraps it in an optional, so the refusal
// must come from the element type.
struct Base {
  virtual ~Base() = default;
};
struct Inline {
  std::int64_t x = 0;
  std::int64_t y = 0;
};
struct Two {
  std::int64_t a = 0;
  std::int64_t b = 0;
};
struct Five {
  std::int64_t a = 0, b = 0, c = 0, d = 0, e = 0;
};
// A valid tag union for to_rpc and of_rpc; CASE_TAG_UNION_RPCTY asks for its typed description
// through a vector.
enum class Mode { All };
inline auto derive_decl(tag_t<Mode>) { return derive::tag_union<Mode>("mode", derive::constant("All", Mode::All)); }
struct Opaque {};
// Returns an int, so the type has a derive_decl but no usable declaration.
inline int derive_decl(tag_t<Opaque>) { return 0; }

using WithInline = std::variant<Inline>;
// Names no members although Inline has two, which would make the undeclared record itself the
// contents.
inline auto derive_decl(tag_t<WithInline>) { return derive::variant<WithInline>("w", derive::ctor("Inline")); }
using TwoArgTag = std::variant<Two>;
inline auto derive_decl(tag_t<TwoArgTag>) {
  // Two separate arguments, which a variant case may have but a tag of a tag union may not.
  return derive::tag_union<TwoArgTag>("t", derive::ctor("Two", &Two::a, &Two::b));
}
using BadInherit = std::variant<Two, Five>;
// inherit() stands in the place of Two, which has no derive_decl to inherit from.
inline auto derive_decl(tag_t<BadInherit>) { return derive::tag_union<BadInherit>("b", derive::inherit(), derive::ctor("Five", &Five::a)); }
using FiveArgs = std::variant<Five>;
inline auto derive_decl(tag_t<FiveArgs>) {
  // One member more than the four that contents_of accepts.
  return derive::variant<FiveArgs>("f", derive::ctor("Five", &Five::a, &Five::b, &Five::c, &Five::d, &Five::e));
}

// Not called from main: compiling the body instantiates the templates, which is enough to trigger
// a static_assert.
void use() {
  (void)derive::of_rpc<Ok>(rpc::Value());
  (void)derive::typ_of<Ok>();
#if defined(CASE_ANY)
  (void)derive::to_rpc(std::any());
#elif defined(CASE_ARROW)
  (void)derive::of_rpc<std::function<int(int)>>(rpc::Value());
#elif defined(CASE_OBJECT)
  (void)derive::typ_of<std::optional<Base>>();
#elif defined(CASE_UNHANDLED)
  (void)derive::of_rpc<Opaque>(rpc::Value());
#elif defined(CASE_RECORD_VARIANT_RPC)
  (void)derive::of_rpc<WithInline>(rpc::Value());
#elif defined(CASE_RECORD_VARIANT_RPCTY)
  (void)derive::typ_of<WithInline>();
#elif defined(CASE_TAG_ARGS)
  (void)derive::of_rpc<TwoArgTag>(rpc::Value());
#elif defined(CASE_TAG_INHERIT)
  (void)derive::to_rpc(BadInherit());
#elif defined(CASE_TAG_UNION_RPCTY)
  (void)derive::typ_of<std::vector<Mode>>();
#elif defined(CASE_TUPLE5)
  (void)derive::typ_of<std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>>();
#elif defined(CASE_CTOR5)
  (void)derive::typ_of<FiveArgs>();
#endif
}

}  // namespace cf

int main() {}
