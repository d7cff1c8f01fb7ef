#include <gtest/gtest.h>

#include "rpc/generators/test/fixtures.h"
