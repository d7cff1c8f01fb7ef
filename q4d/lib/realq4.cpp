/*
 * Merges feature flag pairs into an edition's two restriction lists. A value of "true" means
 * restricted and values are joined with OR, so a flag can add a restriction but not lift one.
 * `get_feature_lists` updates both lists and returns separately the flag pairs that neither list
 * knows.
 */
#include "q4d/lib/realq4.h"

namespace q4::realq4 {
namespace {

bool has_key(const features::restriction_map& map, const std::string& key) {
  return std::any_of(map.begin(), map.end(), [&](const auto& p) { return p.first == key; });
}

bool bool_of_string(const std::string& s) {
  if (s == "true") return true;
  if (s == "false") return false;
  throw Invalid_argument("bool_of_string");
}

}  // namespace

bool is_feature(const features::restriction_map& features, const std::pair<std::string, std::string>& flag) {
  return has_key(features, flag.first);
}

bool is_additional(const features::restriction_map& additional, const std::pair<std::string, std::string>& flag) {
  return has_key(additional, flag.first);
}

std::pair<std::string, std::string> apply_feature_list_to_feature(const std::pair<std::string, std::string>& pair,
                                                                  const features::restriction_map& flagpairs) {
  for (const auto& [k, w] : flagpairs) {
    if (k != pair.first) continue;
    // A pair that already reads "true" settles the result without `w` being parsed, so a malformed
    // `w` throws only beside "false".
    const bool on = bool_of_string(pair.second) || bool_of_string(w);
    return {pair.first, on ? "true" : "false"};
  }
  return pair;
}

FeatureLists get_feature_lists(features::restriction_map features, features::restriction_map additional,
                               const features::restriction_map& flagpairs) {
  FeatureLists out;
  // Has to run before the maps are moved into `out`, since it looks up their keys.
  for (const auto& f : flagpairs) {
    if (!is_feature(features, f) && !is_additional(additional, f)) out.remaining.push_back(f);
  }
  // Only the first flag pair of a key counts: "false" in the map and "true" in the flag give
  // "true". A key with no flag pair keeps its value unparsed.
  const auto merge = [&flagpairs](std::pair<std::string, std::string>& pair) {
    for (const auto& [k, w] : flagpairs) {
      if (k != pair.first) continue;
      pair.second = bool_of_string(pair.second) || bool_of_string(w) ? "true" : "false";
      return;
    }
  };
  for (auto& p : features) merge(p);
  for (auto& p : additional) merge(p);
  out.features = std::move(features);
  out.additional = std::move(additional);
  return out;
}

}  // namespace q4::realq4
