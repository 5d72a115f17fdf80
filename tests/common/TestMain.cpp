// Test main shared by every suite: a test fails when it leaves tracked blocks behind, and the clock
// and trace facility are returned to their defaults between tests. Every run works in a temporary folder
// of its own (testing::TempDir()), removed at its end, so that runs side by side never share a file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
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

// Makes a fresh folder inside the system's (or the caller's) temporary folder and points testing::TempDir()
// at it; empty when none can be made (the tests then use the plain temporary folder).
std::string MakeRunFolder() {
  const char* outer = std::getenv("TEST_TMPDIR");
  if (outer == nullptr || *outer == '\0') outer = std::getenv("TMPDIR");
  std::string pattern = std::string(outer != nullptr && *outer != '\0' ? outer : "/tmp") + "/nqtest_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  setenv("TEST_TMPDIR", pattern.c_str(), 1);
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string runFolder = MakeRunFolder();
  ::testing::InitGoogleTest(&argc, argv);
  auto* check = new LeakCheck;
  ::testing::UnitTest::GetInstance()->listeners().Append(check);
  int result = RUN_ALL_TESTS();
  for (const std::string& leak : check->leaks) std::fprintf(stderr, "LEAK: %s\n", leak.c_str());
  if (!check->leaks.empty()) result = 1;
  if (!runFolder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runFolder, ignored);
  }
  return result;
}
