// The marshalling behaviour of each case of a description, and the
// functions that build descriptions. Included by types.h only.
#pragma once

namespace q4::rpc::types {

// Turns each case of a description into a node that writes a C++ value as a Value, reads it back
// and prints its type. The builders near the end wrap a node in a Typ, and nodes hold the Typs of
// their parts, so a call on the outermost node walks down the tree. Refusals come back as error
// results: lists and dicts go through read_all, which reads on and reports the last failure, while
// tuples stop at the first. Records use the member versions of the methods, where options differ
// from their standalone form. A deferred node passes calls on to a description finished later.
std::string tydecl_of_basic(BasicType b);

namespace detail {

// The most of an element's text an array error shows: the text by
// rpc::to_string when it is no longer, else its first bytes (whole UTF-8
// characters) followed by "...". Each list level of a nested failure adds
// one such text, so error texts grow with the depth, not depth times size.
inline constexpr std::size_t kElementTextLimit = 128;

// "Failed to unmarshal array: <message> (when unmarshalling: <text>)" for
// the last failing element, after all elements were read.
std::string array_error(std::string message, const Value& element);

template <BasicType B>
class BasicNode final : public Node<basic_value_t<B>> {
  using T = basic_value_t<B>;

 public:
  Case kase() const override { return Case::Basic; }
  std::string tydecl() const override { return tydecl_of_basic(B); }
  Value marshal(const T& x) const override {
    // Int, Int32, Int64 and Char all fall to the last branch and travel as Kind::Int, so a Char
    // 'A' becomes Int 65 and no basic type is written as Kind::Int32.
    if constexpr (B == BasicType::Bool) return Value::Bool(x);
    else if constexpr (B == BasicType::Float) return Value::Float(x);
    else if constexpr (B == BasicType::String) return Value::String(x);
    else return Value::Int(static_cast<std::int64_t>(x));
  }
  Value marshal_owned(T&& x) const override {
    if constexpr (B == BasicType::String) return Value::String(std::move(x));
    else return marshal(x);
  }
  Result<T> unmarshal(const Value& v) const override {
    // The choice goes by B and not by T, because Int and Int64 have the same C++ type but
    // different readers, each with its own acceptance rules and messages.
    if constexpr (B == BasicType::Int) return result_of_rpc::int_of_rpc(v);
    else if constexpr (B == BasicType::Int32) return result_of_rpc::int32_of_rpc(v);
    else if constexpr (B == BasicType::Int64) return result_of_rpc::int64_of_rpc(v);
    else if constexpr (B == BasicType::Bool) return result_of_rpc::bool_of_rpc(v);
    else if constexpr (B == BasicType::Float) return result_of_rpc::float_of_rpc(v);
    else if constexpr (B == BasicType::String) return result_of_rpc::string_of_rpc(v);
    else return result_of_rpc::char_of_rpc(v);
  }
};

class DateTimeNode final : public Node<std::string> {
 public:
  Case kase() const override { return Case::DateTime; }
  // Prints like basic<String> and has the same C++ type, so neither the text nor T tells the two
  // apart; only kase() does, and SequenceNode relies on that.
  std::string tydecl() const override { return "string"; }
  Value marshal(const std::string& x) const override { return Value::DateTime(x); }
  Result<std::string> unmarshal(const Value& v) const override { return result_of_rpc::dateTime_of_rpc(v); }
};

class UnitNode final : public Node<Unit> {
 public:
  Case kase() const override { return Case::Unit; }
  std::string tydecl() const override { return "unit"; }
  Value marshal(const Unit&) const override { return Value::Null(); }
  Result<Unit> unmarshal(const Value& v) const override { return result_of_rpc::unit_of_rpc(v); }
};

// Reads every element, even after a failure; reports the last failure.
template <class E, class Read>
Result<std::vector<E>> read_all(std::size_t n, Read read) {
  std::vector<E> out;
  out.reserve(n);
  std::optional<std::string> failed;
  const Value* failed_element = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    auto [r, v] = read(i);
    if (r) {
      // After a failure the list can no longer be returned, so later good elements are read but
      // not stored.
      if (!failed) out.push_back(std::move(*r));
    } else {
      // A later failure overwrites an earlier one: if elements 0 and 2 of three fail, the error
      // names element 2. Message and element are set together, so failed_element is never null
      // when `failed` is set.
      failed = std::move(r.error());
      failed_element = v;
    }
  }
  if (failed) return error(array_error(std::move(*failed), *failed_element));
  return out;
}

// Declared ahead because SequenceNode keeps a pointer to a TupleNode, which is defined further
// down.
template <class A, class B>
class TupleNode;

template <class E>
class SequenceNode final : public Node<std::vector<E>> {
 public:
  SequenceNode(Case c, Typ<E> elem) : case_(c), elem_(std::move(elem)) {
    // A list of pairs whose first part is a basic string travels as a Dict; this decides it once,
    // at construction. An array of the same pairs stays an Enum, and so does a list whose first
    // part is a date_time, which has the same C++ type but is not Case::Basic. The cast looks at
    // the element's own node and does not call resolved(), since a deferred description may not be
    // complete yet.
    if constexpr (is_string_pair) {
      if (c == Case::List) {
        if (auto* t = dynamic_cast<const TupleNode<std::string, typename E::second_type>*>(&elem_.node())) {
          if (t->first().kase() == Case::Basic) pairs_ = t;
        }
      }
    }
  }
  Case kase() const override { return case_; }
  std::string tydecl() const override { return elem_.node().tydecl() + " list"; }

