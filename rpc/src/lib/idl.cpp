/*
 * Takes arguments off incoming calls one at a time and turns a table of named handlers into a
 * single dispatch function. Argument reading passes a shrinking copy of the call from step to
 * step, so parameters must be fetched in declaration order. Bad arguments come back as error
 * results, while unbound methods and unknown call names raise the exceptions defined first. Tables
 * are append-ordered lists, and where a name repeats, the newest binding counts.
 */
#include "rpc/src/lib/idl.h"

#include <unordered_map>

namespace q4::idl {

MarshalError::MarshalError(std::string message) : Exn("Idl.MarshalError", {ExnArg::text(std::move(message))}) {}
const std::string& MarshalError::message() const noexcept { return std::get<std::string>(args()[0].value); }

UnknownMethod::UnknownMethod(std::string name) : Exn("Idl.UnknownMethod", {ExnArg::text(std::move(name))}) {}
const std::string& UnknownMethod::method() const noexcept { return std::get<std::string>(args()[0].value); }

UnboundImplementation::UnboundImplementation(std::vector<std::string> names)
    : Exn("Idl.UnboundImplementation", {ExnArg::opaque()}), names_(std::move(names)) {}

NoDescription::NoDescription() : Exn("Idl.NoDescription") {}

std::string get_wire_name(const std::optional<Interface>& description, const std::string& name) {
  if (description && description->namespace_) return *description->namespace_ + "." + name;
  return name;
}

Result<std::pair<rpc::Value, rpc::Call>> get_arg(const rpc::Call& call, bool has_named,
                                                 const std::optional<std::string>& name, bool is_optional) {
  using rpc::Kind;
  using rpc::Value;
  const auto& params = call.params;
  if (!has_named) {
    if (name) failwith("Can't happen by construction");
    if (params.empty()) return error("Incorrect number of arguments");
    return std::make_pair(params.front(), rpc::Call{call.name, {params.begin() + 1, params.end()}});
  }
  if (params.empty() || !params.front().is(Kind::Dict)) {
    return error("Marshalling error: Expecting dict as first argument when named parameters exist");
  }
  const rpc::Dict& dict = params.front().as_dict();
  if (!name) {
    if (params.size() < 2) return error("Incorrect number of arguments");
    // The Dict stays at the front so that named parameters fetched later still find it: [D, x, y]
    // yields x and leaves [D, y].
    std::vector<Value> rest{params.front()};
    rest.insert(rest.end(), params.begin() + 2, params.end());
    return std::make_pair(params[1], rpc::Call{call.name, std::move(rest)});
  }
  rpc::Dict matching, others;
  for (const auto& m : dict) (m.first == *name ? matching : others).push_back(m);
  if (matching.empty()) {
    // An absent optional is an empty Enum, a present one an Enum of one value. Nothing was
    // consumed, so the call is returned as it came.
    if (is_optional) return std::make_pair(Value::Enum({}), call);
    return error("Expecting named argument '" + *name + "'");
  }
  Value arg = is_optional ? Value::Enum({matching.front().second}) : matching.front().second;
  // Only the first match is consumed. Fetching "a" from {b: 1, a: 2, a: 3} yields 2 and leaves {a:
  // 3, b: 1}, so a repeated key serves a later parameter of the same name.
  rpc::Dict remaining(matching.begin() + 1, matching.end());
  remaining.insert(remaining.end(), others.begin(), others.end());
  std::vector<Value> rest{Value::Dict(std::move(remaining))};
  rest.insert(rest.end(), params.begin() + 1, params.end());
  return std::make_pair(std::move(arg), rpc::Call{call.name, std::move(rest)});
}

void ServerImplementation::remove(const std::string& name) {
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    if (it->first == name) {
      // A reverse iterator's base() points one element past it, so stepping once more before
      // converting gives the forward iterator of this very element.
      bindings.erase(std::next(it).base());
      return;
    }
  }
}

Rpcfn server(const ServerImplementation& table) {
  auto dispatch = std::make_shared<std::unordered_map<std::string, Handler>>(table.bindings.size());
  std::vector<std::string> unbound;
  for (const auto& [name, handler] : table.bindings) {
    if (handler) {
      (*dispatch)[name] = *handler;  // a later binding of a name wins
    } else {
      // An empty binding counts as unbound even if another binding of the same name has a handler.
      unbound.push_back(name);
    }
  }
  if (!unbound.empty()) throw UnboundImplementation(std::move(unbound));
  // Copies of the returned function share one map, const from here on, so lookups need no lock.
  return [dispatch = std::shared_ptr<const std::unordered_map<std::string, Handler>>(std::move(dispatch))](
             const rpc::Call& call) -> rpc::Response {
    auto it = dispatch->find(call.name);
    if (it == dispatch->end()) throw UnknownMethod(call.name);
    return it->second(call);
  };
}

ServerImplementation combine(const std::vector<std::shared_ptr<ServerImplementation>>& tables) {
  ServerImplementation out;
  out.bindings.reserve(16);
  // Duplicates are kept, so in server() the last table holding a name wins.
  for (const auto& t : tables) out.bindings.insert(out.bindings.end(), t->bindings.begin(), t->bindings.end());
  return out;
}

}  // namespace q4::idl
