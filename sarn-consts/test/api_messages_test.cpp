// The alert catalogue against the figures it is known by, and the list of
// registered alerts.
#include "sarn-consts/api_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace q4::api_messages {
namespace {

TEST(ApiMessages, Catalogue) {
  const auto all = catalogue();
  ASSERT_EQ(all.size(), 65u);
  EXPECT_EQ(all.front(), (Alert{"HA_STATEFILE_LOST", 2}));
  EXPECT_EQ(all.back(), (Alert{"CLUSTER_HOST_FENCING", 2}));
  std::map<std::int64_t, int> by_priority;
  std::map<std::string_view, int> names;
  for (const auto& a : all) ++by_priority[a.priority], ++names[a.name];
  EXPECT_EQ(by_priority, (std::map<std::int64_t, int>{{1, 2}, {2, 6}, {3, 39}, {4, 3}, {5, 15}}));
  EXPECT_EQ(names.size(), all.size());
  EXPECT_EQ(ALARM, (Alert{"ALARM", 1}));
  EXPECT_EQ(HOST_CLOCK_WENT_BACKWARDS.priority, 1);
  EXPECT_EQ(HOST_CPU_FEATURES_DOWN.priority, 3);
  EXPECT_EQ(POOL_CPU_FEATURES_DOWN.priority, 5);
  EXPECT_EQ(VMPP_ARCHIVE_FAILED_0.name, "VMPP_ARCHIVE_FAILED_0");
}

TEST(ApiMessages, RegisteringPutsAtTheHead) {
  init();
  const auto before = message_list();
  ASSERT_EQ(before.size(), 65u);
  EXPECT_EQ(before.front(), CLUSTER_HOST_FENCING);
  EXPECT_EQ(before.back(), HA_STATEFILE_LOST);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), catalogue().rbegin(), catalogue().rend()));

  // The same name again is a second element; the first stays.
  const Alert again = addMessage(std::string("VM_STARTED"), 5);
  EXPECT_EQ(again, VM_STARTED);
  // A name built in a temporary outlives it.
  const Alert fresh = addMessage(std::string(40, 'Z'), -7);
  const auto after = message_list();
  ASSERT_EQ(after.size(), 67u);
  EXPECT_EQ(after[0], fresh);
  EXPECT_EQ(after[0].name, std::string(40, 'Z'));
  EXPECT_EQ(after[0].priority, -7);
  EXPECT_EQ(after[1], VM_STARTED);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin() + 2));
  EXPECT_EQ(std::count(after.begin(), after.end(), VM_STARTED), 2);
  init();  // does not rebuild the list
  EXPECT_EQ(message_list().size(), 67u);
}

}  // namespace
}  // namespace q4::api_messages