  Value marshal(const std::vector<E>& xs) const override {
    if constexpr (is_string_pair) {
      if (pairs_) {
        Dict d;
        d.reserve(xs.size());
        // Only the second part goes through a node; the string becomes the key as it is. Order and
        // duplicate keys are kept, so [("a", 1), ("a", 2)] gives a Dict with two members named a.
        for (const auto& [k, x] : xs) d.emplace_back(k, pairs_->second().node().marshal(x));
        return Value::Dict(std::move(d));
      }
    }
    Enum l;
    l.reserve(xs.size());
    for (const auto& x : xs) l.push_back(elem_.node().marshal(x));
    return Value::Enum(std::move(l));
  }
  Value marshal_owned(std::vector<E>&& xs) const override {
    if constexpr (is_string_pair) {
      if (pairs_) {
        Dict d;
        d.reserve(xs.size());
        for (auto& [k, x] : xs) d.emplace_back(std::move(k), pairs_->second().node().marshal_owned(std::move(x)));
        return Value::Dict(std::move(d));
      }
    }
    Enum l;
    l.reserve(xs.size());
    for (auto& x : xs) l.push_back(elem_.node().marshal_owned(std::move(x)));
    return Value::Enum(std::move(l));
  }

  Result<std::vector<E>> unmarshal(const Value& v) const override {
    if constexpr (is_string_pair) {
      if (pairs_) {
        // The Dict form is the only one read here: an Enum of two-element Enums is refused,
        // although an array of the same pairs is written that way.
        if (!v.is(Kind::Dict)) return error("Unhandled");
        const Dict& d = v.as_dict();
        const auto& second = pairs_->second().node();
        return read_all<E>(d.size(), [&](std::size_t i) {
          auto r = second.unmarshal(d[i].second);
          Result<E> e = r ? Result<E>(E{d[i].first, std::move(*r)}) : Result<E>(error(std::move(r.error())));
          // On failure the error quotes the member's value, not its key.
          return std::make_pair(std::move(e), &d[i].second);
        });
      }
    }
    // List and Array accept the same values; only the wording of the error differs.
    if (!v.is(Kind::Enum)) return error(case_ == Case::Array ? "Expecting Array" : "Expecting array");
    const Enum& l = v.as_enum();
    return read_all<E>(l.size(), [&](std::size_t i) { return std::make_pair(elem_.node().unmarshal(l[i]), &l[i]); });
  }

