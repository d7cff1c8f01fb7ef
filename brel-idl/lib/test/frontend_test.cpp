#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "brel-idl/lib/debug.h"
#include "brel-idl/lib/test/capture.h"

namespace q4::debug::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(Logging, FrontEndReportsOfWarningAndAboveAreRouted) {
  auto before = spdlog::get("lib") ? spdlog::get("lib") : spdlog::create<spdlog::sinks::null_sink_mt>("lib");
  before->set_level(spdlog::level::trace);
  init_logs();
  before->info("dropped {}", 1);
  before->debug("dropped");
  before->warn("w {}", 2);
  before->error("e");
  before->critical("c");
  spdlog::warn("from the default logger");
  auto later = spdlog::default_logger()->clone("later");
  later->warn("cloned");
  later->info("dropped");
  EXPECT_EQ(take(), (std::vector<written>{
                        {facility::daemon, level::warning, head("warn", "lib") + "w 2"},
                        {facility::daemon, level::error, head("error", "lib") + "e"},
                        {facility::daemon, level::error, head("error", "lib") + "c"},
                        {facility::daemon, level::warning, head("warn", "") + "from the default logger"},
                        {facility::daemon, level::warning, head("warn", "later") + "cloned"},
                    }));
  disable("lib", level::warning);
  before->warn("silenced by the disabled table");
  set_level(level::critical);
  before->error("silenced by the threshold");
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace q4::debug::testing
