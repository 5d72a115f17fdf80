// DeviceTrace: reference count, level filter and callback of the device layer's trace facility.
#include "audio/device/DeviceTrace.h"

#include <mutex>

namespace nq::audio::device {
namespace {

struct TraceState {
  std::mutex mutex;                   // guards every field, and is held while a message is printed
  int32_t references = 0;
  uint32_t filter = kTraceAll;
  TraceCallback* callback = nullptr;  // not owned; must stay alive until replaced
};

TraceState& State() {
  static TraceState state;
  return state;
}

}  // namespace

void DeviceTrace::CreateTrace() {
  std::lock_guard<std::mutex> guard(State().mutex);
  ++State().references;
}

void DeviceTrace::ReturnTrace() {
  std::lock_guard<std::mutex> guard(State().mutex);
  if (State().references > 0) --State().references;
}

void DeviceTrace::set_level_filter(uint32_t filter) {
  std::lock_guard<std::mutex> guard(State().mutex);
  State().filter = filter;
}

uint32_t DeviceTrace::level_filter() {
  std::lock_guard<std::mutex> guard(State().mutex);
  return State().filter;
}

int32_t DeviceTrace::SetTraceCallback(TraceCallback* callback) {
  std::lock_guard<std::mutex> guard(State().mutex);
  State().callback = callback;
  return 0;
}

void DeviceTrace::Add(DeviceTraceLevel level, const std::string& message) {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.references <= 0 || s.callback == nullptr || (static_cast<uint32_t>(level) & s.filter) == 0) return;
  s.callback->Print(level, message.c_str(), static_cast<int32_t>(message.size()));
}

}  // namespace nq::audio::device
