// The "rpc" converters of records, variants and tag unions. Included by
// derive_rpc.h only.
#pragma once

namespace q4::derive {
namespace detail {

// Converts declared records, variants and tag unions to and from rpc::Value, driven by the
// declaration that decl_of returns. The entry points to_rpc and of_rpc check the declaration at
// compile time, then pick an encoder or decoder that walks the fields or cases by index. Each
// component goes through enc or dec, which come back here for nested declared types. Decoders
// match against lower-cased names kept in static arrays, built on a type's first decode. A case
// that does not fit in tag or arity answers nullopt so that the next is tried, while a malformed
// argument raises.
template <class C>
constexpr bool one_argument = !is_empty_case<C>;

// The case of alternative C written without listed arguments: C must be empty
// (no argument) or convertible (C is the argument).
template <class C>
constexpr bool check_whole_case() {
  // The checks sit inside the branch because an empty case carries no argument that would need a
  // converter.
  if constexpr (!is_empty_case<C>) {
    static_assert(Convertible<C> || !std::is_class_v<C>, "rpc: record variants are not supported");
    static_assert(refuse_unsupported<C>());
  }
  return true;
}

// ---- records

template <class R, class D, class Fd>
void enc_field(const D& d, const Fd& f, const R& r, rpc::Dict& out) {
  using M = typename Fd::member_type;
  // Flags of the record and of the field are combined, so a field can add a flag but cannot switch
  // off one set for the whole record. dec_record must combine them the same way, or the two
  // directions disagree on the wire form.
  constexpr unsigned FF = D::flags | Fd::flags;
  rpc::Value x = enc<M, FF>(r.*(f.ptr));
  if constexpr (is_optional<M>::value) {
    // The option encoder yields Enum [] or Enum [x]. An optional holding 5 arrives as Enum [5] and
    // is written as the bare member 5; an empty one arrives as Enum [] and adds no member.
    if (x.is(rpc::Kind::Enum) && x.as_enum().size() == 1) {
      out.emplace_back(f.wire, std::move(x.as_enum()[0]));
    } else if (!x.is(rpc::Kind::Enum) || !x.as_enum().empty()) {
      failwith("Programmer error when marshalling " + d.name + "." + f.name);
    }
  } else {
    out.emplace_back(f.wire, std::move(x));
  }
}

template <class R>
rpc::Value enc_record(const R& r) {
  const auto& d = decl_of<R>();
  rpc::Dict out;
  out.reserve(std::tuple_size_v<decltype(d.fields)>);
  std::apply([&](const auto&... f) { (enc_field(d, f, r, out), ...); }, d.fields);
  return rpc::Value::Dict(std::move(out));
}

// Keeps declaration order, so that entry i of the array belongs to field or case i in the index
// loops of the decoders.
template <class T, class Cases, class Get>
auto lowered_names(const Cases& cases, Get get) {
  return std::apply([&](const auto&... c) { return std::array<std::string, sizeof...(c)>{lowercase_ascii(get(c))...}; },
                    cases);
}

// Decodes in three passes: give optional fields an empty value, fill slots from the Dict's
// members, then check that every slot is filled before building R. A slot is an optional around
// the field's type, so "not seen" stays distinct from an optional field that is absent.
template <class R>
R dec_record(const rpc::Value& v) {
  using D = decl_t<R>;
  const D& d = decl_of<R>();
  constexpr std::size_t N = std::tuple_size_v<decltype(d.fields)>;
  static const auto keys = lowered_names<R>(d.fields, [](const auto& f) { return f.wire; });
  if (!v.is(rpc::Kind::Dict)) expecting("Dict", v);
  auto slots = std::apply(
      [](const auto&... f) {
        return std::tuple<std::optional<typename std::remove_cvref_t<decltype(f)>::member_type>...>{};
      },
      d.fields);
  for_index<N>(false, [&](auto i) {
    using M = typename std::tuple_element_t<i, std::remove_cvref_t<decltype(d.fields)>>::member_type;
    // Fills the slot with an empty optional, which counts as filled. Without this the check below
    // would report an absent optional field as missing.
    if constexpr (is_optional<M>::value) std::get<i>(slots) = M();
  });
  // A plain reference rather than a structured binding: lambdas may not
  // capture bindings in every compiler the project builds with.
  for (const auto& member : v.as_dict()) {
    const rpc::Value& x = member.second;
    const std::string k = lowercase_ascii(member.first);
    bool taken = false;
    for_index<N>(false, [&](auto i) {
      // Stops at the first declared field whose key matches. A repeated member overwrites the
      // slot, but the earlier one has been decoded too, so it still raises if malformed.
      if (taken || keys[i] != k) return;
      taken = true;
      const auto& f = std::get<i>(d.fields);
      using Fd = std::remove_cvref_t<decltype(f)>;
      using M = typename Fd::member_type;
      if constexpr (is_optional<M>::value) {
        // Wraps the bare member again for the option decoder, undoing enc_field: 5 becomes Enum
        // [5]. A member that is itself Enum [] becomes Enum [Enum []], a present value rather than
        // an absent one.
        std::get<i>(slots) = dec<M, D::flags | Fd::flags>(rpc::Value::Enum({x}));
      } else {
        std::get<i>(slots) = dec<M, D::flags | Fd::flags>(x);
      }
    });
  }
  // Runs from the last field to the first, so with both a and b missing the failure names b. The
  // message shows the lower-cased key, not the declared spelling.
  for_index<N>(true, [&](auto i) {
    if (!std::get<i>(slots)) failwith("Undefined field: Expecting '" + keys[i] + "'");
  });
  // R must be default-constructible; members left out of the declaration keep their default
  // values. The dereferences below rely on the check above.
  R r{};
  for_index<N>(false, [&](auto i) { r.*(std::get<i>(d.fields).ptr) = std::move(*std::get<i>(slots)); });
  return r;
}

// ---- variants and tag unions

template <class Case>
const std::string& case_name(const Case& c) {
  // An inherited row has no name of its own, but still needs an entry to keep the name array
  // aligned with the cases. The static lets the function return a reference.
  static const std::string none;
  if constexpr (std::is_same_v<Case, InheritDecl>) return none;
  else return c.name;
}

// The arguments of case `c` of V at index K, as values after the tag.
template <class V, unsigned F, std::size_t K, class Case>
rpc::Value enc_case(const Case& c, const V& x) {
  rpc::Value tag = rpc::Value::String(case_name(c));
  if constexpr (std::is_same_v<Case, InheritDecl>) {
    // The inherited type writes its own tag, so the result is not wrapped in a further Enum.
    return to_rpc<std::variant_alternative_t<K, V>>(std::get<K>(x));
  } else if constexpr (is_ctor<Case>::value) {
    using Alt = std::variant_alternative_t<K, V>;
    const Alt& a = std::get<K>(x);
    return std::apply(
        [&](auto... m) {
          if constexpr (sizeof...(m) == 0) {
            // Dependent on the pack, so that only the case without arguments is
            // checked: clang instantiates a generic lambda's non-dependent
            // assertions even in a discarded branch.
            static_assert(check_whole_case<std::conditional_t<sizeof...(m) == 0, Alt, void>>());
            // Without listed members the alternative itself is the argument and stays one element:
            // a pair (1, 2) gives Enum [tag; Enum [1; 2]].
            if constexpr (is_empty_case<Alt>) return tag;
            else return rpc::Value::Enum({std::move(tag), enc<Alt, F>(a)});
          } else {
            // Listed members are spread after the tag, so members 1 and 2 give Enum [tag; 1; 2].
            return rpc::Value::Enum({std::move(tag), enc<std::remove_cvref_t<decltype(a.*m)>, F>(a.*m)...});
          }
        },
        c.args);
  } else {
    return tag;
  }
}

// Case k stands for alternative k of a std::variant, so the cases must be declared in the order of
// the alternatives. For a C++ enum the values are compared instead, and the first case declared
// with the value supplies the name.
template <class V, class D>
rpc::Value enc_variant(const D& d, const V& x) {
  constexpr std::size_t N = std::tuple_size_v<decltype(d.cases)>;
  std::optional<rpc::Value> out;
  for_index<N>(false, [&](auto k) {
    const auto& c = std::get<k>(d.cases);
    if constexpr (std::is_enum_v<V>) {
      if (!out && c.value == x) out = rpc::Value::String(c.name);
    } else {
      if (x.index() == k) out = enc_case<V, D::flags, k>(c, x);
    }
  });
  if (!out) failwith("Programmer error when marshalling " + d.name);
  return std::move(*out);
}

// Tries one case against `l`, whose tag must already be lower-cased like `lname`. It returns
// nullopt when the shape does not fit, but lets a failure from decoding an argument through.
template <class V, unsigned F, std::size_t K, class Case>
std::optional<V> dec_case(const Case& c, const std::string& lname, const rpc::Value& l) {
  const bool is_tag = l.is(rpc::Kind::String) && l.as_string() == lname;
  auto with_args = [&](std::size_t n) {
    // The tag takes one place, so a case with two arguments needs an Enum of three elements.
    return l.is(rpc::Kind::Enum) && l.as_enum().size() == n + 1 && l.as_enum()[0].is(rpc::Kind::String) &&
           l.as_enum()[0].as_string() == lname;
  };
  if constexpr (std::is_enum_v<V>) {
    if (is_tag) return c.value;
  } else {
    using Alt = std::variant_alternative_t<K, V>;
    constexpr std::size_t n = std::tuple_size_v<decltype(c.args)>;
    if constexpr (n == 0) {
      static_assert(check_whole_case<Alt>());
      if constexpr (is_empty_case<Alt>) {
        // An empty case matches the bare String only; Enum [tag] is not accepted for it.
        if (is_tag) return V(std::in_place_index<K>);
      } else if (with_args(1)) {
        return V(std::in_place_index<K>, dec<Alt, F>(l.as_enum()[1]));
      }
    } else if (with_args(n)) {
      Alt a{};
      // With last_first the last argument is decoded first, which decides whose failure is raised
      // when several are malformed.
      for_index<n>((F & last_first) != 0, [&](auto i) {
        auto m = std::get<i>(c.args);
        a.*m = dec<std::remove_cvref_t<decltype(a.*m)>, F>(l.as_enum()[i + 1]);
      });
      return V(std::in_place_index<K>, std::move(a));
    }
  }
  return std::nullopt;
}

template <class V, class D>
V dec_variant(const D& d, const rpc::Value& v) {
  constexpr std::size_t N = std::tuple_size_v<decltype(d.cases)>;
  static const auto names = lowered_names<V>(d.cases, [](const auto& c) { return case_name(c); });
  const rpc::Value l = rpc::lowerfn(v);
  std::optional<V> out;
  for_index<N>(false, [&](auto k) {
    // The first match in declaration order wins, and later cases are not tried.
    if (!out) out = dec_case<V, D::flags, k>(std::get<k>(d.cases), names[k], l);
  });
  if (!out) failwith("Unhandled pattern when unmarshalling variant type: found '" + rpc::to_string(l) + "'");
  return std::move(*out);
}

template <class V, unsigned F, std::size_t K, class Case>
std::optional<V> dec_row(const Case& c, const std::string& lname, const rpc::Value& l) {
  if constexpr (std::is_same_v<Case, InheritDecl>) {
    // Inherited rows are left to the second pass of dec_tag_union, after the union's own rows have
    // been tried.
    return std::nullopt;
  } else if constexpr (std::is_enum_v<V>) {
    if (l.is(rpc::Kind::String) && l.as_string() == lname) return c.value;
    return std::nullopt;
  } else {
    using Alt = std::variant_alternative_t<K, V>;
    if constexpr (std::tuple_size_v<decltype(c.args)> == 0 && (is_pair<Alt>::value || is_tuple<Alt>::value)) {
      // A tuple argument matches only a nested Enum of its arity.
      if (!(l.is(rpc::Kind::Enum) && l.as_enum().size() == 2 && l.as_enum()[1].is(rpc::Kind::Enum) &&
            l.as_enum()[1].as_enum().size() == std::tuple_size_v<Alt>)) {
        // Answers "no match" before dec sees the argument: dec would raise on the wrong arity, and
        // that failure would bypass the inherited rows and the default.
        return std::nullopt;
      }
    }
    return dec_case<V, F, K>(c, lname, l);
  }
}

template <class Case, class V, std::size_t K>
constexpr bool check_row() {
  if constexpr (std::is_same_v<Case, InheritDecl>) {
    using Alt = std::variant_alternative_t<K, V>;
    // Tested first so that decl_t is read only for a declared type; otherwise the readable
    // assertion below would be preceded by lookup errors.
    if constexpr (Declared<Alt>) {
      static_assert(decl_t<Alt>::tag_union, "rpc cannot be derived for this tag union: an inherited row must be a tag union");
    } else {
      static_assert(Declared<Alt>, "rpc cannot be derived for this tag union: an inherited row must be a tag union");
    }
  } else if constexpr (is_ctor<Case>::value) {
    static_assert(std::tuple_size_v<decltype(Case::args)> <= 1,
                  "rpc cannot be derived for this tag union: a tag takes at most one argument");
  }
  return true;
}

// Tries the union's own rows in order, then the inherited types from the last declared to the
// first, then the default. A malformed argument in an own row raises at once and reaches neither
// of the later steps.
template <class V, class D>
V dec_tag_union(const D& d, const rpc::Value& v) {
  constexpr std::size_t N = std::tuple_size_v<decltype(d.cases)>;
  static const auto names = lowered_names<V>(d.cases, [](const auto& c) { return case_name(c); });
  const rpc::Value l = rpc::lowerfn(v);
  std::optional<V> out;
  for_index<N>(false, [&](auto k) {
    if (!out) out = dec_row<V, D::flags, k>(std::get<k>(d.cases), names[k], l);
  });
  if constexpr (!std::is_enum_v<V>) {
    for_index<N>(true, [&](auto k) {
      if constexpr (std::is_same_v<std::tuple_element_t<k, decltype(d.cases)>, InheritDecl>) {
        if (out) return;
        // An inherited type reports "not mine" by raising, so the failure is dropped and the next
        // one tried. This also hides a malformed argument in an inherited case. An inherited type
        // with its own default accepts whatever is tagged, so inherited rows declared before it
        // are then not reached.
        try {
          // Passes the original `v`, since the inherited decoder does its own lower-casing.
          out = V(std::in_place_index<k>, of_rpc<std::variant_alternative_t<k, V>>(v));
        } catch (const Exn&) {
        }
      }
    });
  }
  if (out) return std::move(*out);
  // The default stands in only for values shaped like a case, a String or an Enum starting with
  // one; an Int or an empty Enum still fails.
  const bool tagged = v.is(rpc::Kind::String) ||
                      (v.is(rpc::Kind::Enum) && !v.as_enum().empty() && v.as_enum()[0].is(rpc::Kind::String));
  if (d.default_ && tagged) return *d.default_;
  failwith("Unknown tag/contents");
}

template <class D>
constexpr bool check_decl() {
  if constexpr (!is_decl<D>) {
    return true;
  } else if constexpr (is_variant_decl<D>::value) {
    // A C++ enum has no variant alternatives for check_row to look up, so its rows are skipped.
    if constexpr (D::tag_union && !std::is_enum_v<typename D::type>) {
      return []<std::size_t... K>(std::index_sequence<K...>) {
        return (check_row<std::tuple_element_t<K, decltype(D::cases)>, typename D::type, K>() && ...);
      }(std::make_index_sequence<std::tuple_size_v<decltype(D::cases)>>{});
    }
  }
  return true;
}

}  // namespace detail

// F matters only for an undeclared type expression; a declared type uses the flags of its own
// declaration.
template <class T, unsigned F>
rpc::Value to_rpc(const T& x) {
  if constexpr (Declared<T>) {
    using D = decl_t<T>;
    static_assert(detail::is_decl<D>, "Unhandled");
    static_assert(detail::check_decl<D>());
    // Keeps the body well-formed when the first assertion fails, so that its message is not buried
    // under follow-on errors.
    if constexpr (!detail::is_decl<D>) return {};
    else if constexpr (detail::is_record_decl<D>::value) return detail::enc_record<T>(x);
    else return detail::enc_variant<T>(decl_of<T>(), x);
  } else {
    return detail::enc<T, F>(x);
  }
}

template <class T, unsigned F>
T of_rpc(const rpc::Value& v) {
  if constexpr (Declared<T>) {
    using D = decl_t<T>;
    static_assert(detail::is_decl<D>, "Unhandled");
    static_assert(detail::check_decl<D>());
    if constexpr (!detail::is_decl<D>) return T{};
    else if constexpr (detail::is_record_decl<D>::value) return detail::dec_record<T>(v);
    else if constexpr (D::tag_union) return detail::dec_tag_union<T>(decl_of<T>(), v);
    else return detail::dec_variant<T>(decl_of<T>(), v);
  } else {
    return detail::dec<T, F>(v);
  }
}

}  // namespace q4::derive
