// Typed descriptions of values.
//
// A `Typ<T>` describes how a C++ value of type T travels as an rpc::Value:
// as a basic value, a list, an option, a tuple, a record or a variant.
// Descriptions of records and variants carry the functions that take a value
// apart and put it back together, so the marshaller (rpcmarshal.h) needs no
// knowledge of the concrete types. Descriptions are immutable once built and
// may be shared between threads; copying a `Typ` copies a pointer.
//
// Value types per case:
//   basic<Int>, basic<Int64>  std::int64_t     basic<Int32>  std::int32_t
//   basic<Bool>               bool             basic<Float>  double
//   basic<String>, date_time  std::string      basic<Char>   unsigned char
//   unit                      q4::Unit
//   array(t), list(t)         std::vector<E>   dict<K>(t)    std::vector<std::pair<K', V>>
//   option(t)                 std::optional<E> tuple(a, b)   std::pair<A, B>
//   tuple3, tuple4            std::tuple<...>  structure, variant, abstract: any T
//   deferred(...)             a reference to a description built later, for
//                             types that contain themselves (see types_nodes.h)
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/strings.h"
#include "rpc/src/lib/rpc.h"

namespace q4::rpc::types {

enum class BasicType { Int, Int32, Int64, Bool, Float, String, Char };

// The cases of a description, in their documented order.
enum class Case { DateTime, Unit, Basic, Array, List, Dict, Option, Tuple, Tuple3, Tuple4, Struct, Variant, Abstract };

template <BasicType B>
struct basic_value;
template <> struct basic_value<BasicType::Int> { using type = std::int64_t; };
template <> struct basic_value<BasicType::Int32> { using type = std::int32_t; };
template <> struct basic_value<BasicType::Int64> { using type = std::int64_t; };
template <> struct basic_value<BasicType::Bool> { using type = bool; };
template <> struct basic_value<BasicType::Float> { using type = double; };
template <> struct basic_value<BasicType::String> { using type = std::string; };
template <> struct basic_value<BasicType::Char> { using type = unsigned char; };
template <BasicType B>
using basic_value_t = typename basic_value<B>::type;

namespace detail {

// The behaviour behind a description of T.
template <class T>
class Node {
 public:
  virtual ~Node() = default;
  virtual Case kase() const = 0;
  virtual Value marshal(const T& x) const = 0;
  // As marshal, taking the texts of `x` over instead of copying them.
  virtual Value marshal_owned(T&& x) const { return marshal(x); }
  virtual Result<T> unmarshal(const Value& v) const = 0;
  virtual std::string tydecl() const = 0;

  // A record member: nullopt to leave the member out (absent options).
  virtual std::optional<Value> marshal_member(const T& x) const { return marshal(x); }
  // As marshal_member, taking the texts of `x` over.
  virtual std::optional<Value> marshal_member_owned(T&& x) const { return marshal_owned(std::move(x)); }
  // A record member read by name: `member` is null when no member has the key.
  virtual Result<T> unmarshal_member(const Value* member, const std::string& key, const std::string& sname) const {
    if (!member) return error("No value found for key: '" + key + "' when unmarshalling '" + sname + "'");
    return unmarshal(*member);
  }
  // The node that does the work: this one, or the one a deferred reference
  // stands for.
  virtual const Node& resolved() const { return *this; }
};

}  // namespace detail

// A description of values of type T.
template <class T>
class Typ {
 public:
  using value_type = T;
  explicit Typ(std::shared_ptr<const detail::Node<T>> node) : node_(std::move(node)) {}

  Case kase() const { return node_->kase(); }
  const detail::Node<T>& node() const { return *node_; }
  const std::shared_ptr<const detail::Node<T>>& node_ptr() const { return node_; }

 private:
  std::shared_ptr<const detail::Node<T>> node_;
};

// A named description.
template <class T>
struct Def {
  std::string name;
  std::vector<std::string> description;
  Typ<T> ty;
};

// Any Def, for lists of descriptions of different types.
struct BoxedDef {
  std::string name;
  std::vector<std::string> description;
  Case kase;
  std::function<std::string()> tydecl;

  template <class T>
  static BoxedDef of(const Def<T>& d) {
    auto node = d.ty.node_ptr();
    return BoxedDef{d.name, d.description, d.ty.kase(), [node] { return node->tydecl(); }};
  }
};

// One field of a record R holding values of type F.
template <class R, class F>
struct Field {
  std::string fname;
  std::vector<std::string> fdescription;
  std::optional<Version> fversion;
  Typ<F> field;
  std::optional<F> fdefault;
  std::function<F(const R&)> fget;
  std::function<R(F, const R&)> fset;
  // Moves the field out of a record about to be dropped; may be empty, and
  // then the field is copied out with fget.
  std::function<F(R&&)> ftake;
};

namespace detail {
template <class R>
class FieldBase {
 public:
  virtual ~FieldBase() = default;
  virtual const std::string& fname() const = 0;
  virtual const std::vector<std::string>& fdescription() const = 0;
  virtual std::string field_tydecl() const = 0;
  virtual std::optional<Value> marshal_member(const R& r) const = 0;
  // As marshal_member, moving the field out of `r`, which the caller drops.
  virtual std::optional<Value> marshal_member_taken(R&& r) const = 0;
};

template <class R, class F>
class FieldImpl final : public FieldBase<R> {
 public:
  explicit FieldImpl(Field<R, F> f) : f_(std::move(f)) {}
  const std::string& fname() const override { return f_.fname; }
  const std::vector<std::string>& fdescription() const override { return f_.fdescription; }
  std::string field_tydecl() const override { return f_.field.node().tydecl(); }
  // The getter's copy of the field is taken over, not copied again.
  std::optional<Value> marshal_member(const R& r) const override {
    return f_.field.node().marshal_member_owned(f_.fget(r));
  }
  std::optional<Value> marshal_member_taken(R&& r) const override {
    if (!f_.ftake) return marshal_member(r);
    return f_.field.node().marshal_member_owned(f_.ftake(std::move(r)));
  }
  const Field<R, F>& get() const { return f_; }

