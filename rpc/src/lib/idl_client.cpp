/*
 * Describes one error case, a text, as a chain of function-local statics: error() builds on def(),
 * def() on t(), and t() on internal_error_tag(). Each is made once, on first use, and handed out
 * by reference.
 */
#include "rpc/src/lib/idl_client.h"

namespace q4::idl::default_error {

using namespace rpc::types;

InternalErrorExn::InternalErrorExn(std::string text)
    : Exn("Idl.DefaultError.InternalErrorExn", {ExnArg::text(std::move(text))}) {}
// The constructor stores a text as the first argument, which std::get relies on: a throw here
// would end the process, as the method is noexcept.
const std::string& InternalErrorExn::text() const noexcept { return std::get<std::string>(args()[0].value); }

const Tag<InternalError, std::string>& internal_error_tag() {
  static const Tag<InternalError, std::string> tag{
      "InternalError",
      {"Internal Error"},
      rpc::Version{1, 0, 0},
      basic<BasicType::String>(),
      [](const InternalError& e) { return std::optional<std::string>(e.text); },
      [](std::string s) { return InternalError{std::move(s)}; }};
  return tag;
}

const Variant<InternalError>& t() {
  static const Variant<InternalError> v{
      "t",
      {internal_error_tag()},
      InternalError{"Unknown error tag!"},
      rpc::Version{1, 0, 0},
      [](const std::string& tag, const TagGetter& g) -> Result<InternalError> {
        if (tag != "InternalError") return q4::error("Unknown tag '" + tag + "'");
        // Reached on an exact name match alone; the contents are read as a string, then wrapped by
        // the tag's treview.
        return g.tget(internal_error_tag().tcontents).map(internal_error_tag().treview);
      }};
  return v;
}

const Def<InternalError>& def() {
  static const Def<InternalError> d{"default_error", {"Errors declared as part of the interface"}, variant(t())};
  return d;
}

const Error<InternalError>& error() {
  // The throw leaves the raiser before an exception_ptr exists, so the rethrow around raiser(...)
  // in GenClientExn isn't reached.
  static const Error<InternalError> e{
      def(),
      [](const InternalError& x) -> std::exception_ptr { throw InternalErrorExn(x.text); },
      [](const std::exception_ptr& ep) -> std::optional<InternalError> {
        // Rethrowing is how the type behind an exception_ptr is examined; ep must not be null.
        try {
          std::rethrow_exception(ep);
        } catch (const InternalErrorExn& x) {
          return InternalError{x.text()};
        } catch (...) {
          return std::nullopt;
        }
      }};
  return e;
}

}  // namespace q4::idl::default_error
