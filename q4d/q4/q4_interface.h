// The daemon's RPC interface, `Editions`: its value types with their typed
// descriptions, its errors, and the declaration of its three methods over any
// flavour of the interface library, server or client.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/exn.h"
#include "base/result.h"
#include "rpc/generators/derive_rpcty.h"
#include "rpc/src/lib/idl.h"

namespace q4::q4_interface {

using derive::tag_t;

// Uninterpreted text associated with an operation.
using debug_info = std::string;

struct edition {
  std::string title;
  std::string official_title;
  std::string code;
  std::int64_t order = 0;
  bool operator==(const edition&) const = default;
};
inline auto derive_decl(tag_t<edition>) {
  using namespace derive;
  return record<edition>(
             "edition", field("title", &edition::title).doc({"Name of edition, this will be passed to apply_edition"}),
             field("official_title", &edition::official_title).doc({"Marketing title used to advertise edition"}),
             field("code", &edition::code)
                 .doc({"Abbreviated form of name, used to show up in logs and on command line"}),
             field("order", &edition::order)
                 .doc({"Number indicating ordering among other editions;",
                       "low numbers correspond to fewer features, and vice versa"}))
      .doc({"Record representing software edition"});
}

using edition_list = std::vector<edition>;
using string_pair_lst = std::vector<std::pair<std::string, std::string>>;

struct edition_info {
  std::string edition_name;
  string_pair_lst sarn_params;
  string_pair_lst additional_params;
  std::vector<std::pair<std::string, bool>> experimental_features;
  bool operator==(const edition_info&) const = default;
};
inline auto derive_decl(tag_t<edition_info>) {
  using namespace derive;
  return record<edition_info>(
             "edition_info", field("edition_name", &edition_info::edition_name).doc({"Name of edition"}),
             field("sarn_params", &edition_info::sarn_params).doc({"List of parameters used by Sarn"}),
             field("additional_params", &edition_info::additional_params).doc({"Addition parameters supplied"}),
             field("experimental_features", &edition_info::experimental_features)
                 .doc({"List of experimental features and whether they're available in this edition"}))
      .doc({"Record of edition info, including sarn parameters and features"});
}

// The interface's errors.
struct Invalid_edition {
  std::string name;
  bool operator==(const Invalid_edition&) const = default;
};
struct Q4d_failure {
  bool operator==(const Q4d_failure&) const = default;
};
struct Internal_error {
  std::string text;
  bool operator==(const Internal_error&) const = default;
};
using errors = std::variant<Invalid_edition, Q4d_failure, Internal_error>;
inline auto derive_decl(tag_t<errors>) {
  using namespace derive;
  return variant<errors>("errors",
                         ctor("Invalid_edition", &Invalid_edition::name)
                             .doc({"Thrown by apply_edition on receiving unfamiliar edition.",
                                   "*  Note: get_editions returns list of all valid editions"}),
                         ctor("Q4d_failure").doc({"Daemon failed to enable features"}),
                         ctor("Internal_error", &Internal_error::text)
                             .doc({"Exception raised if an unexpected error is triggered by the library"}))
      .doc({"Wrapper for specific errors in managing features"})
      .def(Q4d_failure{});
}

// The named descriptions of the interface's types.
const rpc::types::Def<debug_info>& debug_info_def();
const rpc::types::Def<edition>& edition_def();
const rpc::types::Def<edition_list>& edition_list_def();
const rpc::types::Def<string_pair_lst>& string_pair_lst_def();
const rpc::types::Def<edition_info>& edition_info_def();
const rpc::types::Def<errors>& errors_def();

// The exception that carries an interface error; its text is
// "Q4_interface.Q4_error(<error marshalled, by Rpc.to_string>)".
class Q4_error : public Exn {
 public:
  explicit Q4_error(errors e);
  const errors& error() const noexcept { return error_; }