 private:
  template <class X>
  struct string_pair : std::false_type {};
  template <class X>
  struct string_pair<std::pair<std::string, X>> : std::true_type {};
  static constexpr bool is_string_pair = string_pair<E>::value;

  Case case_;
  Typ<E> elem_;
  // Points into the node that elem_ owns, so it stays valid as long as elem_ is not replaced. Null
  // means the plain Enum form. The conditional supplies a dummy pair when E is not a string pair,
  // because the member's type must be well formed for every E even where it goes unused.
  const TupleNode<std::string, typename std::conditional_t<is_string_pair, E, std::pair<int, int>>::second_type>*
      pairs_ = nullptr;
};

template <BasicType K, class V>
class DictNode final : public Node<std::vector<std::pair<basic_value_t<K>, V>>> {
  using Key = basic_value_t<K>;
  using T = std::vector<std::pair<Key, V>>;

 public:
  explicit DictNode(Typ<V> value) : value_(std::move(value)) {}
  Case kase() const override { return Case::Dict; }
  std::string tydecl() const override {
    // Gives the same text as a list of pairs: String keys with int values print as "(string * int)
    // list" either way.
    return "(" + tydecl_of_basic(K) + " * " + value_.node().tydecl() + ") list";
  }
  Value marshal_owned(T&& xs) const override {
    if constexpr (K == BasicType::String) {
      Dict d;
      d.reserve(xs.size());
      for (auto& [k, x] : xs) d.emplace_back(std::move(k), value_.node().marshal_owned(std::move(x)));
      return Value::Dict(std::move(d));
    } else {
      // `xs` is an lvalue here, so this copies; only String keys have a version that moves.
      return marshal(xs);
    }
  }
  Value marshal(const T& xs) const override {
    if constexpr (K == BasicType::String) {
      Dict d;
      d.reserve(xs.size());
      for (const auto& [k, x] : xs) d.emplace_back(k, value_.node().marshal(x));
      return Value::Dict(std::move(d));
    } else {
      // A Dict key must be a string, so other keys are written as an Enum of two-element Enums:
      // {(1, true)} becomes [[1; true]].
      Enum l;
      l.reserve(xs.size());
      for (const auto& [k, x] : xs) l.push_back(Value::Enum({BasicNode<K>().marshal(k), value_.node().marshal(x)}));
      return Value::Enum(std::move(l));
    }
  }
  Result<T> unmarshal(const Value& v) const override {
    if (!v.is(Kind::Dict)) return error("Unhandled");
    if constexpr (K == BasicType::String) {
      const Dict& d = v.as_dict();
      return read_all<std::pair<Key, V>>(d.size(), [&](std::size_t i) {
        auto r = value_.node().unmarshal(d[i].second);
        Result<std::pair<Key, V>> e =
            r ? Result<std::pair<Key, V>>(std::pair<Key, V>{d[i].first, std::move(*r)}) : error(std::move(r.error()));
        return std::make_pair(std::move(e), &d[i].second);
      });
    } else {
      return error("Expecting something other than a Dict type");
    }
  }

