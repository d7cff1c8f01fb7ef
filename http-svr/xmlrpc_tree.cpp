/*
 * Translates between XML trees and XML-RPC values, calls and responses. The to functions build
 * trees from the inside out; the from functions peel one element per step and hand its content to
 * a callback. Responses are first read as pointers into the tree, and only at the end is a
 * successful value copied or moved out, so the tree must stay alive and unchanged until then.
 * Shapes refused here go to type_error, which logs an excerpt and throws with a size-limited copy
 * of the tree.
 */
#include "http-svr/xmlrpc_tree.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "base/strings.h"
#include "brel-idl/lib/debug.h"

namespace q4::xmlrpc_tree {
namespace {

using xml::Element;
using xml::PCData;

const debug::Logger& logger() {
  static const debug::Logger& l = *new debug::Logger(debug::Make("xmlrpc"));  // outlives exit
  return l;
}

// Attributes are left empty, which from::matches requires of an element it accepts.
Xml el(std::string tag, std::vector<Xml> children = {}) { return Element{std::move(tag), {}, std::move(children)}; }
Xml text(std::string s) { return PCData{std::move(s)}; }
// For example, boxed("i4", "5") is a value element holding an i4 element holding the text 5.
Xml boxed(std::string tag, std::string s) { return el("value", {el(std::move(tag), {text(std::move(s))})}); }

std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return format_g(d, 16);
}

Xml envelope(std::vector<std::pair<std::string, Xml>> members) {
  return el("params", {el("param", {to::structure(std::move(members))})});
}

// An empty name element is tolerated as the name "" and only logged; several children, or a single
// child that is not text, are a type error.
std::string member_name(const Xml& x) {
  return from::unbox(
      {"name"},
      [&](const std::vector<Xml>& children) -> std::string {
        if (children.empty()) {
          logger().debug("encountered <name/> within a <structure>");
          return "";
        }
        if (children.size() == 1 && children[0].text()) return children[0].text()->text;
        type_error("From.name: should contain PCData", x);
      },
      x);
}

// Members of a structure value as from::structure reads them, the values
// by reference into the tree.
using Members = std::vector<std::pair<std::string, const Xml*>>;

// The pointers aim at nodes of x, so the result must not outlive it. Order and duplicate names are
// kept.
Members members_of(const Xml& x) {
  return from::value(
      [](const Xml& s) {
        return from::unbox(
            {"struct"},
            [](const std::vector<Xml>& members) {
              Members out;
              out.reserve(members.size());
              for (const Xml& m : members)
                out.push_back(from::pair({"member"}, member_name, [](const Xml& v) { return &v; }, m));
              return out;
            },
            s);
      },
      x);
}

// The first member of that name, or nullptr.
const Xml* find_member(const Members& members, std::string_view name) {
  for (const auto& [n, v] : members)
    if (n == name) return v;
  return nullptr;
}

// A missing member raises Not_found here, whereas read_envelope uses find_member so that it can
// report a type error instead.
const Xml& member(const Members& members, std::string_view name) {
  if (const Xml* v = find_member(members, name)) return *v;
  throw Not_found();
}

// What a methodResponse says, a successful value by reference.
using read_response = std::variant<const Xml*, Failure, Fault>;

read_response read_envelope(const Xml& v) {
  Members members = members_of(v);
  const Xml* status = find_member(members, "Status");
  if (!status) type_error("Status", v);
  std::string s = from::string(*status);
  if (s == "Success") {
    const Xml* value = find_member(members, "Value");
    if (!value) type_error("Status", v);
    // Still valid after members is gone, since it points into the tree under v and not into the
    // vector.
    return value;
  }
  if (s == "Failure") {
    const Xml* description = find_member(members, "ErrorDescription");
    if (!description) type_error("Status", v);
    // The first item is the error code and the rest are its parameters: the items A, B, C give
    // code A and params B, C. An empty array has no code and is refused.
    auto items = from::array([](const Xml& x) { return &x; }, *description);
    if (items.empty()) type_error("Empty array of error strings", text(""));
    Failure f{from::string(*items[0]), {}};
    for (std::size_t i = 1; i < items.size(); ++i) f.params.push_back(from::string(*items[i]));
    return f;
  }
  // The comparison is exact, so a status such as "success" ends here too.
  type_error("Status", v);
}

read_response read_method_response(const Xml& x) {
  return from::singleton(
      {"methodResponse"},
      [](const Xml& c) -> read_response {
        // Null when the child is text; both tag tests then fail and the type error at the end is
        // reached.
        const Element* e = c.element();
        if (e && e->tag == "params") {
          auto values = from::unbox(
              {"params"},
              [](const std::vector<Xml>& params) {
                std::vector<const Xml*> out;
                // Taking the address works only because from::id hands back a reference to the
                // node itself; a callback returning a copy would leave nothing to point at.
                for (const Xml& p : params) out.push_back(&from::singleton({"param"}, from::id, p));
                return out;
              },
              c);
          // Counted after each param has been unwrapped, so a malformed param is reported before a
          // wrong number of them.
          if (values.size() != 1) type_error("Expected single return value (struct status)", c);
          return read_envelope(*values[0]);
        }
        if (e && e->tag == "fault") {
          auto members = from::singleton({"fault"}, members_of, c);
          // Braces evaluate left to right, so when both members are missing or bad it is faultCode
          // that is reported.
          return Fault{from::int_(member(members, "faultCode")), from::string(member(members, "faultString"))};
        }
        type_error("response", c);
      },
      x);
}

// The response with a successful value copied, or moved out of a tree the
// caller gave up.
template <class Take>
response responding(read_response r, Take take) {
  // Only a success still refers to the tree and needs take; a Failure or Fault already owns its
  // strings.
  if (const Xml* const* v = std::get_if<const Xml*>(&r)) return Success{{take(**v)}};
  if (auto* f = std::get_if<Failure>(&r)) return std::move(*f);
  return std::get<Fault>(r);
}

}  // namespace

