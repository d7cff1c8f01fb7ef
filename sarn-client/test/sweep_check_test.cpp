// The sweep itself: a method value in the field of another method is caught.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "sarn-client/test/sweep.h"

namespace q4::client::testing {
namespace {

TEST(SweepCheck, MethodInAnotherMethodsFieldFails) {
  static const SweepRow swapped{&Client.VM.hard_shutdown, &sweep_one<decltype(Client.VM.hard_shutdown)>,
                                "VM.clean_shutdown"};
  EXPECT_NONFATAL_FAILURE(
      {
        Sweep s("VM");
        swapped.run(s, swapped.method, swapped.wire);
      },
      "sits in the field of VM.clean_shutdown");
}

}  // namespace
}  // namespace q4::client::testing
