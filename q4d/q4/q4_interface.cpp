/*
 * Builds the shared descriptions of the Editions types, the error record and the settable queue
 * name and socket path. Each description is a function-local static, made on first call and then
 * returned by reference. The two functions in error() are halves of one path: an `errors` value is
 * thrown as Q4_error, and a caught exception is mapped back to an `errors` value. init() supplies
 * the printer that gives Q4_error its text.
 */
#include "q4d/q4/q4_interface.h"

#include <mutex>

#include "brel-idl/lib/debug.h"
#include "rpc/src/lib/rpcmarshal.h"

namespace q4::q4_interface {
namespace {

const debug::Logger& logger() {
  static const debug::Logger l = debug::Make("q4_interface");
  return l;
}

// The two settable cells, under one lock.
struct Cells {
  // Guards both strings. The accessors below return copies made while it is held, so a caller
  // never keeps a reference into a cell that a setter may replace.
  std::mutex lock;
  std::string queue = std::string("org.dru.sarn.") + kServiceName;
  std::string socket_path = std::string(kSocketsDirectory) + "/" + kServiceName;
};
Cells& cells() {
  static Cells c;
  return c;
}

}  // namespace

const rpc::types::Def<debug_info>& debug_info_def() {
  static const rpc::types::Def<debug_info> d{
      "debug_info", {"Uninterpreted/sanitised string associated with operation"},
      rpc::types::basic<rpc::types::BasicType::String>()};
  return d;
}

const rpc::types::Def<edition>& edition_def() {
  static const rpc::types::Def<edition> d = derive::def_of<edition>();
  return d;
}

const rpc::types::Def<edition_list>& edition_list_def() {
  static const rpc::types::Def<edition_list> d{"edition_list", {"List of edition records"},
                                               rpc::types::list(derive::typ_of<edition>())};
  return d;
}

const rpc::types::Def<string_pair_lst>& string_pair_lst_def() {
  // Pairs travel as a Dict keyed by their first string, so {{"a", "b"}} is written with key a and
  // value S(b).
  static const rpc::types::Def<string_pair_lst> d{
      "string_pair_lst", {"[string * string] list"},
      rpc::types::dict<rpc::types::BasicType::String>(rpc::types::basic<rpc::types::BasicType::String>())};
  return d;
}

const rpc::types::Def<edition_info>& edition_info_def() {
  static const rpc::types::Def<edition_info> d = derive::def_of<edition_info>();
  return d;
}

const rpc::types::Def<errors>& errors_def() {
  static const rpc::types::Def<errors> d = derive::def_of<errors>();
  return d;
}

Q4_error::Q4_error(errors e) : Exn("Q4_interface.Q4_error", {ExnArg::opaque()}), error_(std::move(e)) {}

std::string string_of_error(const errors& e) {
  return rpc::to_string(rpcmarshal::marshal(errors_def().ty, e));
}

const idl::Error<errors>& error() {
  static const idl::Error<errors> e{
      errors_def(),
      [](const errors& x) -> std::exception_ptr {
        const Q4_error exn(x);
        logger().log_backtrace();
        logger().error("%s (%s)", exn_text(exn).c_str(), "raised by the Editions error record");
        // Throws instead of returning, so the exception_ptr result is never produced.
        throw exn;
      },
      [](const std::exception_ptr& ep) -> std::optional<errors> {
        try {
          // Rethrowing recovers the type behind the exception_ptr; ep must not be null. The
          // Q4_error handler has to precede the catch-all, or declared errors would come back as
          // Internal_error.
          std::rethrow_exception(ep);
        } catch (const Q4_error& x) {
          logger().error("%s (%s)", exn_text(x).c_str(), "matched as an Editions error");
          return x.error();
        } catch (...) {
          const std::string text = exn_text(ep);
          logger().error("%s (%s)", text.c_str(), "matched as an internal error");
          return Internal_error{text};
        }
      }};
  return e;
}

idl::Interface description() {
  return idl::Interface{"Editions",
                        std::nullopt,
                        {"This interface is used by Sarn and Q4d to manage ", "enabling and disabling features."},
                        {1, 0, 0}};
}

std::string queue() {
  std::lock_guard<std::mutex> guard(cells().lock);
  return cells().queue;
}
void set_queue(std::string q) {
  std::lock_guard<std::mutex> guard(cells().lock);
  cells().queue = std::move(q);
}
std::string socket_path() {
  std::lock_guard<std::mutex> guard(cells().lock);
  return cells().socket_path;
}
void set_socket_path(std::string p) {
  std::lock_guard<std::mutex> guard(cells().lock);
  cells().socket_path = std::move(p);
}
// Locks only through socket_path(); holding the lock here too would lock a non-recursive
// std::mutex twice on one thread.
std::string uri() { return "file:" + socket_path(); }

void init() {
  register_printer([](const Exn& e) -> std::optional<std::string> {
    if (auto* q = dynamic_cast<const Q4_error*>(&e)) return "Q4_interface.Q4_error(" + string_of_error(q->error()) + ")";
    return std::nullopt;
  });
}

}  // namespace q4::q4_interface