// Creates the logger ahead of its first use; further calls change nothing.
void init() { (void)logger(); }

// The exception's arguments carry the name and an opaque placeholder; the tree itself is kept
// apart in tree_.
RunTimeTypeError::RunTimeTypeError(std::string name, Xml tree)
    : Exn("XMLRPC.RunTimeTypeError", {ExnArg::text(std::move(name)), ExnArg::opaque()}), tree_(std::move(tree)) {}

namespace {

// What of `x` fits in `left` bytes: its nodes in document order, each
// counted as its place, tag, attributes and text; a text, tag or attribute
// that does not fit cut, the nodes after it dropped.
Xml kept_part(const Xml& x, std::size_t& left) {
  // Cuts s to the bytes left and charges them: with 10 left, a text of 25 bytes keeps its first 10
  // and leaves 0. The count is shared by reference through the whole recursion, so an early large
  // node uses up the room of later ones.
  auto take = [&](const std::string& s) {
    const std::size_t n = std::min(s.size(), left);
    left -= n;
    return s.substr(0, n);
  };
  // The min keeps the unsigned count from wrapping below zero when less than one node's size is
  // left.
  left -= std::min(left, sizeof(Xml));
  if (const PCData* p = x.text()) return PCData{take(p->text)};
  const Element& e = *x.element();
  Element kept{take(e.tag), {}, {}};
  for (const auto& [k, v] : e.attrs) {
    if (left == 0) break;
    // Taken in its own statement so that the key is charged before its value; as two arguments of
    // one call their order would be unspecified.
    std::string key = take(k);
    kept.attrs.emplace_back(std::move(key), take(v));
  }
  for (const Xml& c : e.children) {
    // A child is kept only if at least one byte would remain for its tag or text after its own
    // place is charged.
    if (left <= sizeof(Xml)) break;
    kept.children.push_back(kept_part(c, left));
  }
  return kept;
}

}  // namespace

// Never returns normally, so callers that must produce a value can end on it. The name is logged
// before it is moved into the exception, and that order has to stay.
void type_error(std::string name, const Xml& tree) {
  logger().error("Error: name='%s'; xml= %s", name.c_str(), escaped(xml::excerpt(tree)).c_str());
  // A fresh allowance for each error, which bounds the copy the exception carries however large
  // the offending tree is.
  std::size_t left = 4 * kExcerptBytes;
  throw RunTimeTypeError(std::move(name), kept_part(tree, left));
}