 private:
  Typ<V> value_;
};

template <class E>
class OptionNode final : public Node<std::optional<E>> {
 public:
  explicit OptionNode(Typ<E> inner) : inner_(std::move(inner)) {}
  Case kase() const override { return Case::Option; }
  std::string tydecl() const override { return inner_.node().tydecl() + " option"; }
  Value marshal(const std::optional<E>& x) const override {
    // Outside a record, absence must still be a value, so it is the empty Enum and a present value
    // is an Enum of one. This keeps nested options distinct: an absent outer option is [], a
    // present outer one holding an absent inner one is [[]].
    if (!x) return Value::Enum({});
    return Value::Enum({inner_.node().marshal(*x)});
  }
  Value marshal_owned(std::optional<E>&& x) const override {
    if (!x) return Value::Enum({});
    return Value::Enum({inner_.node().marshal_owned(std::move(*x))});
  }
  Result<std::optional<E>> unmarshal(const Value& v) const override {
    if (v.is(Kind::Enum)) {
      const Enum& l = v.as_enum();
      if (l.empty()) return std::optional<E>();
      // An Enum of two or more elements falls through to the same error as a value of another
      // kind.
      if (l.size() == 1) return present(l[0]);
    }
    return error("Expecting an Enum value, got '" + rpc::excerpt(v) + "'");
  }
  // In records an option is its bare value, or no member at all.
  std::optional<Value> marshal_member(const std::optional<E>& x) const override {
    // The wrapper is dropped because the member's presence already says whether there is a value:
    // 5 is written as 5, not [5]. Only the outer option is treated so; an absent option inside a
    // present one is written as a member holding [].
    if (!x) return std::nullopt;
    return inner_.node().marshal(*x);
  }
  std::optional<Value> marshal_member_owned(std::optional<E>&& x) const override {
    if (!x) return std::nullopt;
    return inner_.node().marshal_owned(std::move(*x));
  }
  Result<std::optional<E>> unmarshal_member(const Value* member, const std::string&,
                                            const std::string&) const override {
    // A missing member is a valid absent option, where the base class reports an error.
    if (!member) return std::optional<E>();
    // Only an exception, such as one thrown by a record's constructor or an abstract converter,
    // turns into an absent option. A refusal that comes back as an error result is passed on, so a
    // member of the wrong kind still fails the read.
    try {
      return present(*member);
    } catch (...) {
      return std::optional<E>();
    }
  }

 private:
  Result<std::optional<E>> present(const Value& v) const {
    auto r = inner_.node().unmarshal(v);
    if (!r) return error(std::move(r.error()));
    return std::optional<E>(std::move(*r));
  }
  Typ<E> inner_;
};

template <class A, class B>
class TupleNode final : public Node<std::pair<A, B>> {
 public:
  TupleNode(Typ<A> a, Typ<B> b) : a_(std::move(a)), b_(std::move(b)) {}
  const Typ<A>& first() const { return a_; }
  const Typ<B>& second() const { return b_; }
  Case kase() const override { return Case::Tuple; }
  std::string tydecl() const override { return "(" + a_.node().tydecl() + " * " + b_.node().tydecl() + ")"; }

  // A pair whose second part is a pair is written flat: [a; b1; b2].
  Value marshal(const std::pair<A, B>& x) const override {
    Value second = b_.node().marshal(x.second);
    // Works at each level, so (a, (b, (c, d))) becomes [a; b; c; d]. Only the second part is
    // spliced in: ((a, b), c) becomes [[a; b]; c], and a second part that is a Tuple3 keeps its
    // own Enum.
    if (b_.kase() == Case::Tuple && second.is(Kind::Enum)) {
      Enum l;
      l.reserve(1 + second.as_enum().size());
      l.push_back(a_.node().marshal(x.first));
      for (auto& e : second.as_enum()) l.push_back(std::move(e));
      return Value::Enum(std::move(l));
    }
    return Value::Enum({a_.node().marshal(x.first), std::move(second)});
  }
  Result<std::pair<A, B>> unmarshal(const Value& v) const override {
    if (!v.is(Kind::Enum)) return error("Expecting Rpc.Enum when unmarshalling a tuple");
    const Enum& l = v.as_enum();
    // Undoes the flattening: the first element is for `a` and the rest is handed to `b` as an Enum
    // of its own. For [1; 2; 3] read as (a, (b, c)), `a` gets 1 and `b` gets [2; 3]. The nested
    // form [1; [2; 3]] is refused, since `b` would then see a single element.
    if (b_.kase() == Case::Tuple) {
      if (l.empty()) return error("Too many items in a tuple!");
      auto a = a_.node().unmarshal(l[0]);
      if (!a) return error(std::move(a.error()));
      // The tail is copied into a new Enum at each level. The number of items is checked only by
      // the innermost pair, which needs exactly two left.
      auto b = b_.node().unmarshal(Value::Enum(Enum(l.begin() + 1, l.end())));
      if (!b) return error(std::move(b.error()));
      return std::pair<A, B>(std::move(*a), std::move(*b));
    }
    if (l.size() != 2) return error("Too many items in a tuple!");
    auto a = a_.node().unmarshal(l[0]);
    if (!a) return error(std::move(a.error()));
    auto b = b_.node().unmarshal(l[1]);
    if (!b) return error(std::move(b.error()));
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }

