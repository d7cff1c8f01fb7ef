/*
 * Checks client methods one at a time against api.json, then checks that no method described for
 * the class was passed over. For each row, begin looks up the method's own wire name and prepares
 * a sample answer, the exchange records the call and gives that answer, and check compares both
 * the call and the result with the schema. Arguments and expected parameters are built from the
 * same type samples and salts, so a missing or misplaced argument shows as a difference. check
 * also notes each wire name in swept_, which finish reads, so finish must come after the last row.
 */
#include "sarn-client/test/sweep.h"

#include <fstream>
#include <map>
#include <sstream>

#include "rpc/src/lib/jsonrpc.h"
#include "sarn-types/api/testing/record_samples.h"

namespace q4::client::testing {

namespace {

using api::testing::sample_of;

int salt(std::size_t i) { return static_cast<int>(i) + 1; }

// api.json's methods by wire name; loaded once.
const std::map<std::string, rpc::Value, std::less<>>& methods() {
  static const auto* by_wire = [] {
    auto* out = new std::map<std::string, rpc::Value, std::less<>>;
    std::ifstream in(Q4_API_JSON);
    std::stringstream text;
    text << in.rdbuf();
    const rpc::Value doc = jsonrpc::of_string(text.str());
    // A method is filed under the string of its first member, so each description in api.json has
    // to begin with the wire name.
    for (const auto& [key, value] : doc.as_dict())
      if (key == "methods")
        for (const auto& m : value.as_enum()) (*out)[m.as_dict().at(0).second.as_string()] = m;
    return out;
  }();
  return *by_wire;
}

const rpc::Value& member(const rpc::Value& dict, std::string_view key) {
  for (const auto& [k, v] : dict.as_dict())
    if (k == key) return v;
  throw std::logic_error("no member " + std::string(key));
}

}  // namespace

rpc::Value argument_sample(const detail::method_entry& m, std::size_t i) {
  const std::string_view type = m.params[i].type_name;
  return sample_of(type == "session" ? "string" : type, salt(i));
}

rpc::Value answer_sample(const std::string& result) {
  // Answers a method must not look at, or must hand back as they are.
  if (result == "none") return rpc::Value::Enum({rpc::Value::Int(1), rpc::Value::Null()});
  if (result == "raw") return rpc::Value::Dict({{"raw", rpc::Value::Enum({rpc::Value::String("x")})}});
  return sample_of(result, 7);
}

const rpc::Value* described(std::string_view wire) {
  const auto it = methods().find(wire);
  return it == methods().end() ? nullptr : &it->second;
}

// A text parameter may carry a date, whose sample is a DateTime value and is read with
// as_datetime.
std::string Sweep::sample_text(const detail::method_entry& e, std::size_t i) {
  const rpc::Value v = argument_sample(e, i);
  return v.is(rpc::Kind::DateTime) ? v.as_datetime() : v.as_string();
}

rpc::Response Sweep::Exchange::operator()(const rpc::Call& c) {
  calls.push_back(c);
  return rpc::success(answer);
}

bool Sweep::begin(const detail::method_entry& e, Exchange& x) {
  x.entry = &e;
  x.described = described(e.wire);
  if (!x.described) {
    ADD_FAILURE() << e.wire << " (" << e.name << ") is not in api.json";
    return false;
  }
  x.answer = answer_sample(member(*x.described, "result").as_string());
  return true;
}

void Sweep::raised(const Exchange& x, const std::exception& failure) {
  ADD_FAILURE() << x.entry->wire << " (" << x.entry->name << ") raised " << failure.what();
}

void Sweep::check(const Exchange& x, const void* result) {
  const detail::method_entry& e = *x.entry;
  const rpc::Value& described = *x.described;
  const std::vector<rpc::Call>& calls = x.calls;
  const rpc::Value& answer = x.answer;
  // Recorded before the first ASSERT, which returns on failure; otherwise finish would report the
  // same method again as not swept.
  swept_.insert(std::string(e.wire));
  const std::string what = std::string(e.wire) + " (" + std::string(e.name) + ")";
  ASSERT_EQ(calls.size(), 1u) << what;
  const rpc::Call& c = calls[0];
  EXPECT_EQ(c.name, x.wire) << what << " sits in the field of " << x.wire;

  // The parameters api.json gives, each holding the sample of its argument;
  // create_from_record's Dict holds the members of its record argument.
  std::vector<rpc::Value> want;
  // k is the next argument to use. A Dict takes one per member, so a session followed by a Dict of
  // two members uses arguments 0, 1 and 2 with salts 1, 2 and 3.
  std::size_t k = 0;
  for (const rpc::Value& p : member(described, "params").as_enum()) {
    if (p.is(rpc::Kind::String)) {
      const std::string& type = p.as_string();
      want.push_back(sample_of(type == "session" ? "string" : type, salt(k++)));
      continue;
    }
    rpc::Dict d;
    for (const rpc::Value& pair : member(p, "dict").as_enum()) {
      const std::string& key = pair.as_enum()[0].as_string();
      // The record is argument 1, after the session, and k stays put for it, which is why the
      // count below is skipped. The reference that member gives points into a temporary that lives
      // only until the statement ends.
      if (e.from)
        d.emplace_back(key, member(argument_sample(e, 1), key));
      else
        d.emplace_back(key, sample_of(pair.as_enum()[1].as_string(), salt(k++)));
    }
    want.push_back(rpc::Value::Dict(std::move(d)));
  }
  if (!e.from) {
    EXPECT_EQ(k, e.params.size()) << what << ": arguments";
  }
  EXPECT_TRUE(c.params == want) << what << "\n sent " << rpc::string_of_call(c) << "\n want "
                                << rpc::string_of_call(rpc::Call{c.name, want});

  EXPECT_EQ(e.result_type, member(described, "result").as_string()) << what;
  if (e.result) {
    const rpc::Value got = e.result->encode(result);
    EXPECT_TRUE(got == answer) << what << ": result " << rpc::to_string(got) << ", answered " << rpc::to_string(answer);
  }
}

void Sweep::finish() const {
  std::size_t described_here = 0;
  for (const auto& [wire, _] : methods()) {
    // Async.VM.start becomes VM.start, so both forms count for the class. The dot after cls_ keeps
    // VM from matching VM_metrics names.
    const std::string_view w = std::string_view(wire).substr(wire.starts_with("Async.") ? 6 : 0);
    if (!w.starts_with(cls_ + ".")) continue;
    ++described_here;
    EXPECT_TRUE(swept_.contains(wire)) << wire << " was not swept";
  }
  // Also catches a swept name of another class. create_from_record shares the wire name of create,
  // and the set holds it once.
  EXPECT_EQ(swept_.size(), described_here) << cls_;
}

void sweep_class(const char* cls, std::span<const SweepRow> rows) {
  Sweep s(cls);
  for (const SweepRow& r : rows) r.run(s, r.method, r.wire);
  s.finish();
}

}  // namespace q4::client::testing