// One shared table, built on the first call and never destroyed, so references to it stay valid
// during exit.
const To_text& to_text() {
  static const To_text& t = *new To_text{[](std::int64_t i) { return std::to_string(i); }, double_text,
                                         [](std::string s) { return s; }};
  return t;
}

const From_text& from_text() {
  static const From_text& t = *new From_text{[](const std::string& s) { return int64_of_string(s); },
                                             [](const std::string& s) { return float_of_string(s); },
                                             [](std::string s) { return s; }};
  return t;
}

namespace to {

Xml nil() { return el("value", {el("nil")}); }
// An empty string becomes a bare value element with no text node; from::string reads that form
// back as "".
Xml string(std::string s) { return s.empty() ? el("value") : el("value", {text(std::move(s))}); }
// Written as i4 only, while from::int_ accepts both i4 and int.
Xml int_(std::int32_t i) { return boxed("i4", std::to_string(i)); }
Xml boolean(bool b) { return boxed("boolean", b ? "1" : "0"); }
Xml double_(double d) { return boxed("double", double_text(d)); }
Xml datetime(std::string s) { return boxed("dateTime.iso8601", std::move(s)); }
Xml array(std::vector<Xml> values) { return el("value", {el("array", {el("data", std::move(values))})}); }

Xml structure(std::vector<std::pair<std::string, Xml>> members) {
  std::vector<Xml> ms;
  ms.reserve(members.size());
  // Members are written in the order given, and duplicate names are not merged. Names and values
  // are moved out of the by-value argument.
  for (auto& [name, v] : members) ms.push_back(el("member", {el("name", {text(std::move(name))}), std::move(v)}));
  return el("value", {el("struct", std::move(ms))});
}

Xml methodCall(std::string name, std::vector<Xml> params) {
  std::vector<Xml> ps;
  ps.reserve(params.size());
  for (auto& p : params) ps.push_back(el("param", {std::move(p)}));
  return el("methodCall", {el("methodName", {text(std::move(name))}), el("params", std::move(ps))});
}

// Success and Failure are wrapped in a struct with a Status member, the form read_envelope
// expects; a fault sits directly under methodResponse, without params.
Xml methodResponse(const response& r) {
  auto success = [](Xml v) { return envelope({{"Status", string("Success")}, {"Value", std::move(v)}}); };
  Xml body = std::visit(
      [&](const auto& c) -> Xml {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Success>) {
          // A success carries at most one value; none at all is sent as the empty string, so the
          // Value member is present either way.
          if (c.values.size() > 1) failwith("To.methodResponse");
          return success(c.values.empty() ? string("") : c.values[0]);
        } else if constexpr (std::is_same_v<C, Failure>) {
          // The code goes first because read_envelope takes item 0 as the code and the others as
          // parameters.
          std::vector<Xml> items{string(c.code)};
          for (const auto& p : c.params) items.push_back(string(p));
          return envelope({{"Status", string("Failure")}, {"ErrorDescription", array(std::move(items))}});
        } else if constexpr (std::is_same_v<C, Fault>) {
          return el("fault", {structure({{"faultCode", int_(c.code)}, {"faultString", string(c.text)}})});
        } else {
          // The remaining alternative sends its value as the sole param with no Status struct
          // around it, so there must be exactly one.
          if (c.values.size() != 1) failwith("To.methodResponse");
          return el("params", {el("param", {c.values[0]})});
        }
      },
      r);
  return el("methodResponse", {std::move(body)});
}

}  // namespace to