 private:
  Typ<A> a_;
  Typ<B> b_;
};

template <class... Xs>
class TupleNNode final : public Node<std::tuple<Xs...>> {
  static constexpr std::size_t N = sizeof...(Xs);
  // The case and the error texts below tell 3 from everything else, so another size would silently
  // pass for 4.
  static_assert(N == 3 || N == 4);
  using T = std::tuple<Xs...>;

 public:
  explicit TupleNNode(Typ<Xs>... ts) : ts_(std::move(ts)...) {}
  Case kase() const override { return N == 3 ? Case::Tuple3 : Case::Tuple4; }
  std::string tydecl() const override {
    std::string out = "(";
    std::apply([&](const auto&... t) {
      std::size_t i = 0;
      ((out += (i++ ? " * " : "") + t.node().tydecl()), ...);
    }, ts_);
    return out + ")";
  }
  // No part is flattened here, even when it is a pair. A tuple3 of simple parts still has the same
  // form as a pair nested in a pair: both give [a; b; c].
  Value marshal(const T& x) const override {
    Enum l;
    l.reserve(N);
    marshal_each(x, l, std::index_sequence_for<Xs...>{});
    return Value::Enum(std::move(l));
  }
  Result<T> unmarshal(const Value& v) const override {
    if (!v.is(Kind::Enum)) {
      return error(N == 3 ? "Expecting Rpc.Enum when unmarshalling a tuple3" : "Expecting Rpc.Enum when unmarshalling a tuple4");
    }
    // Must come before unmarshal_each, which indexes the elements without checking.
    if (v.as_enum().size() != N) {
      return error(N == 3 ? "Expecting precisely 3 items when unmarshalling a Tuple3"
                          : "Expecting precisely 4 items in an Enum when unmarshalling a Tuple4");
    }
    return unmarshal_each(v.as_enum(), std::index_sequence_for<Xs...>{});
  }

