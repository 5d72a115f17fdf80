// DeviceTrace: the device layer's process-wide trace facility, which hands each message to one TraceCallback.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace nq::audio::device {

// Message kinds of the layer; a filter is a mask of them.
enum DeviceTraceLevel : int32_t {
  kTraceNone = 0x0000,
  kTraceStateInfo = 0x0001,
  kTraceWarning = 0x0002,
  kTraceError = 0x0004,
  kTraceCritical = 0x0008,
  kTraceApiCall = 0x0010,
  kTraceModuleCall = 0x0020,
  kTraceMemory = 0x0100,
  kTraceTimer = 0x0200,
  kTraceStream = 0x0400,
  kTraceDebug = 0x0800,
  kTraceInfo = 0x1000,
  kTraceAll = 0xffff,
};

// Receives the layer's messages, on whichever thread the layer traces from.
class TraceCallback {
 public:
  // message is zero-terminated; length counts its characters.
  virtual void Print(int32_t level, const char* message, int32_t length) = 0;

 protected:
  virtual ~TraceCallback() = default;
};

// Static facility. Messages reach the callback only between CreateTrace and the last ReturnTrace, when their
// level passes the filter. Add holds the facility's lock around the call into the callback, so
// SetTraceCallback returns only when no message is inside the previous callback.
class DeviceTrace {
 public:
  static void CreateTrace();
  static void ReturnTrace();
  static void set_level_filter(uint32_t filter);
  static uint32_t level_filter();
  // Null stops the messages. Always 0.
  static int32_t SetTraceCallback(TraceCallback* callback);
  static void Add(DeviceTraceLevel level, const std::string& message);
};

}  // namespace nq::audio::device

// One message of the layer: DEVICE_TRACE(kTraceError, "Unable to open " << name).
#define DEVICE_TRACE(level, stream_expr)                           \
  do {                                                             \
    std::ostringstream device_trace_text_;                         \
    device_trace_text_ << stream_expr;                             \
    ::nq::audio::device::DeviceTrace::Add((level), device_trace_text_.str()); \
  } while (0)