 private:
  Field<R, F> f_;
};
}  // namespace detail

// Any field of R, so that all fields of R fit in one list.
template <class R>
class BoxedField {
 public:
  template <class F>
  BoxedField(Field<R, F> f)  // NOLINT: boxing is implicit by design
      : impl_(std::make_shared<detail::FieldImpl<R, F>>(std::move(f))) {}

  const detail::FieldBase<R>& operator*() const { return *impl_; }
  const detail::FieldBase<R>* operator->() const { return impl_.get(); }

  // The typed field, or null when F is not its field type.
  template <class F>
  const Field<R, F>* as() const {
    auto* p = dynamic_cast<const detail::FieldImpl<R, F>*>(impl_.get());
    return p ? &p->get() : nullptr;
  }

 private:
  std::shared_ptr<const detail::FieldBase<R>> impl_;
};

// Given to a record's constructor: reads one field by name and description.
// Names match member keys without regard to ASCII case; the first member
// with a key counts.
class FieldGetter {
 public:
  FieldGetter(std::vector<std::pair<std::string, const Value*>> members, std::string sname)
      : members_(std::move(members)), sname_(std::move(sname)) {}

  template <class F>
  Result<F> field_get(std::string_view name, const Typ<F>& t) const {
    const std::string key = lowercase_ascii(name);
    const Value* member = nullptr;
    for (const auto& [k, v] : members_) {
      if (k == key) {
        member = v;
        break;
      }
    }
    return t.node().unmarshal_member(member, key, sname_);
  }

 private:
  std::vector<std::pair<std::string, const Value*>> members_;  // keys lower-cased
  std::string sname_;
};

// A record type R.
template <class R>
struct Structure {
  std::string sname;
  std::vector<BoxedField<R>> fields;  // their order fixes the members' order on the wire
  std::optional<Version> version;
  std::function<Result<R>(const FieldGetter&)> constructor;
};

// One case of a variant V holding contents of type C (Unit for none).
template <class V, class C>
struct Tag {
  std::string tname;
  std::vector<std::string> tdescription;
  std::optional<Version> tversion;
  Typ<C> tcontents;
  std::function<std::optional<C>(const V&)> tpreview;
  std::function<V(C)> treview;
};

namespace detail {
template <class V>
class TagBase {
 public:
  virtual ~TagBase() = default;
  virtual const std::string& tname() const = 0;
  virtual const std::vector<std::string>& tdescription() const = 0;
  virtual std::string contents_tydecl() const = 0;
  // The marshalled contents when x is this case.
  virtual std::optional<Value> preview_marshal(const V& x) const = 0;
};

template <class V, class C>
class TagImpl final : public TagBase<V> {
 public:
  explicit TagImpl(Tag<V, C> t) : t_(std::move(t)) {}
  const std::string& tname() const override { return t_.tname; }
  const std::vector<std::string>& tdescription() const override { return t_.tdescription; }
  std::string contents_tydecl() const override { return t_.tcontents.node().tydecl(); }
  std::optional<Value> preview_marshal(const V& x) const override {
    auto c = t_.tpreview(x);
    if (!c) return std::nullopt;
    return t_.tcontents.node().marshal(*c);
  }
  const Tag<V, C>& get() const { return t_; }

 private:
  Tag<V, C> t_;
};
}  // namespace detail

template <class V>
class BoxedTag {
 public:
  template <class C>
  BoxedTag(Tag<V, C> t)  // NOLINT: boxing is implicit by design
      : impl_(std::make_shared<detail::TagImpl<V, C>>(std::move(t))) {}

  const detail::TagBase<V>& operator*() const { return *impl_; }
  const detail::TagBase<V>* operator->() const { return impl_.get(); }

  template <class C>
  const Tag<V, C>* as() const {
    auto* p = dynamic_cast<const detail::TagImpl<V, C>*>(impl_.get());
    return p ? &p->get() : nullptr;
  }

 private:
  std::shared_ptr<const detail::TagBase<V>> impl_;
};

// Given to a variant's constructor: reads the received contents by the
// description of the chosen case.
class TagGetter {
 public:
  explicit TagGetter(const Value& contents) : contents_(contents) {}
  template <class C>
  Result<C> tget(const Typ<C>& t) const {
    return t.node().unmarshal(contents_);
  }

 private:
  const Value& contents_;
};

// A variant type V.
template <class V>
struct Variant {
  std::string vname;
  std::vector<BoxedTag<V>> variants;
  std::optional<V> vdefault;  // what a constructor may give for an unknown tag
  std::optional<Version> vversion;
  std::function<Result<V>(const std::string& tag, const TagGetter&)> vconstructor;
};

// Values with converters of their own.
template <class T>
struct Abstract {
  std::string aname;
  std::vector<std::string> adescription;
  std::function<Value(const T&)> rpc_of;
  std::function<Result<T>(const Value&)> of_rpc;
};

}  // namespace q4::rpc::types

#include "rpc/src/lib/types_nodes.h"