 private:
  template <std::size_t... I>
  void marshal_each(const T& x, Enum& l, std::index_sequence<I...>) const {
    (l.push_back(std::get<I>(ts_).node().marshal(std::get<I>(x))), ...);
  }
  template <std::size_t... I>
  Result<T> unmarshal_each(const Enum& l, std::index_sequence<I...>) const {
    // Each slot starts as an error placeholder, so the Xs need no default constructor. After a
    // failure the remaining slots keep it, which does no harm because the function then returns
    // without reading them.
    std::tuple<Result<Xs>...> parts{Result<Xs>(error(""))...};
    std::optional<std::string> failed;
    // Left to right; the first error is returned unchanged.
    ((failed ? void() : (std::get<I>(parts) = std::get<I>(ts_).node().unmarshal(l[I]),
                         std::get<I>(parts) ? void() : void(failed = std::get<I>(parts).error()))),
     ...);
    if (failed) return error(std::move(*failed));
    // Reached only when every part has succeeded, so each dereference finds a value.
    return T(std::move(*std::get<I>(parts))...);
  }
  std::tuple<Typ<Xs>...> ts_;
};

template <class R>
class StructNode final : public Node<R> {
 public:
  explicit StructNode(Structure<R> s) : s_(std::move(s)) {}
  const Structure<R>& structure() const { return s_; }
  Case kase() const override { return Case::Struct; }
  std::string tydecl() const override {
    // Fields a (int) and b (string) print as "{ a: int; b: string; }", in declared order and not
    // in the reversed order of the members.
    std::string out = "{ ";
    for (std::size_t i = 0; i < s_.fields.size(); ++i) {
      if (i) out += ' ';
      out += s_.fields[i]->fname() + ": " + s_.fields[i]->field_tydecl() + ";";
    }
    return out + " }";
  }
  // Members come out in the reverse of the field order.
  Value marshal(const R& r) const override {
    Dict d;
    d.reserve(s_.fields.size());
    for (auto it = s_.fields.rbegin(); it != s_.fields.rend(); ++it) {
      // A field that gives nullopt, such as an absent option, leaves no member behind, so the Dict
      // may be shorter than the field list.
      if (auto m = (*it)->marshal_member(r)) d.emplace_back((*it)->fname(), std::move(*m));
    }
    return Value::Dict(std::move(d));
  }
  // Each field is moved out of `r` in turn.
  Value marshal_owned(R&& r) const override {
    Dict d;
    d.reserve(s_.fields.size());
    for (auto it = s_.fields.rbegin(); it != s_.fields.rend(); ++it) {
      // The move is only a cast; what leaves `r` is decided by each field's ftake, which must take
      // its own field and nothing else. Later fields are taken first, so the getter of a field
      // without ftake must not depend on fields declared after it.
      if (auto m = (*it)->marshal_member_taken(std::move(r))) d.emplace_back((*it)->fname(), std::move(*m));
    }
    return Value::Dict(std::move(d));
  }
  Result<R> unmarshal(const Value& v) const override {
    if (!v.is(Kind::Dict)) return error("Expecting Rpc.Dict when unmarshalling a '" + s_.sname + "'");
    std::vector<std::pair<std::string, const Value*>> members;
    members.reserve(v.as_dict().size());
    // Keys are lower-cased because FieldGetter lower-cases the name it looks up and then compares
    // exactly. The values are not copied: the pointers lead into `v`, so a constructor must not
    // keep the getter after it returns.
    for (const auto& [k, x] : v.as_dict()) members.emplace_back(lowercase_ascii(k), &x);
    // Reading is entirely up to the constructor; the field list serves only writing and the type
    // text. A new field therefore has to be added in both places. Members the constructor does not
    // ask for are ignored.
    return s_.constructor(FieldGetter(std::move(members), s_.sname));
  }

 private:
  Structure<R> s_;
};

template <class V>
class VariantNode final : public Node<V> {
 public:
  explicit VariantNode(Variant<V> v) : v_(std::move(v)) {}
  const Variant<V>& variant() const { return v_; }
  Case kase() const override { return Case::Variant; }
  std::string tydecl() const override {
    std::string out;
    for (std::size_t i = 0; i < v_.variants.size(); ++i) {
      const auto& t = *v_.variants[i];
      if (i) out += ' ';
      std::string doc;
      for (std::size_t j = 0; j < t.tdescription().size(); ++j) doc += (j ? " " : "") + t.tdescription()[j];
      // A tag A without contents and described by "x" and "y" prints as "| A (unit) (** x y *)".
      out += "| " + t.tname() + " (" + t.contents_tydecl() + ") (** " + doc + " *)";
    }
    return out;
  }
  // A case without contents travels as its bare tag.
  Value marshal(const V& x) const override {
    Value out = Value::Null();
    // Every case is tried and the last match wins, so the previews should accept a value for one
    // case only. If none matches, the result is Null, which unmarshal below refuses.
    for (const auto& t : v_.variants) {
      if (auto c = t->preview_marshal(x)) {
        // The test is on the marshalled contents and not on their type, so any contents that
        // marshal to Null are written as the bare tag too.
        out = c->is(Kind::Null) ? Value::String(t->tname()) : Value::Enum({Value::String(t->tname()), std::move(*c)});
      }
    }
    return out;
  }
  Result<V> unmarshal(const Value& v) const override {
    // TagGetter keeps a reference, so the Null standing for missing contents has to outlive the
    // call; a static does.
    static const Value null;
    // The tag is passed on as spelled, without the lower-casing that record keys get. Unknown tags
    // are the constructor's business too: neither the case list nor vdefault is consulted here.
    if (v.is(Kind::String)) return v_.vconstructor(v.as_string(), TagGetter(null));
    // The order of the tests matters: as_enum() throws on another kind, and element 0 exists only
    // once the size is known.
    if (v.is(Kind::Enum) && v.as_enum().size() == 2 && v.as_enum()[0].is(Kind::String)) {
      return v_.vconstructor(v.as_enum()[0].as_string(), TagGetter(v.as_enum()[1]));
    }
    return error("Expecting String or Enum when unmarshalling a variant");
  }

