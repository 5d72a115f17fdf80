// Declares a fuzz target: a libFuzzer entry point in a fuzzing build, a registered replay function otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Trace.h"

namespace nq::fuzz {

using TargetFunction = void (*)(const uint8_t* data, size_t size);
using SeedFunction = std::vector<std::string> (*)();

struct Target {
  const char* name;
  TargetFunction run;
  SeedFunction seeds;
};

// Every target linked into the replay program, in registration order.
std::vector<Target>& Targets();

struct Registrar {
  Registrar(const char* name, TargetFunction run, SeedFunction seeds) { Targets().push_back({name, run, seeds}); }
};

inline std::string Bytes(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs a target's body for one input. The replay counts tracked blocks around each input, so there the body
// runs on a thread of its own, which takes its dispatcher along when it ends; the fuzzer runs it in place.
inline void RunWithOwnDispatcher(TargetFunction body, const uint8_t* data, size_t size) {
#ifdef NQ_FUZZ_LIBFUZZER
  body(data, size);
#else
  std::thread thread(body, data, size);
  thread.join();
#endif
}

}  // namespace nq::fuzz

// NQ_FUZZ_TARGET(name, seeds) { body using data and size }
// seeds is a function returning a few valid inputs, built with the project's own writers.
#ifdef NQ_FUZZ_LIBFUZZER
#define NQ_FUZZ_TARGET(name, seeds)                                                      \
  static void name##_Run(const uint8_t* data, size_t size);                              \
  [[maybe_unused]] static ::nq::fuzz::SeedFunction name##_seeds = &seeds;                \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {              \
    name##_Run(data, size);                                                              \
    /* An empty trace history after every input: what one input leaves there is not */   \
    /* taken for a leak, and the history never grows across inputs. */                   \
    TraceResetForTesting();                                                              \
    return 0;                                                                            \
  }                                                                                      \
  static void name##_Run(const uint8_t* data, size_t size)
#else
#define NQ_FUZZ_TARGET(name, seeds)                                                      \
  static void name##_Run(const uint8_t* data, size_t size);                              \
  static ::nq::fuzz::Registrar name##_registrar(#name, &name##_Run, &seeds);             \
  static void name##_Run(const uint8_t* data, size_t size)
#endif
