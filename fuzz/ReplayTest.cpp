// Replays every fuzz target's seeds and stored corpus (every input that once crashed stays a regression test).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "FuzzTarget.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void RunOne(const nq::fuzz::Target& target, const std::string& input, const std::string& what) {
  SCOPED_TRACE(std::string(target.name) + ": " + what);
  const size_t before = MemoryManager::Instance().Count();
  target.run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  EXPECT_EQ(MemoryManager::Instance().Count(), before) << "tracked blocks left behind";
  // Keep the trace history from growing across thousands of inputs.
  TraceResetForTesting();
}

TEST(FuzzReplay, SeedsAndCorpora) {
  ASSERT_FALSE(nq::fuzz::Targets().empty());
  for (const nq::fuzz::Target& target : nq::fuzz::Targets()) {
    int n = 0;
    for (const std::string& seed : target.seeds()) RunOne(target, seed, "seed " + std::to_string(n++));
    // Truncations of every seed: the commonest way outside input goes wrong.
    for (const std::string& seed : target.seeds())
      for (size_t cut = 0; cut < seed.size(); cut += 1 + seed.size() / 64) RunOne(target, seed.substr(0, cut), "cut");
    const std::filesystem::path dir = std::filesystem::path(NQ_FUZZ_CORPUS_DIR) / target.name;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.is_regular_file()) RunOne(target, ReadFile(entry.path()), entry.path().filename().string());
  }
}

}  // namespace
