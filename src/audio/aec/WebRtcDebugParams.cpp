// The echo canceller's statistics file, written line by line, and the owner-only diagnostics file opening.
#include "audio/aec/WebRtcDebugParams.h"

#include "platform/Files.h"
#include "runtime/Trace.h"

// Trailing slashes are dropped but a lone "/" is kept, so "logs//" becomes "logs" and "/" stays
// "/"; an empty name fails without touching the file system.
bool MakeDiagnosticsFolder(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  // The folder may hold recorded conversation audio: nobody else may read it.
  return nq::platform::MakePrivateFolder(path);
}

FILE* OpenDiagnosticsFile(const std::string& path) { return nq::platform::OpenOwnerOnlyRegularFile(path); }

WebRtcDebugParams::~WebRtcDebugParams() { WriteFile(); }

// Closing the old file first means a second call never leaves a handle open; an empty name leaves
// file_ null, so AddFrame then writes nothing.
void WebRtcDebugParams::SetFileName(const std::string& fileName) {
  WriteFile();
  fileName_ = fileName;
  if (fileName_.empty()) return;
  file_ = OpenDiagnosticsFile(fileName_);
  if (file_ == nullptr) TRACE_LOG(TRACE_DEBUG2, "Unable to open " << fileName_);
}

void WebRtcDebugParams::AddFrame(const Frame& frame) {
  if (file_ == nullptr) return;
  const std::string line = FormatFrame(frame);
  std::fwrite(line.data(), 1, line.size(), file_);
}

void WebRtcDebugParams::WriteFile() {
  if (file_ == nullptr) return;
  if (std::fclose(file_) != 0) TRACE_LOG(TRACE_DEBUG2, "Unable to complete " << fileName_);
  // Clearing the handle makes a second WriteFile, such as the destructor's after an explicit one,
  // do nothing.
  file_ = nullptr;
}

// With captureFrames wrapped to -2147483643 and renderFrames at 2147483643, the unsigned
// difference is 10, so captureLead is 10.
std::string WebRtcDebugParams::FormatFrame(const Frame& f) {
  // The counters wrap after days of capture; the difference wraps with them instead of overflowing.
  const int32_t captureLead =
      static_cast<int32_t>(static_cast<uint32_t>(f.captureFrames) - static_cast<uint32_t>(f.renderFrames));
  // 28 values of at most 11 characters, each with one separator, need at most 337 bytes with the
  // terminator, so the 512-byte line is never cut and n stays inside it.
  char line[512];
  int n = std::snprintf(line, sizeof(line), "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,", f.frameCount, f.renderFrames,
                        f.captureFrames, captureLead, f.echoFrames, f.voiceFrames, f.saturatedFrames, f.analogLevel,
                        f.delayMs, f.drift, f.delayMedian, f.delayStdDev);
  const Statistic* groups[] = {&f.residualEchoReturnLoss, &f.echoReturnLoss, &f.echoReturnLossEnhancement,
                               &f.nonLinearProcessing};
  for (size_t i = 0; i < 4; ++i) {
    const Statistic& s = *groups[i];
    n += std::snprintf(line + n, sizeof(line) - static_cast<size_t>(n), i < 3 ? "%d,%d,%d,%d," : "%d,%d,%d,%d\n",
                       s.instant, s.average, s.maximum, s.minimum);
  }
  return std::string(line, static_cast<size_t>(n));
}