 private:
  Variant<V> v_;
};

template <class T>
class AbstractNode final : public Node<T> {
 public:
  explicit AbstractNode(Abstract<T> a) : a_(std::move(a)) {}
  Case kase() const override { return Case::Abstract; }
  std::string tydecl() const override { return "<abstract>"; }
  Value marshal(const T& x) const override { return a_.rpc_of(x); }
  // Whatever the converter throws passes through here; only an option read as a record member
  // catches it.
  Result<T> unmarshal(const Value& v) const override { return a_.of_rpc(v); }

 private:
  Abstract<T> a_;
};

// Stands for the description that `resolve` returns, looked up on every use,
// so that a description may refer to one still being built (a type that
// contains itself). `resolve` must not be called before the description it
// returns is complete, and that description must outlive this node. The
// type text is the name alone, so printing a recursive description ends.
template <class T>
class DeferredNode final : public Node<T> {
 public:
  DeferredNode(Case c, std::string name, const Typ<T>& (*resolve)())
      : case_(c), name_(std::move(name)), resolve_(resolve) {}
  // Answered from the stored case without calling `resolve`, because other nodes may ask for it
  // while the description is still being built.
  Case kase() const override { return case_; }
  std::string tydecl() const override { return name_; }
  Value marshal(const T& x) const override { return resolved().marshal(x); }
  Value marshal_owned(T&& x) const override { return resolved().marshal_owned(std::move(x)); }
  Result<T> unmarshal(const Value& v) const override { return resolved().unmarshal(v); }
  // The member versions must be forwarded as well: the base class versions would lose the special
  // treatment of options in records.
  std::optional<Value> marshal_member(const T& x) const override { return resolved().marshal_member(x); }
  std::optional<Value> marshal_member_owned(T&& x) const override {
    return resolved().marshal_member_owned(std::move(x));
  }
  Result<T> unmarshal_member(const Value* member, const std::string& key, const std::string& sname) const override {
    return resolved().unmarshal_member(member, key, sname);
  }
  // Follows a chain of deferred references to its end, so the chain must lead to a real node;
  // references that only lead to each other would recurse without end.
  const Node<T>& resolved() const override { return resolve_().node().resolved(); }

 private:
  Case case_;
  std::string name_;
  const Typ<T>& (*resolve_)();
};

}  // namespace detail

