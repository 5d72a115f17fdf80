// Host-interface test helpers: a fake controller that logs every operation, and an xmllint check.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/NQAudioController.h"

namespace hosttest {

// Stands in for the engine controller: records each call as "Name(arg,...)" and answers as configured.
struct FakeController {
  std::vector<std::string> calls;

  // Operations that refuse, by name, with the reason each gives (an empty reason: refused without one).
  std::map<std::string, std::string> refusals;
  std::string refusal;  // the last refusal's reason, until taken

  // Device facts for the root document.
  NQAudioController::DeviceList inputs, outputs;
  std::string inputInUse, outputInUse, inputPreferred, outputPreferred;

  // Figures for the conditions event.
  bool statisticsResult = false;
  NetworkStatistics statistics;
  std::string txEncoding, rxEncoding;
  bool streamsResult = false;
  std::set<uint32_t> streams;
  std::map<uint32_t, StreamInfo> described;  // streams GetStreamInfo knows

  std::string Log() const {
    std::string text;
    for (const std::string& call : calls) text += (text.empty() ? "" : " ") + call;
    return text;
  }

  template <typename... Args>
  void Record(const char* name, const Args&... args) {
    std::ostringstream out;
    out << name << "(";
    int index = 0;
    ((out << (index++ == 0 ? "" : ",") << args), ...);
    out << ")";
    calls.push_back(out.str());
  }

  void InputDevices(NQAudioController::DeviceList& list) { list = inputs; }
  void OutputDevices(NQAudioController::DeviceList& list) { list = outputs; }
  std::string InputDevice() { return inputInUse; }
  std::string OutputDevice() { return outputInUse; }
  std::string PreferredInputDevice() { return inputPreferred; }
  std::string PreferredOutputDevice() { return outputPreferred; }

  // Records the call; false with the configured reason when the operation is told to refuse.
  template <typename... Args>
  bool Answer(const char* name, const Args&... args) {
    Record(name, args...);
    auto it = refusals.find(name);
    if (it == refusals.end()) return true;
    refusal = it->second;
    return false;
  }
  std::string TakeRefusal() {
    std::string reason;
    reason.swap(refusal);
    return reason;
  }

  bool SetPreferredOutputDevice() { return Answer("SetPreferredOutputDevice"); }
  bool SetPreferredInputDevice() { return Answer("SetPreferredInputDevice"); }
  bool SetOutputDevice(std::string name, std::string guid) { return Answer("SetOutputDevice", name, guid); }
  bool SetInputDevice(std::string name, std::string guid) { return Answer("SetInputDevice", name, guid); }
  bool SetOutputVolume(int32_t v) { return Answer("SetOutputVolume", v); }
  bool SetInputVolume(int32_t v) { return Answer("SetInputVolume", v); }
  bool SetRxEncoding(std::string e) { return Answer("SetRxEncoding", e); }
  bool SetTxEncoding(std::string e) { return Answer("SetTxEncoding", e); }
  bool EnableRx(bool on) { return Answer("EnableRx", on); }
  bool EnableTx(bool on) { return Answer("EnableTx", on); }
  bool DisableConfig() { return Answer("DisableConfig"); }
  bool PlayFromQueue(bool loop) { return Answer("PlayFromQueue", loop); }
  bool StartLocalPlayback(std::string location, int32_t offset, bool loop) {
    return Answer("StartLocalPlayback", location, offset, loop);
  }
  bool StopLocalPlayback() { return Answer("StopLocalPlayback"); }
  bool SeekLocalPlayback(int32_t offset) { return Answer("SeekLocalPlayback", offset); }
  bool SetLocalPlaybackVolume(int32_t v) { return Answer("SetLocalPlaybackVolume", v); }
  bool EnableLocalPlayback(bool on) { return Answer("EnableLocalPlayback", on); }
  bool RecordToQueue(int32_t length) { return Answer("RecordToQueue", length); }
  bool StartLocalRecording(std::string location, int32_t length, std::string cfp) {
    return Answer("StartLocalRecording", location, length, cfp);
  }
  bool StopLocalRecording() { return Answer("StopLocalRecording"); }
  bool ConvertLocalRecording(std::string location) { return Answer("ConvertLocalRecording", location); }
  bool SetVolume(uint32_t id, int32_t v) { return Answer("SetVolume", id, v); }
  bool EnableTones(bool on) { return Answer("EnableTones", on); }
  bool EnableAec(bool on) { return Answer("EnableAec", on); }

  bool GetNetworkStatistics(NetworkStatistics& s) {
    if (statisticsResult) s = statistics;
    return statisticsResult;
  }
  std::string TxEncoding() { return txEncoding; }
  std::string RxEncoding() { return rxEncoding; }
  bool GetStreams(std::set<uint32_t>& s) {
    if (streamsResult) s = streams;
    return streamsResult;
  }
  bool GetStreamInfo(uint32_t id, StreamInfo& info) {
    auto it = described.find(id);
    if (it == described.end()) return false;
    info = it->second;
    return true;
  }
};

// True when xmllint (an XML parser we did not write) accepts the text as a well-formed document.
inline bool XmllintAccepts(const std::string& text) {
  char path[] = "/tmp/nqhost_xml_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return false;
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  const int status = std::system((std::string("xmllint --noout ") + path + " 2>/dev/null").c_str());
  std::remove(path);
  return status == 0;
}

// The trace history as the host dumps it through output (TraceOutputHistory of this process or of the
// loaded library); the history is emptied.
inline std::string HistoryThrough(void (*output)(const char*)) {
  char path[] = "/tmp/nqhost_history_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  ::close(fd);
  output(path);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  return text.str();
}

inline bool HaveXmllint() { return std::system("command -v xmllint >/dev/null 2>&1") == 0; }

}  // namespace hosttest