 private:
  errors error_;
};

std::string string_of_error(const errors& e);

// The error record: the raiser logs and throws Q4_error; the matcher never
// declines (Q4_error gives its error, anything else Internal_error with the
// exception's text) and logs one error line either way.
const idl::Error<errors>& error();

// The interface description.
idl::Interface description();

// Module values.
inline constexpr const char* kServiceName = "q4d";
inline constexpr const char* kSocketsDirectory = "/var/lib/brel";
inline constexpr const char* kJsonPath = "/var/sarn/q4.json";
inline constexpr const char* kPath = "/var/sarn/q4";
// Settable cells, read when the daemon makes its server.
std::string queue();
void set_queue(std::string q);
std::string socket_path();
void set_socket_path(std::string p);
// "file:" followed by the socket path.
std::string uri();

// Registers the exception printer; call once from main before serving.
void init();

namespace detail {

template <class R, class... A>
using signature = idl::Signature<R, errors, A...>;

// True for the client flavours whose methods take the rpc function at
// declaration (idl::GenClient, idl::GenClientExn).
template <class Flavour, class R, class... A>
concept declares_with_rpc = requires(const Flavour& f, signature<R, A...> sig, idl::Rpcfn rpc) {
  f.declare(std::string(), std::vector<std::string>(), sig, rpc);
};

template <class Flavour, class R, class... A>
auto method_type() {
  if constexpr (declares_with_rpc<Flavour, R, A...>)
    return std::type_identity<std::function<decltype(std::declval<const Flavour&>().declare(
        std::string(), std::vector<std::string>(), std::declval<signature<R, A...>>(), std::declval<idl::Rpcfn>()))(
        idl::Rpcfn)>>{};
  else
    return std::type_identity<decltype(std::declval<Flavour&>().declare(
        std::string(), std::vector<std::string>(), std::declval<signature<R, A...>>()))>{};
}

// What a flavour makes of a method taking A... and returning R: a server's
// binder, a client's caller, or (for the flavours that take the rpc function
// at declaration) a function from the rpc function to the caller.
template <class Flavour, class R, class... A>
using method = typename decltype(method_type<Flavour, R, A...>())::type;

template <class Flavour, class R, class... A>
method<Flavour, R, A...> declare(Flavour& f, const std::string& name, const std::vector<std::string>& lines,
                                 signature<R, A...> sig) {
  if constexpr (declares_with_rpc<Flavour, R, A...>)
    return [f, name, lines, sig = std::move(sig)](idl::Rpcfn rpc) { return f.declare(name, lines, sig, std::move(rpc)); };
  else
    return f.declare(name, lines, std::move(sig));
}

// A server flavour's implementation table; Unit for a client flavour.
template <class Flavour>
auto implement(Flavour& f, idl::Interface d) {
  if constexpr (std::is_void_v<decltype(f.implement(d))>) {
    f.implement(std::move(d));
    return Unit{};
  } else {
    return f.implement(std::move(d));
  }
}

}  // namespace detail

// The interface over any flavour of the interface library. Its members, in
// order: the interface `description`, the `implementation`, the `debug_info`
// parameter that every method takes first, and the three methods:
//   - idl::GenServerExn, idl::GenServer: `implementation` is the table and
//     each method a binder taking the function that carries it out;
//   - idl::GenClientExnRpc: each method is the caller, which answers the
//     result and throws Q4_error (after logging it, as the raiser does);
//   - idl::GenClient, idl::GenClientExn: each method takes the rpc function
//     and gives the caller, which answers a result (value or `errors`), resp.
//     throws Q4_error.
// `implementation` is Unit for the clients. Client methods keep a copy of the
// flavour, which shares its interface description with `f`; callers let
// through what the rpc function throws and idl::MarshalError for an answer
// that does not unmarshal.
template <class Flavour>
class RPC_API {
 public:
  explicit RPC_API(Flavour& f)
      : description(q4_interface::description()),
        implementation(detail::implement(f, description)),
        debug_info(idl::mk(debug_info_def(), std::nullopt,
                             std::vector<std::string>{"An uninterpreted string to associate with the operation."})),
        apply_edition(detail::declare(
            f, "apply_edition", {"Checks the validity of the edition and returns its features."},
            idl::arrow(debug_info,
                       idl::arrow(idl::mk(rpc::types::string_def(), std::nullopt, std::vector<std::string>{"Edition title"}),
                                  idl::arrow(idl::mk(string_pair_lst_def(), std::nullopt,
                                                     std::vector<std::string>{"Sarn parameters"}),
                                             idl::returning(idl::mk(edition_info_def(), std::nullopt,
                                                                    std::vector<std::string>{"Edition info"}),
                                                            error())))))),
        get_editions(detail::declare(
            f, "get_editions", {"Gets list of accepted editions."},
            idl::arrow(debug_info, idl::returning(idl::mk(edition_list_def(), std::nullopt,
                                                            std::vector<std::string>{"List of editions"}),
                                                    error())))),
        get_version(detail::declare(
            f, "get_version", {"Returns version"},
            idl::arrow(debug_info, idl::returning(idl::mk(rpc::types::string_def(), std::nullopt,
                                                            std::vector<std::string>{"String of version."}),
                                                    error())))) {}

  // The members name the type q4_interface::debug_info in full: inside the
  // class, the bare name is the parameter.
  idl::Interface description;
  decltype(detail::implement(std::declval<Flavour&>(), idl::Interface{})) implementation;
  idl::Param<q4_interface::debug_info> debug_info;
  detail::method<Flavour, edition_info, q4_interface::debug_info, std::string, string_pair_lst> apply_edition;
  detail::method<Flavour, edition_list, q4_interface::debug_info> get_editions;
  detail::method<Flavour, std::string, q4_interface::debug_info> get_version;
};

}  // namespace q4::q4_interface