namespace from {

// Text nodes never match, nor does an element with any attribute, even when its tag is among the
// names.
bool matches(names ns, const Xml& x) {
  const Element* e = x.element();
  if (!e || !e->attrs.empty()) return false;
  for (std::string_view n : ns)
    if (e->tag == n) return true;
  return false;
}

std::string short_form(const Xml& x) {
  if (const PCData* p = x.text()) return "PCData=" + escaped(excerpt(p->text));
  return "Element=" + escaped(excerpt(x.element()->tag));
}

// x must be an element, not text, and ns must hold at least one name; only the first is shown, so
// a failed int_ mentions i4 and not int.
void not_singleton(names ns, const Xml& x) {
  std::string shorts;
  for (const Xml& c : x.element()->children) {
    // Stops listing once the text is past the excerpt length, so an element with a huge number of
    // children does not build a huge message.
    if (shorts.size() > kExcerptBytes) break;
    if (!shorts.empty()) shorts += ", ";
    shorts += short_form(c);
  }
  type_error("singleton: {" + excerpt(shorts) + "} should be the singleton {" + std::string(*ns.begin()) + "}", x);
}

// Whatever the nil element contains is ignored.
void nil(const Xml& x) {
  value([](const Xml& n) { unbox({"nil"}, [](const std::vector<Xml>&) { return 0; }, n); }, x);
}

std::string string(const Xml& x) {
  // Handles the short forms first: a value with no children, one with bare text, and one with an
  // empty string element, which has no text child for the general path below to read. Anything
  // else, wrong shapes included, goes on to that path.
  if (const Element* e = x.element(); e && e->tag == "value" && e->attrs.empty()) {
    if (e->children.empty()) return "";
    if (e->children.size() == 1) {
      const Xml& c = e->children[0];
      if (const PCData* p = c.text()) return p->text;
      // s needs no null check, because a node that is not text is an element.
      if (const Element* s = c.element(); s->tag == "string" && s->attrs.empty() && s->children.empty()) return "";
    }
  }
  return value(
      [](const Xml& s) {
        return singleton({"string"}, [](const Xml& t) { return pcdata([](const std::string& v) { return v; }, t); }, s);
      },
      x);
}

namespace {
// Peels value, then one element named in ns, then its text, and converts that. With the names i4
// and int, a value holding int holding 7 passes "7" to convert.
template <class F>
auto typed(names ns, F&& convert, const Xml& x) {
  return value([&](const Xml& t) { return singleton(ns, [&](const Xml& p) { return pcdata(convert, p); }, t); }, x);
}
}  // namespace

std::int32_t int_(const Xml& x) {
  return typed({"i4", "int"}, [](const std::string& s) { return int32_of_string(s); }, x);
}

bool boolean(const Xml& x) {
  return value(
      [](const Xml& b) {
        return singleton(
            {"boolean"},
            [](const Xml& t) {
              return pcdata(
                  [&](const std::string& s) {
                    // to::boolean writes only 1 and 0; the words are accepted on reading, in lower
                    // case only.
                    if (s == "0" || s == "false") return false;
                    if (s == "1" || s == "true") return true;
                    type_error("boolean", t);
                  },
                  t);
            },
            b);
      },
      x);
}

double double_(const Xml& x) {
  return typed({"double"}, [](const std::string& s) { return float_of_string(s); }, x);
}

std::string datetime(const Xml& x) {
  return typed({"dateTime.iso8601"}, [](const std::string& s) { return s; }, x);
}

// Copies each member's value out of the tree, so unlike that of members_of the result may outlive
// x.
std::vector<std::pair<std::string, Xml>> structure(const Xml& x) {
  std::vector<std::pair<std::string, Xml>> out;
  for (auto& [name, v] : members_of(x)) out.emplace_back(std::move(name), *v);
  return out;
}

std::pair<std::string, std::vector<Xml>> methodCall(const Xml& x) {
  return pair(
      {"methodCall"},
      [](const Xml& n) {
        return singleton({"methodName"}, [](const Xml& t) { return pcdata([](const std::string& s) { return s; }, t); },
                         n);
      },
      [](const Xml& ps) {
        return unbox(
            {"params"},
            [](const std::vector<Xml>& params) {
              std::vector<Xml> out;
              out.reserve(params.size());
              // Each param must wrap exactly one value, which is copied; an empty params element
              // gives an empty list.
              for (const Xml& p : params) out.push_back(singleton({"param"}, [](const Xml& v) { return v; }, p));
              return out;
            },
            ps);
      },
      x);
}

response methodResponse(const Xml& x) {
  return responding(read_method_response(x), [](const Xml& v) { return v; });
}

// Nothing is moved until the whole response has been read and checked, so a type error leaves x
// intact. The const_cast is valid because x binds to a non-const tree; on success the value's node
// is left moved-from.
response methodResponse(Xml&& x) {
  // x is the caller's to give up, so its nodes may be moved from.
  return responding(read_method_response(x), [](const Xml& v) { return std::move(const_cast<Xml&>(v)); });
}

}  // namespace from
}  // namespace q4::xmlrpc_tree
