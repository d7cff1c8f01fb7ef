/*
 * Checks the exact wire form, messages and default settings of the Editions interface. Values are
 * marshalled through the typed descriptions and compared as printed text or wire values, and
 * several are read back to check the round trip. The rest covers the mapping between exceptions
 * and errors, the settable cells, and an RPC_API object built over a client flavour. The cells are
 * process-wide, so the test that changes one puts it back.
 */
#include "q4d/q4/q4_interface.h"

#include <gtest/gtest.h>

#include "rpc/src/lib/idl_client.h"
#include "rpc/src/lib/rpcmarshal.h"

namespace q4::q4_interface {
namespace {

using rpc::Value;

class Q4Interface : public ::testing::Test {
 protected:
  // The printer must be registered before a test compares exception text; doing it per suite
  // rather than per test keeps it to one registration.
  static void SetUpTestSuite() { init(); }
};

template <class T>
std::string err(const Result<T>& r) {
  // A decode that unexpectedly succeeds yields "ok", which then fails the comparison with the
  // expected message.
  return r ? "ok" : r.error();
}

TEST_F(Q4Interface, EditionWireForm) {
  const edition zinc{"zinc", "Murane Halvard", "ZINC", 0};
  const Value v = rpcmarshal::marshal(edition_def().ty, zinc);
  EXPECT_EQ(rpc::to_string(v), "{order:I(0);code:S(ZINC);official_title:S(Murane Halvard);title:S(zinc)}");
  EXPECT_EQ(*rpcmarshal::unmarshal(edition_def().ty, v), zinc);
  // Keys match whatever their case: TITLE and Official_Title fill title and official_title.
  const Value upper = Value::Dict({{"TITLE", Value::String("t")}, {"Official_Title", Value::String("o")},
                                   {"CODE", Value::String("c")}, {"Order", Value::Int(1)}});
  EXPECT_EQ(*rpcmarshal::unmarshal(edition_def().ty, upper), (edition{"t", "o", "c", 1}));
  EXPECT_EQ(err(rpcmarshal::unmarshal(edition_def().ty, Value::Dict({{"order", Value::Int(0)},
                                                                     {"code", Value::String("c")},
                                                                     {"official_title", Value::String("o")}}))),
            "No value found for key: 'title' when unmarshalling 'edition'");
  // Both title and order are missing and order is the one reported: the last declared field is
  // looked up first. The C++ initialiser `order = 0` is no wire default, so absence stays an
  // error.
  EXPECT_EQ(err(rpcmarshal::unmarshal(edition_def().ty, Value::Dict({{"code", Value::String("c")},
                                                                     {"official_title", Value::String("o")}}))),
            "No value found for key: 'order' when unmarshalling 'edition'");
  EXPECT_EQ(edition_def().name, "edition");
  EXPECT_EQ(edition_list_def().description, std::vector<std::string>{"List of edition records"});
}

TEST_F(Q4Interface, EditionInfoWireForm) {
  const edition_info info{"zinc", {{"restrict_vlan", "false"}, {"enable_qha", "false"}}, {{"restrict_cifs", "true"}},
                          {{"hzg", false}, {"vlan", true}}};
  const Value v = rpcmarshal::marshal(edition_info_def().ty, info);
  // Fields print in reverse declaration order, while the pairs inside each Dict keep their list
  // order: restrict_vlan stays ahead of enable_qha.
  EXPECT_EQ(rpc::to_string(v),
            "{experimental_features:{hzg:B(false);vlan:B(true)};additional_params:{restrict_cifs:S(true)};"
            "sarn_params:{restrict_vlan:S(false);enable_qha:S(false)};edition_name:S(zinc)}");
  EXPECT_EQ(*rpcmarshal::unmarshal(edition_info_def().ty, v), info);
  EXPECT_EQ(rpcmarshal::marshal(string_pair_lst_def().ty, {{"a", "b"}}), Value::Dict({{"a", Value::String("b")}}));
}

TEST_F(Q4Interface, ErrorWireForm) {
  const auto& t = errors_def().ty;
  EXPECT_EQ(rpcmarshal::marshal(t, errors{Q4d_failure{}}), Value::String("Q4d_failure"));
  EXPECT_EQ(rpcmarshal::marshal(t, errors{Invalid_edition{"cobalt"}}),
            Value::Enum({Value::String("Invalid_edition"), Value::String("cobalt")}));
  struct Case {
    Value wire;
    std::string read;  // the error read back, printed; or the message
  };
  // Tags match regardless of case. An unknown tag such as edition, with or without an argument,
  // falls back to the declared default Q4d_failure, but a known tag lacking its argument is an
  // error.
  const Case cases[] = {
      {Value::Enum({Value::String("INTERNAL_ERROR"), Value::String("zinc")}), "[S(Internal_error);S(zinc)]"},
      {Value::Enum({Value::String("invalid_edition"), Value::String("x")}), "[S(Invalid_edition);S(x)]"},
      {Value::String("q4d_failure"), "S(Q4d_failure)"},
      {Value::String("edition"), "S(Q4d_failure)"},
      {Value::Enum({Value::String("edition"), Value::Int(1)}), "S(Q4d_failure)"},
      {Value::String("Invalid_edition"), "Expected string, got 'N'"},
  };
  for (const auto& c : cases) {
    auto r = rpcmarshal::unmarshal(t, c.wire);
    // A decoded error is marshalled again before printing, so the expected text shows the declared
    // spelling of the tag, not the one received.
    EXPECT_EQ(r ? rpc::to_string(rpcmarshal::marshal(t, *r)) : r.error(), c.read) << rpc::to_string(c.wire);
  }
}

TEST_F(Q4Interface, ExceptionTextAndMatcher) {
  const Q4_error e(Internal_error{"boom"});
  EXPECT_EQ(exn_text(e), "Q4_interface.Q4_error([S(Internal_error);S(boom)])");
  EXPECT_EQ(exn_text(Q4_error(Q4d_failure{})), "Q4_interface.Q4_error(S(Q4d_failure))");
  EXPECT_EQ(error().matcher(std::make_exception_ptr(e)), errors{Internal_error{"boom"}});
  EXPECT_EQ(error().matcher(std::make_exception_ptr(Not_found())), errors{Internal_error{"Not_found"}});
  EXPECT_THROW(error().raiser(Invalid_edition{"x"}), Q4_error);
}

TEST_F(Q4Interface, ModuleValues) {
  EXPECT_EQ(queue(), "org.dru.sarn.q4d");
  EXPECT_EQ(socket_path(), "/var/lib/brel/q4d");
  EXPECT_EQ(uri(), "file:/var/lib/brel/q4d");
  set_socket_path("/tmp/x");
  EXPECT_EQ(uri(), "file:/tmp/x");
  set_socket_path("/var/lib/brel/q4d");
  const auto d = description();
  EXPECT_EQ(d.name, "Editions");
  EXPECT_FALSE(d.namespace_);
  EXPECT_EQ(d.description.front(), "This interface is used by Sarn and Q4d to manage ");
}

// The interface object holds its description, the debug_info parameter and
// the methods as public members.
TEST_F(Q4Interface, InterfaceObjectMembers) {
  idl::GenClientExn flavour;
  // With this flavour each method still waits for an rpc function; none is given here, so the test
  // looks only at the declared members.
  const RPC_API<idl::GenClientExn> api(flavour);
  EXPECT_EQ(api.description.name, "Editions");
  EXPECT_EQ(api.description.version, description().version);
  EXPECT_FALSE(api.debug_info.name);
  EXPECT_EQ(api.debug_info.description,
            std::vector<std::string>{"An uninterpreted string to associate with the operation."});
  EXPECT_EQ(api.debug_info.typedef_.name, "debug_info");
}

}  // namespace
}  // namespace q4::q4_interface
