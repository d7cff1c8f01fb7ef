/*
 * Holds the edition table and answers questions about an edition from it. `of_string` turns a name
 * into an enumerator, which in turn indexes the table or selects a feature set. The larger sets
 * extend the smaller ones, nickel from zinc and the full additional set from the base one.
 * `record` bundles the functions for the edition service, and `test_edition` lists self-checks
 * over the sets.
 */
#include "q4d/murane/edition_murane.h"

#include <algorithm>
#include <array>

namespace q4::edition_murane {
namespace {

using F = features::feature;
using A = additional_features::feature;

struct Row {
  t edition;
  const char* name;
  const char* code;
  const char* title;
  std::int64_t order;
};

// Rows stand in the order of the enumerators, since `row` uses the enum value as the index. The
// last column ranks the editions independently of that order: zinc 0, nickel 10, argon 20, up to
// cobalt-per-socket 50.
constexpr std::array<Row, 7> kEditions{{
    {t::Zinc, "zinc", "ZINC", "Murane Halvard", 0},
    {t::Cobalt_per_socket, "cobalt-per-socket", "CBTS", "Murane Halvard Cobalt Edition per-socket", 50},
    {t::Cobalt_per_user, "cobalt-per-user", "CBTU", "Murane Halvard Cobalt Edition per-user/per-CCU", 40},
    {t::Nickel_per_socket, "nickel-per-socket", "NKLS", "Murane Halvard Nickel Edition per-socket", 10},
    {t::Argon, "argon", "AG", "Murane Halvard Argon Edition", 20},
    {t::Argon_plus, "argon-plus", "AGP", "Murane Halvard Argon+ Edition", 30},
    {t::Argon_cloud, "argon-cloud", "AGCL", "Murane Halvard for Murane Cloud", 35},
}};

struct Alias {
  const char* text;
  t edition;
};

// Several names may lead to one edition, but `to_string` gives back only the table's name: "slate"
// parses to Cobalt_per_socket, which prints as "cobalt-per-socket".
constexpr std::array<Alias, 16> kNames{{
    {"zinc", t::Zinc},
    {"", t::Zinc},
    {"zinc/libre", t::Zinc},
    {"KW Express", t::Zinc},
    {"cobalt-per-socket", t::Cobalt_per_socket},
    {"cobalt", t::Cobalt_per_socket},
    {"slate", t::Cobalt_per_socket},
    {"osmium", t::Cobalt_per_socket},
    {"per-socket", t::Cobalt_per_socket},
    {"cobalt-per-user", t::Cobalt_per_user},
    {"nickel-per-socket", t::Nickel_per_socket},
    {"argon", t::Argon},
    {"velmora", t::Argon},
    {"cobalt-qd", t::Argon},
    {"argon-plus", t::Argon_plus},
    {"argon-cloud", t::Argon_cloud},
}};

const Row& row(t e) { return kEditions[static_cast<std::size_t>(e)]; }

template <class T>
void expect_all_in(const std::vector<T>& wanted, const std::vector<T>& set, const char* message) {
  for (const auto& f : wanted) {
    if (std::find(set.begin(), set.end(), f) == set.end()) failwith(message);
  }
}

}  // namespace

std::vector<features::feature> zinc_features() {
  return {F::VLAN, F::QoS, F::Shared_storage, F::Netapp, F::Equalogic, F::Pooling, F::Marathon, F::Email,
          F::Performance, F::Checkpoint, F::CPU_masking, F::Connection, F::No_platform_filter, F::VMPR, F::VMSS,
          F::Orrin, F::VIF_locking, F::Integrated_GPU, F::VSS, F::Traverlin, F::Guest_ip_setting,
          F::Ssl_legacy_switch};
}

// Starts from the zinc set, so a feature added there reaches nickel too. Ten more on top of 22
// make 32.
std::vector<features::feature> nickel_features() {
  auto v = zinc_features();
  for (F f : {F::HA, F::RBAC, F::DMC, F::GPU, F::DR, F::Storage_motion, F::AD, F::Live_set_vcpus, F::RPU,
              F::Pool_size}) {
    v.push_back(f);
  }
  return v;
}

std::vector<additional_features::feature> base_additional_features() {
  return {A::Vswitch_controller, A::Tolvar, A::Quenmar, A::Quarry, A::Quarry_site_recovery, A::Hotfix_apply,
          A::Vitrel, A::Management_on_vlan, A::Ws_proxy};
}

// Six on top of the nine base ones make 15. The additional-features test counts 17 in the whole
// table, so two stay restricted in every edition.
std::vector<additional_features::feature> full_additional_features() {
  auto v = base_additional_features();
  for (A f : {A::Export_resource_data, A::Read_caching, A::Cifs, A::Kpt, A::Vm_memory_introspection,
              A::Batch_hotfix_apply}) {
    v.push_back(f);
  }
  return v;
}

const std::vector<t>& all_editions() {
  static const std::vector<t> all{t::Zinc, t::Cobalt_per_socket, t::Cobalt_per_user, t::Nickel_per_socket,
                                  t::Argon, t::Argon_plus, t::Argon_cloud};
  return all;
}

t default_edition() { return t::Zinc; }

t of_string(const std::string& s) {
  for (const auto& a : kNames) {
    if (s == a.text) return a.edition;
  }
  // The caller decides what an unknown name means: the edition service falls back to the default
  // for the current edition but reports an error for the requested one.
  throw Undefined_edition(s);
}

std::string to_string(t e) { return row(e).name; }
std::string to_short_string(t e) { return row(e).code; }
std::string to_marketing_name(t e) { return row(e).title; }
std::int64_t to_int(t e) { return row(e).order; }

std::vector<features::feature> to_features(t e) {
  switch (e) {
    case t::Zinc: return zinc_features();
    case t::Nickel_per_socket: return nickel_features();
    // Covers the two cobalt and three argon editions. An edition added later would also land here
    // and get every feature unless it is given its own case.
    default: return features::all_features();
  }
}

std::vector<additional_features::feature> to_additional_features(t e) {
  switch (e) {
    case t::Zinc:
    case t::Nickel_per_socket: return base_additional_features();
    default: return full_additional_features();
  }
}

// The order values in the table are distinct, so two different editions do not compare equal.
// Giving two rows the same value would change that.
bool equal(t a, t b) { return to_int(a) == to_int(b); }

t min(const std::vector<t>& editions) {
  // Starts from the edition with the highest order value, 50, so any other edition in the list
  // replaces it. For argon and then nickel-per-socket the best value goes 50, 20, 10. An edition
  // ranked above 50 could never win.
  t best = t::Cobalt_per_socket;
  for (t e : editions) {
    if (to_int(e) < to_int(best)) best = e;
  }
  return best;
}

edition::Record<t> record() {
  // Filled by position, so this order must match the fields of `edition::Record`.
  return {all_editions(), default_edition(), of_string, to_string, to_short_string, to_marketing_name,
          to_features, to_additional_features, to_int, equal, min};
}

const std::vector<Check>& test_edition() {
  static const std::vector<Check> checks{
      {"test_all_zinc_features_in_zinc",
       [] { expect_all_in(zinc_features(), to_features(t::Zinc), "all zinc features in zinc"); }},
      {"test_all_additional_zinc_features_in_zinc",
       [] {
         expect_all_in(base_additional_features(), to_additional_features(t::Zinc),
                       "all additional zinc features in zinc");
       }},
      {"test_all_additional_features_in_paid",
       [] {
         // The other cobalt edition and the three argon ones take the same branch in
         // `to_additional_features`, so checking one edition covers all five.
         const auto paid = to_additional_features(t::Cobalt_per_socket);
         expect_all_in(full_additional_features(), paid, "all features in paid");
         expect_all_in(base_additional_features(), paid, "all features in paid");
         expect_all_in({A::Hotfix_apply}, paid, "Hotfix_apply in paid");
       }},
  };
  return checks;
}

}  // namespace q4::edition_murane
