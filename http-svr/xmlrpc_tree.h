// XMLRPC: XML-RPC values, calls and responses as XML trees (xml-light2/xml.h),
// with the management API's response envelope: a successful result is the
// structure {Status "Success"; Value v}, a failed call {Status "Failure";
// ErrorDescription [code; parameters...]}. Builders (`to`) make trees;
// readers (`from`) check a tree's shape and take it apart. Callers print
// trees with xml::to_string and parse received text with xml::parse_string
// or xml::parse_in. This is separate from the rpc library's own codec
// (rpc/src/lib/xmlrpc.h).
//
// Shapes: an element *matches* a set of tag names when its tag is one of
// them (exactly) and it has no attributes; child counts count every child.
// A reader that finds another shape logs "Error: name='<name>'; xml= <tree>"
// (the tree's compact printing cut as xml::excerpt cuts it) at error level on
// the logger "xmlrpc" and raises RunTimeTypeError(name, subtree). Number
// conversions raise q4::Failure("Int32.of_string" or "float_of_string")
// without a log line.
//
// Everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/exn.h"
#include "xml-light2/xml.h"

namespace q4::xmlrpc_tree {

using xml::Xml;

// Registers the logger "xmlrpc". Call once at start-up.
void init();

// What a methodResponse says.
struct Success {
  std::vector<Xml> values;  // readers give exactly one, builders take 0 or 1
  bool operator==(const Success&) const = default;
};
struct Failure {
  std::string code;
  std::vector<std::string> params;
  bool operator==(const Failure&) const = default;
};
struct Fault {
  std::int32_t code = 0;
  std::string text;
  bool operator==(const Fault&) const = default;
};
// One parameter without the envelope (builders only).
struct Raw {
  std::vector<Xml> values;
  bool operator==(const Raw&) const = default;
};
using response = std::variant<Success, Failure, Fault, Raw>;

// A tree without the expected shape: XMLRPC.RunTimeTypeError(name, _). The
// tree is what type_error keeps of the offending subtree: its first nodes in
// document order, up to 16 KiB of them (4 * kExcerptBytes, counting each
// node's place, tag, attributes and text), so that the exception never holds
// a large document.
class RunTimeTypeError : public Exn {
 public:
  RunTimeTypeError(std::string name, Xml tree);
  const std::string& name() const noexcept { return std::get<std::string>(args()[0].value); }
  const Xml& tree() const noexcept { return tree_; }

