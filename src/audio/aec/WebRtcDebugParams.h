// WebRtcDebugParams: the echo canceller's per-frame statistics file and the owner-only diagnostics files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Makes the diagnostics folder (the last component only, owner-only) when it is missing. False when it
// neither exists nor can be made.
bool MakeDiagnosticsFolder(const std::string& folder);

// Creates or truncates a diagnostics file for writing: owner read/write only, never through a symbolic
// link, and only a regular file. Null (errno kept) when it cannot be opened. The caller closes it.
FILE* OpenDiagnosticsFile(const std::string& path);

// The per-frame statistics of one echo canceller. With a file name, each processed capture frame becomes
// one comma-separated line written as it comes (no header line); without one nothing is kept.
// No lock: used by the canceller under its owner's lock.
class WebRtcDebugParams {
 public:
  // One of the module's statistics: instant, average, maximum and minimum.
  struct Statistic {
    int32_t instant = -1;
    int32_t average = -1;
    int32_t maximum = -1;
    int32_t minimum = -1;
  };

  // The values recorded for one processed capture frame; -1 where the module gave no value.
  struct Frame {
    int32_t frameCount = 0;
    int32_t renderFrames = 0;   // [samples] far end handed to the module so far
    int32_t captureFrames = 0;  // [samples] near end taken for processing so far
    int32_t echoFrames = 0;
    int32_t voiceFrames = 0;
    int32_t saturatedFrames = 0;
    int32_t analogLevel = 0;
    int32_t delayMs = 0;  // as the caller gave it, negative values included
    int32_t drift = 0;
    int32_t delayMedian = -1;  // [ms]
    int32_t delayStdDev = -1;  // [ms]
    Statistic residualEchoReturnLoss;
    Statistic echoReturnLoss;
    Statistic echoReturnLossEnhancement;
    Statistic nonLinearProcessing;  // A-NLP
  };

  WebRtcDebugParams() = default;
  WebRtcDebugParams(const WebRtcDebugParams&) = delete;
  WebRtcDebugParams& operator=(const WebRtcDebugParams&) = delete;
  virtual ~WebRtcDebugParams();

  // Names the statistics file and opens it (created or truncated). A file that cannot be opened is traced
  // "Unable to open " with its name; the record then keeps the name and writes nothing.
  void SetFileName(const std::string& fileName);
  bool HasFileName() const { return !fileName_.empty(); }
  const std::string& FileName() const { return fileName_; }

  // Appends one line for the frame; nothing without an open file.
  void AddFrame(const Frame& frame);
  // Completes the file and closes it; later frames are not written. The destructor does it too.
  void WriteFile();

  // The line written for a frame, "\n" included.
  static std::string FormatFrame(const Frame& frame);

 private:
  std::string fileName_;  // empty: no statistics file
  FILE* file_ = nullptr;  // owned; open from SetFileName to WriteFile
};