// Builders, one per case.
template <BasicType B>
Typ<basic_value_t<B>> basic() {
  // Each call makes a new node, while copies of the returned Typ share it.
  return Typ<basic_value_t<B>>(std::make_shared<detail::BasicNode<B>>());
}
inline Typ<std::string> date_time() { return Typ<std::string>(std::make_shared<detail::DateTimeNode>()); }
inline Typ<Unit> unit() { return Typ<Unit>(std::make_shared<detail::UnitNode>()); }
template <class E>
Typ<std::vector<E>> array(Typ<E> t) {
  // The case passed here is more than a label: with pairs keyed by a basic string, Array keeps the
  // Enum form and List switches to a Dict.
  return Typ<std::vector<E>>(std::make_shared<detail::SequenceNode<E>>(Case::Array, std::move(t)));
}
template <class E>
Typ<std::vector<E>> list(Typ<E> t) {
  return Typ<std::vector<E>>(std::make_shared<detail::SequenceNode<E>>(Case::List, std::move(t)));
}
template <BasicType K, class V>
Typ<std::vector<std::pair<basic_value_t<K>, V>>> dict(Typ<V> t) {
  // K cannot be deduced and has to be given, as in dict<BasicType::String>(t); V follows from the
  // argument.
  return Typ<std::vector<std::pair<basic_value_t<K>, V>>>(std::make_shared<detail::DictNode<K, V>>(std::move(t)));
}
template <class E>
Typ<std::optional<E>> option(Typ<E> t) {
  return Typ<std::optional<E>>(std::make_shared<detail::OptionNode<E>>(std::move(t)));
}
template <class A, class B>
Typ<std::pair<A, B>> tuple(Typ<A> a, Typ<B> b) {
  return Typ<std::pair<A, B>>(std::make_shared<detail::TupleNode<A, B>>(std::move(a), std::move(b)));
}
template <class A, class B, class C>
Typ<std::tuple<A, B, C>> tuple3(Typ<A> a, Typ<B> b, Typ<C> c) {
  return Typ<std::tuple<A, B, C>>(std::make_shared<detail::TupleNNode<A, B, C>>(std::move(a), std::move(b), std::move(c)));
}
template <class A, class B, class C, class D>
Typ<std::tuple<A, B, C, D>> tuple4(Typ<A> a, Typ<B> b, Typ<C> c, Typ<D> d) {
  return Typ<std::tuple<A, B, C, D>>(
      std::make_shared<detail::TupleNNode<A, B, C, D>>(std::move(a), std::move(b), std::move(c), std::move(d)));
}
template <class R>
Typ<R> structure(Structure<R> s) {
  return Typ<R>(std::make_shared<detail::StructNode<R>>(std::move(s)));
}
template <class V>
Typ<V> variant(Variant<V> v) {
  return Typ<V>(std::make_shared<detail::VariantNode<V>>(std::move(v)));
}
template <class T>
Typ<T> abstract(Abstract<T> a) {
  return Typ<T>(std::make_shared<detail::AbstractNode<T>>(std::move(a)));
}
// A reference to the description `resolve` returns, of case `c` (Struct or
// Variant), printed as `name`; see DeferredNode for when `resolve` may run.
template <class T>
Typ<T> deferred(Case c, std::string name, const Typ<T>& (*resolve)()) {
  // Only stores the function pointer, so this may be called while the description it refers to is
  // under construction.
  return Typ<T>(std::make_shared<detail::DeferredNode<T>>(c, std::move(name), resolve));
}

// The record or variant behind a description (through a deferred
// reference), or null for other cases.
template <class R>
const Structure<R>* structure_of(const Typ<R>& t) {
  // Goes through resolved(), so for a deferred reference this runs `resolve` and must wait until
  // the description is complete. The pointer returned leads into the node and is valid only while
  // some Typ keeps that node alive.
  auto* n = dynamic_cast<const detail::StructNode<R>*>(&t.node().resolved());
  return n ? &n->structure() : nullptr;
}
template <class V>
const Variant<V>* variant_of(const Typ<V>& t) {
  auto* n = dynamic_cast<const detail::VariantNode<V>*>(&t.node().resolved());
  return n ? &n->variant() : nullptr;
}

// The predefined descriptions, built once on first use.
const Def<std::int64_t>& int_def();
const Def<std::int32_t>& int32_def();
const Def<std::int64_t>& int64_def();
const Def<bool>& bool_def();
const Def<double>& float_def();
const Def<std::string>& string_def();
const Def<unsigned char>& char_def();
const Def<Unit>& unit_def();
// All eight, int first and unit last.
const std::vector<BoxedDef>& predefined();

}  // namespace q4::rpc::types
