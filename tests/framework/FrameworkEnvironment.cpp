// The framework suite's environment: the main thread's dispatcher exists before the first test, so
// the per-test leak check does not count it against the first test that issues a request.
#include <gtest/gtest.h>

#include "runtime/Dispatch.h"

namespace {

class MainThreadDispatch : public ::testing::Environment {
 public:
  void SetUp() override { Dispatch::Instance(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new MainThreadDispatch);

}  // namespace
