// Writes every fuzz target's seed inputs into <dir>/<target>/ for the fuzzer to start from.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "FuzzTarget.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  for (const nq::fuzz::Target& target : nq::fuzz::Targets()) {
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / target.name;
    std::filesystem::create_directories(dir);
    int n = 0;
    for (const std::string& seed : target.seeds()) {
      std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
      out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
    }
    std::printf("%s\n", target.name);
  }
  return 0;
}
