// Media-file fixtures for the audio tests, made at test time by the ffmpeg command-line tool.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PktTestFiles.h"

namespace mediatest {

inline bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Runs "ffmpeg -hide_banner -loglevel error -y <args> '<path>'"; true when it succeeded.
inline bool MakeMediaFile(const std::string& args, const std::string& path) {
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y " + args + " '" + path + "' </dev/null >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The standard output of a shell command (for ffprobe and sox).
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[256];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

}  // namespace mediatest
