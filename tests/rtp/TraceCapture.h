// Test helper: collects the trace lines written while it lives.
#pragma once

#include <sstream>
#include <string>

#include "runtime/Trace.h"

// Starts from a fresh trace state (no folded repeats) and captures every level up to maxLevel.
class TraceCapture {
 public:
  explicit TraceCapture(int maxLevel = TRACE_DEBUG3) {
    TraceResetForTesting();
    TraceSetVerboseLevel(maxLevel);
    TraceSetVerboseStream(&text_);
  }
  ~TraceCapture() { TraceSetVerboseStream(nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  bool Has(const std::string& part) const { return text_.str().find(part) != std::string::npos; }
  std::string Text() const { return text_.str(); }

 private:
  std::ostringstream text_;
};
