// The edition service: the three methods of the Editions interface over an
// edition record.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "brel-idl/lib/debug.h"
#include "q4d/lib/edition.h"
#include "q4d/lib/experimental_features.h"
#include "q4d/lib/q4globs.h"
#include "q4d/q4/q4_interface.h"

namespace q4::realq4 {

using q4_interface::string_pair_lst;

// True when a flag pair's key is a key of the map.
bool is_feature(const features::restriction_map& features, const std::pair<std::string, std::string>& flag);
bool is_additional(const features::restriction_map& additional, const std::pair<std::string, std::string>& flag);

// The map pair with the first flag pair of its key merged in: "true" when
// either value reads true. Values are read strictly; anything but "true" or
// "false" throws Invalid_argument("bool_of_string").
std::pair<std::string, std::string> apply_feature_list_to_feature(const std::pair<std::string, std::string>& pair,
                                                                  const features::restriction_map& flagpairs);

struct FeatureLists {
  features::restriction_map features;
  features::restriction_map additional;
  features::restriction_map remaining;  // flag pairs whose key is in neither map
};
FeatureLists get_feature_lists(features::restriction_map features, features::restriction_map additional,
                               const features::restriction_map& flagpairs);

// The service over the edition record of an edition type E. Each method runs
// with the request's debug text as the thread's task; failures are logged
// there and raised (the interface's matcher answers them).
template <class E>
class Make {
 public:
  explicit Make(edition::Record<E> e) : e_(std::move(e)), logger_(debug::Make("q4api")) {
    lists_.reserve(e_.all_editions.size());
    for (const E& ed : e_.all_editions) {
      lists_.push_back({features::to_assoc_list(e_.to_features(ed)),
                        additional_features::to_assoc_list(e_.to_additional_features(ed))});
    }
  }

  q4_interface::edition_info apply_edition(const std::string& dbg, const std::string& name,
                                           const string_pair_lst& params) const {
    return debug::with_thread_associated(dbg, [&] {
      const E current = current_edition(params);
      const std::size_t index = parse_requested(name);
      const E& requested = e_.all_editions[index];
      if (!e_.equal(current, requested)) {
        logger_.info("Changing from '%s' to '%s' edition...", e_.to_string(current).c_str(),
                     e_.to_string(requested).c_str());
      }
      auto flags = experimental_features::load_all_flags();
      auto merged = get_feature_lists(lists_[index].features, lists_[index].additional,
                                      experimental_features::to_assoc_list(flags));
      q4_interface::edition_info info;
      info.edition_name = e_.to_string(requested);
      info.sarn_params = std::move(merged.features);
      info.additional_params = std::move(merged.additional);
      info.additional_params.insert(info.additional_params.end(), std::make_move_iterator(merged.remaining.begin()),
                                    std::make_move_iterator(merged.remaining.end()));
      info.experimental_features = std::move(flags);
      return info;
    });
  }

  q4_interface::edition_list get_editions(const std::string& dbg) const {
    return debug::with_thread_associated(dbg, [&] {
      q4_interface::edition_list out;
      for (const E& ed : e_.all_editions) {
        out.push_back({e_.to_string(ed), e_.to_marketing_name(ed), e_.to_short_string(ed), e_.to_int(ed)});
      }
      return out;
    });
  }

  std::string get_version(const std::string& dbg) const {
    return debug::with_thread_associated(dbg, [&] { return q4globs::version(); });
  }

 private:
  E current_edition(const string_pair_lst& params) const {
    for (const auto& [k, v] : params) {
      if (k != "current_edition") continue;
      try {
        return e_.of_string(v);
      } catch (const edition::Undefined_edition&) {
        return e_.default_edition;
      }
    }
    return e_.default_edition;
  }

  // The index of the named edition in all_editions.
  std::size_t parse_requested(const std::string& name) const {
    E parsed;
    try {
      parsed = e_.of_string(name);
    } catch (const edition::Undefined_edition& u) {
      throw q4_interface::Q4_error(q4_interface::Invalid_edition{u.name()});
    }
    const auto it = std::find(e_.all_editions.begin(), e_.all_editions.end(), parsed);
    if (it == e_.all_editions.end()) throw q4_interface::Q4_error(q4_interface::Invalid_edition{name});
    return static_cast<std::size_t>(it - e_.all_editions.begin());
  }

  // The feature lists of an edition, which depend on the edition alone.
  struct Lists {
    features::restriction_map features;
    features::restriction_map additional;
  };
  edition::Record<E> e_;
  debug::Logger logger_;
  std::vector<Lists> lists_;  // one per edition of all_editions, in its order
};

}  // namespace q4::realq4
