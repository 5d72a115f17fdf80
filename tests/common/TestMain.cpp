// Test main shared by every suite: a test fails when it leaves tracked blocks behind, and the clock
// and trace facility are returned to their defaults between tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace {

class LeakCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { before_ = MemoryManager::Instance().Count(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const size_t after = MemoryManager::Instance().Count();
    nq::platform::SetClockSource(nullptr);
    TraceResetForTesting();
    if (after != before_)
      leaks.push_back(std::string(info.test_suite_name()) + "." + info.name() + " left " +
                      std::to_string(static_cast<long long>(after) - static_cast<long long>(before_)) +
                      " tracked block(s) allocated");
  }

  std::vector<std::string> leaks;

 private:
  size_t before_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto* check = new LeakCheck;
  ::testing::UnitTest::GetInstance()->listeners().Append(check);
  int result = RUN_ALL_TESTS();
  for (const std::string& leak : check->leaks) std::fprintf(stderr, "LEAK: %s\n", leak.c_str());
  if (!check->leaks.empty()) result = 1;
  return result;
}