 private:
  Xml tree_;
};

// Logs the shape error and raises RunTimeTypeError(name, what it keeps of
// tree).
[[noreturn]] void type_error(std::string name, const Xml& tree);

// Text conversions of numbers: decimal int64, "%0.16g" doubles (infinities
// "inf" and "-inf"), strings unchanged.
struct To_text {
  std::function<std::string(std::int64_t)> int64;
  std::function<std::string(double)> double_;
  std::function<std::string(std::string)> string;
};
struct From_text {
  std::function<std::int64_t(const std::string&)> int64;
  std::function<double(const std::string&)> double_;
  std::function<std::string(std::string)> string;
};
const To_text& to_text();
const From_text& from_text();

namespace to {
Xml nil();
// The empty text gives "<value/>".
Xml string(std::string s);
Xml int_(std::int32_t i);
Xml boolean(bool b);
// "%0.16g"; NaN is written "NaN", the infinities "inf" and "-inf".
Xml double_(double d);
// The text is not validated.
Xml datetime(std::string s);
Xml array(std::vector<Xml> values);
Xml structure(std::vector<std::pair<std::string, Xml>> members);
Xml methodCall(std::string name, std::vector<Xml> params);
// Raises q4::Failure("To.methodResponse") for Success or Raw with more than
// one value, and for Raw without one.
Xml methodResponse(const response& r);
}  // namespace to

namespace from {

using names = std::initializer_list<std::string_view>;

bool matches(names ns, const Xml& x);
// The short form used in error names: "PCData=<text>" or "Element=<tag>",
// the text or tag cut to kExcerptBytes.
std::string short_form(const Xml& x);

// f(children) of an element that matches, else the error "unbox: <short>
// should contain '<first name>'".
template <class F>
decltype(auto) unbox(names ns, F&& f, const Xml& x) {
  if (!matches(ns, x))
    type_error("unbox: " + short_form(x) + " should contain '" + std::string(*ns.begin()) + "'", x);
  return std::forward<F>(f)(x.element()->children);
}

[[noreturn]] void not_singleton(names ns, const Xml& x);

// f(child) of a matching element with exactly one child, else the error
// "singleton: {<children>} should be the singleton {<first name>}".
template <class F>
decltype(auto) singleton(names ns, F&& f, const Xml& x) {
  return unbox(
      ns,
      [&](const std::vector<Xml>& children) -> decltype(auto) {
        if (children.size() != 1) not_singleton(ns, x);
        return std::forward<F>(f)(children[0]);
      },
      x);
}

// (f1(a), f2(b)) of a matching element with exactly two children, else the
// error "pair ".
template <class F1, class F2>
auto pair(names ns, F1&& f1, F2&& f2, const Xml& x) {
  return unbox(
      ns,
      [&](const std::vector<Xml>& children) {
        if (children.size() != 2) type_error("pair ", x);
        auto a = f1(children[0]);
        return std::make_pair(std::move(a), f2(children[1]));
      },
      x);
}

inline const Xml& id(const Xml& x) { return x; }

// f(text) of PCData, else the error "pcdata".
template <class F>
decltype(auto) pcdata(F&& f, const Xml& x) {
  if (const xml::PCData* p = x.text()) return std::forward<F>(f)(p->text);
  type_error("pcdata", x);
}

// f(child) of a "value" element with exactly one child.
template <class F>
decltype(auto) value(F&& f, const Xml& x) {
  return singleton({"value"}, std::forward<F>(f), x);
}

void nil(const Xml& x);
// "<value/>", "<value>abc</value>", "<value><string/></value>" and
// "<value><string>abc</string></value>".
std::string string(const Xml& x);
// <i4> or <int>; Failure("Int32.of_string") for a bad number.
std::int32_t int_(const Xml& x);
// "0" or "false" is false, "1" or "true" true; other text is the error
// "boolean", a child that is not text the error "pcdata".
bool boolean(const Xml& x);
// Failure("float_of_string") for a bad number; reads "inf", "-inf", "NaN".
double double_(const Xml& x);
std::string datetime(const Xml& x);

// f applied to each element of an array value, in order.
template <class F>
auto array(F&& f, const Xml& x) {
  return singleton({"value"},
                   [&](const Xml& a) {
                     return singleton({"array"},
                                      [&](const Xml& d) {
                                        return unbox({"data"},
                                                     [&](const std::vector<Xml>& items) {
                                                       using R = std::decay_t<decltype(f(items[0]))>;
                                                       std::vector<R> out;
                                                       out.reserve(items.size());
                                                       for (const Xml& i : items) out.push_back(f(i));
                                                       return out;
                                                     },
                                                     d);
                                      },
                                      a);
                   },
                   x);
}

// (member name, member value tree) in document order. An empty name element
// gives "" (and a debug line); a name that is not one text is the error
// "From.name: should contain PCData".
std::vector<std::pair<std::string, Xml>> structure(const Xml& x);
// (method name, parameter value trees).
std::pair<std::string, std::vector<Xml>> methodCall(const Xml& x);
// Success (the envelope's Value, not decoded), Failure or Fault. Errors:
// "Expected single return value (struct status)", "Status", "Empty array of
// error strings", "response"; a fault without faultCode or faultString
// raises q4::Not_found.
response methodResponse(const Xml& x);
// The same, moving the successful value out of x instead of copying it.
response methodResponse(Xml&& x);

}  // namespace from
}  // namespace q4::xmlrpc_tree
