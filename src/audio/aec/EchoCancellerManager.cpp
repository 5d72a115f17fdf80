// EchoCancellerManager: makes and ends the process's single echo canceller; reads "NQAECLOG".
#include "audio/aec/EchoCancellerManager.h"

#include <memory>
#include <sstream>

#include "platform/Process.h"
#include "runtime/Trace.h"

namespace {

const char kDebugVariable[] = "NQAECLOG";

// The current canceller. No lock: its only user, the engine controller, holds its device lock.
std::unique_ptr<WebRtcEchoCanceller> instance;

}  // namespace

int EchoCancellerDebugMode(const std::optional<std::string>& value) {
  if (!value) {
    TRACE_LOG(TRACE_DEBUG1, "Unable to find " << kDebugVariable << ", debug_mode = " << 0);
    return 0;
  }
  std::istringstream in(*value);
  int mode = 0;
  if (!(in >> mode)) {
    // The value itself is not traced: it is whatever the environment holds.
    TRACE_LOG(TRACE_DEBUG1, "Unable to parse " << kDebugVariable << ", debug_mode = " << 0);
    return 0;
  }
  TRACE_LOG(TRACE_DEBUG1, "debug_mode = " << mode);
  return mode;
}

WebRtcEchoCanceller* GetEchoCancellerInstance(const nq::audio::AudioFormat& outputFormat,
                                              const nq::audio::AudioFormat& inputFormat, bool enable) {
  TRACE_LOG(TRACE_DEBUG3, "GetEchoCancellerInstance(" << outputFormat.Name() << ", " << inputFormat.Name() << ", "
                                                      << (enable ? "true" : "false") << ")");
  ReleaseEchoCancellerInstance();
  if (!enable) return nullptr;
  const int debugMode = EchoCancellerDebugMode(nq::platform::GetEnvironmentVariable(kDebugVariable));
  instance = std::make_unique<WebRtcEchoCanceller>(outputFormat, inputFormat, debugMode);
  if (instance->IsInvalid()) {
    TRACE_LOG(TRACE_WARNING, "Unable to initialize echo canceller");
    instance.reset();
  } else {
    TRACE_LOG(TRACE_DEBUG1, "Opened echo canceller: ec" << instance->Description());
  }
  return instance.get();
}

void ReleaseEchoCancellerInstance() { instance.reset(); }
