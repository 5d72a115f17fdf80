// nqhost: a command-line host of the audio engine. It loads libnqaudio through its public header only, joins a
// call, shows what the engine reports and leaves the call cleanly on Ctrl-C or at the end of --duration.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ControlDocuments.h"
#include "EventModel.h"
#include "Preflight.h"
#include "nqaudio.h"
#include "platform/Files.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitConnectFailed = 1;
constexpr int kExitDisconnected = 1;  // the engine ended the call on its own
constexpr int kExitUsage = 2;
constexpr const char* kCredentialVariable = "NQHOST_CREDENTIAL";

// Events arrive on the engine's notification thread; the main thread prints them.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<std::string, std::string>> events;
};
EventQueue g_events;
std::atomic<bool> g_stop{false};
std::atomic<int> g_interrupts{0};
std::atomic<bool> g_statusOnTerminal{false};  // a status line is drawn on the terminal and not cleared yet

void OnStatus(const char* name, const char* xml) {
  {
    std::lock_guard<std::mutex> lock(g_events.mutex);
    g_events.events.emplace_back(name ? name : "", xml ? xml : "");
  }
  g_events.ready.notify_one();
}

void WriteText(int fd, const char* text) {
  for (size_t left = std::strlen(text); left > 0;) {
    const ssize_t written = write(fd, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

// The first Ctrl-C leaves the call, which waits for the bridge's answer to connecting or to TEARDOWN (at most
// the bridge's time-out); a second one quits at once. Only async-signal-safe calls here.
void OnSignal(int) {
  g_stop.store(true);
  if (g_statusOnTerminal.load()) WriteText(STDOUT_FILENO, "\r\033[K");
  if (g_interrupts.fetch_add(1) == 0) {
    WriteText(STDERR_FILENO, "nqhost: leaving as soon as the bridge answers (Ctrl-C again to quit now)\n");
    return;
  }
  WriteText(STDERR_FILENO, "nqhost: quit without waiting for the bridge\n");
  _exit(1);
}

// Columns of the terminal on standard output; 80 when it does not say.
size_t TerminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string LastError() {
  std::vector<char> buffer(4445, '\0');
  AudioGetLastError(buffer.data(), static_cast<uint32_t>(buffer.size() - 1));
  return buffer.data();
}

std::string RootDocument() {
  for (uint32_t size = 64 * 1024; size <= 16u * 1024 * 1024; size *= 4) {
    std::vector<char> buffer(size + 1, '\0');
    if (AudioGetRoot(buffer.data(), size)) return buffer.data();
  }
  return {};
}

// Reads a whole file; a FIFO or device put under the name after the checks is refused, never waited on.
bool ReadFile(const std::string& path, std::string& text) {
  std::FILE* file = nq::platform::OpenRegularFile(path, "rb");
  if (file == nullptr) return false;
  text.clear();
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  return read;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void PrintDevices(const std::vector<nqhost::DeviceEntry>& devices) {
  size_t nameWidth = 4;
  for (const auto& device : devices) nameWidth = std::max(nameWidth, device.name.size());
  std::cout << std::left << std::setw(7) << "side" << std::setw(static_cast<int>(nameWidth) + 2) << "name"
            << std::setw(40) << "guid" << std::setw(7) << "in use" << "preferred\n";
  for (const auto& device : devices) {
    std::cout << std::left << std::setw(7) << (device.input ? "input" : "output")
              << std::setw(static_cast<int>(nameWidth) + 2) << device.name << std::setw(40) << device.guid
              << std::setw(7) << (device.inUse ? "yes" : "no") << (device.preferred ? "yes" : "no") << "\n";
  }
}

struct Options {
  std::string url;
  std::string site = "nqhost";
  std::string email;
  std::string protocol = "auto";
  std::string proxy;
  std::string encryption = "NONE";
  std::string credentialFile;
  int dscp = 0;
  bool singlePort = false;
  bool listDevices = false;
  std::string input;
  std::string output;
  nqhost::CallSettings call;
  bool noSend = false;
  bool noReceive = false;
  std::string tones;
  std::string aec;
  std::string recordFolder;
  std::string recordComposite;
  bool convert = false;
  std::string play;
  std::vector<std::string> controls;
  double durationSeconds = 0;
  bool json = false;
  std::string summaryFile;
  int traceLevel = -1;
};

class Host {
 public:
  explicit Host(const Options& options) : options_(options), start_(std::chrono::steady_clock::now()) {
    statusLine_ = !options.json && isatty(STDOUT_FILENO);
  }

  void Print(const std::string& line) {
    ClearStatus();
    std::cout << line << std::endl;
  }

  void Warn(const std::string& line) {
    ClearStatus();
    std::cerr << "nqhost: " << line << std::endl;
  }

  // Sends one control document; a refused document is reported and the call goes on.
  bool Control(const std::string& document, const std::string& what) {
    if (AudioSetRoot(document.c_str())) return true;
    // A refusal not made by a step (no connection, the 15 s run out) may leave an empty or "OK" text.
    const std::string reason = LastError();
    Warn(what + " refused" + (reason.empty() || reason == "OK" ? std::string() : ": " + reason));
    return false;
  }

  // Prints the queued events until the deadline or a signal; what is queued is always printed first.
  // The engine builds its audio path (and the codecs that recording and playback into the call need) on its
  // own thread after the devices are selected; its meters show when that has happened.
  void WaitForAudioPath(std::chrono::steady_clock::time_point end) {
    while (!g_stop.load() && !state_.disconnected && !(state_.inputMeterSeen && state_.outputMeterSeen) &&
           std::chrono::steady_clock::now() < end) {
      PumpEvents(std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
  }

  void PumpEvents(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(g_events.mutex);
    for (;;) {
      while (!g_events.events.empty()) {
        auto [name, xml] = std::move(g_events.events.front());
        g_events.events.pop_front();
        lock.unlock();
        HandleEvent(name, xml);
        lock.lock();
      }
      if (g_stop.load() || state_.disconnected || std::chrono::steady_clock::now() >= until) break;
      g_events.ready.wait_for(lock, std::chrono::milliseconds(200));
      lock.unlock();
      DrawStatus();
      lock.lock();
    }
  }

  // Takes the status line off the terminal, so that what follows starts on a clean line.
  void ClearStatus() {
    if (statusShown_) std::cout << "\r\033[K" << std::flush;
    statusShown_ = false;
    g_statusOnTerminal.store(false);
  }

  const nqhost::CallState& State() const { return state_; }
  double Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  void HandleEvent(const std::string& name, const std::string& xml) {
    const std::optional<nqhost::XmlElement> root = nqhost::ParseXml(xml);
    if (!root) {
      Warn("unreadable event " + name);
      return;
    }
    const std::string line = state_.Apply(name, *root, Elapsed());
    if (options_.json) {
      nlohmann::json object = nqhost::EventToJson(name, *root);
      object["t"] = std::round(Elapsed() * 1000) / 1000;
      std::cout << object.dump() << std::endl;
      return;
    }
    if (!line.empty()) {
      std::ostringstream stamped;
      stamped << "[" << std::fixed << std::setprecision(1) << std::setw(6) << Elapsed() << "s] " << line;
      Print(stamped.str());
    }
  }

  void DrawStatus() {
    if (!statusLine_) return;
    // One column short of the width: a line that fills the last column wraps on some terminals.
    std::cout << "\r\033[K" << state_.StatusLine(TerminalColumns() - 1) << std::flush;
    statusShown_ = true;
    g_statusOnTerminal.store(true);
  }

  const Options& options_;
  std::chrono::steady_clock::time_point start_;
  nqhost::CallState state_;
  bool statusLine_ = false;
  bool statusShown_ = false;
};

std::optional<bool> Switch(const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// The devices as a local engine (no bridge) lists them; nothing when the engine does not start (the library's
// last error tells why).
std::optional<std::vector<nqhost::DeviceEntry>> LocalDevices() {
  if (!AudioConnect("", "auto", "", "nqhost", "", "", "NONE", 0, false)) return std::nullopt;
  std::vector<nqhost::DeviceEntry> devices = nqhost::DevicesFromRoot(RootDocument());
  AudioDisconnect();
  return devices;
}

int RunListDevices() {
  const auto devices = LocalDevices();
  if (!devices) {
    std::cerr << "nqhost: the engine did not start: " << LastError() << std::endl;
    return kExitConnectFailed;
  }
  PrintDevices(*devices);
  return kExitOk;
}

// Everything of the command line that cannot work, found before connecting: the first problem, or nothing.
std::optional<std::string> Preflight(const Options& options) {
  std::optional<std::string> problem = nqhost::UrlProblem(options.url);
  if (!problem) problem = nqhost::ProfileProblem("--profile", options.call.sendProfile);
  if (!problem && !options.call.receiveProfile.empty()) {
    problem = nqhost::ProfileProblem("--receive-profile", options.call.receiveProfile);
  }
  if (!problem && !options.play.empty()) problem = nqhost::ReadableFileProblem("--play", options.play);
  if (!problem && !options.credentialFile.empty()) {
    problem = nqhost::ReadableFileProblem("--credential-file", options.credentialFile);
  }
  for (const std::string& control : options.controls) {
    if (!problem) problem = nqhost::ReadableFileProblem("--control", control);
  }
  if (!problem && !options.call.recordWav.empty()) {
    problem = nqhost::FolderProblem("--record-wav", options.call.recordWav, false);
  }
  if (!problem && !options.recordFolder.empty()) {
    problem = nqhost::FolderProblem("--record-folder", options.recordFolder, true);
  }
  if (!problem && !options.recordComposite.empty()) {
    problem = nqhost::FolderProblem("--record-composite", options.recordComposite, false);
  }
  if (!problem && !(options.durationSeconds >= 0 && std::isfinite(options.durationSeconds))) {
    problem = "--duration must be 0 (until Ctrl-C) or more seconds";
  }
  if (problem || (options.input.empty() && options.output.empty())) return problem;
  const auto devices = LocalDevices();
  if (!devices) return "the devices could not be listed: the engine did not start: " + LastError();
  if (!options.input.empty()) problem = nqhost::DeviceProblem("--input", options.input, true, *devices);
  if (!problem && !options.output.empty()) {
    problem = nqhost::DeviceProblem("--output", options.output, false, *devices);
  }
  return problem;
}

// The upstream loss is the bridge's figures about our stream, as the events showed them. The byte counts are
// the session's latest report's, with when it came: a call shorter than the report interval has none.
void PrintSummary(const Host& host, bool json, const std::string& summaryFile) {
  const nqhost::CallState& state = host.State();
  const double seconds = host.Elapsed();
  const int upstreamLoss = state.UpstreamLoss(seconds);
  const bool counted = state.bytesCountedSeconds >= 0;
  if (json || !summaryFile.empty()) {
    nlohmann::json summary = {{"event", "summary"},
                              {"seconds", seconds},
                              {"sent_kb", counted ? nlohmann::json(state.sentKb) : nlohmann::json()},
                              {"received_kb", counted ? nlohmann::json(state.receivedKb) : nlohmann::json()},
                              {"bytes_counted_at", counted ? nlohmann::json(state.bytesCountedSeconds) : nlohmann::json()},
                              {"conditions_reports", state.conditionsReports},
                              {"streams_added", state.streamsAdded},
                              {"input_meter_peak", state.inputMeterPeak},
                              {"output_meter_peak", state.outputMeterPeak},
                              {"upstream_loss", upstreamLoss},
                              {"downstream_loss", state.downstream.loss},
                              {"downstream_jitter", state.downstream.jitter},
                              {"protocol", state.protocol},
                              {"bars", state.bars}};
    if (!summaryFile.empty()) std::ofstream(summaryFile) << summary.dump() << std::endl;
    if (json) {
      std::cout << summary.dump() << std::endl;
      return;
    }
  }
  auto figure = [](int value, const char* unit) { return value < 0 ? std::string("-") : std::to_string(value) + unit; };
  std::ostringstream bytes;
  if (counted) {
    bytes << "sent " << state.sentKb << " kB, received " << state.receivedKb << " kB by " << std::fixed
          << std::setprecision(1) << state.bytesCountedSeconds << " s";
  } else {
    bytes << "sent -, received - (no byte count reported yet)";
  }
  std::cout << "call ended after " << std::fixed << std::setprecision(1) << seconds << " s: " << bytes.str()
            << " over " << (state.protocol.empty() ? "-" : state.protocol) << "; loss up " << figure(upstreamLoss, "%")
            << " down " << figure(state.downstream.loss, "%") << ", jitter down "
            << figure(state.downstream.jitter, " ms") << "; peak levels mic " << state.inputMeterPeak << " speaker "
            << state.outputMeterPeak << "; " << state.streamsAdded << " stream(s) seen" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"nqhost: joins an audio call through libnqaudio.\n"
               "The meeting credential is read from --credential-file or the environment variable " +
               std::string(kCredentialVariable) + ", never from the command line."};
  app.add_option("url", options.url,
                 "bridge URL (rtsp://host:port/...), a UDP media endpoint host:port, or empty for local audio");
  app.add_option("--site", options.site, "site name sent to the bridge")->capture_default_str();
  app.add_option("--email", options.email, "e-mail address sent to the bridge");
  app.add_option("--protocol", options.protocol, "RTP transport")
      ->check(CLI::IsMember({"auto", "udp", "tcp"}))
      ->capture_default_str();
  app.add_option("--proxy", options.proxy, "proxy host:port for the signalling connection");
  app.add_option("--encryption", options.encryption, "packet encryption: NONE, AES128, AES256 or DES")
      ->check(CLI::IsMember({"NONE", "None", "AES128", "AES256", "DES"}))
      ->capture_default_str();
  app.add_option("--credential-file", options.credentialFile, "file holding the meeting credential")
      ->check(CLI::ExistingFile);
  app.add_option("--dscp", options.dscp, "DSCP value of the media packets")->check(CLI::Range(0, 63));
  app.add_flag("--single-port", options.singlePort, "ask the bridge for one UDP port for data and control");
  app.add_flag("--list-devices", options.listDevices, "print the input and output devices and exit");
  app.add_option("--input", options.input, "input device by name or GUID (default: the preferred one)");
  app.add_option("--output", options.output, "output device by name or GUID (default: the preferred one)");
  std::string profiles;
  for (const std::string& name : nqhost::ProfileNames()) profiles += (profiles.empty() ? "" : ", ") + name;
  app.add_option("--profile", options.call.sendProfile, "send encoding: " + profiles)->capture_default_str();
  app.add_option("--receive-profile", options.call.receiveProfile,
                 "encoding asked of the bridge's stream (one of the --profile names)");
  app.add_flag("--no-send", options.noSend, "do not send audio");
  app.add_flag("--no-receive", options.noReceive, "do not receive audio");
  app.add_option("--tones", options.tones, "join and leave tones")->check(CLI::IsMember({"on", "off"}));
  app.add_option("--aec", options.aec, "echo cancellation")->check(CLI::IsMember({"on", "off"}));
  app.add_option("--input-volume", options.call.inputVolume, "microphone volume in percent")
      ->check(CLI::Range(0, 100));
  app.add_option("--output-volume", options.call.outputVolume, "speaker volume in percent")
      ->check(CLI::Range(0, 100));
  app.add_option("--record-wav", options.call.recordWav,
                 "record the microphone to this WAV file; it records only while no send codec runs, so during a "
                 "call it records little or nothing (--record-folder or --record-composite record a call)");
  app.add_option("--record-folder", options.recordFolder, "record both directions as packet files in a folder");
  app.add_option("--record-composite", options.recordComposite,
                 "record both directions into one composite packet file (name ending in .nqm)");
  app.add_flag("--convert", options.convert, "convert the packet recording to WAV at the end of the call");
  app.add_option("--play", options.play, "play a WAV, packet or media file into the call");
  app.add_option("--control", options.controls, "a further control document (XML file) to apply after joining");
  app.add_option("--duration", options.durationSeconds,
                 "leave the call this many seconds after it connected (default 0: at Ctrl-C)");
  app.add_flag("--json", options.json, "print every event as one JSON object per line");
  app.add_option("--summary-file", options.summaryFile, "also write the closing summary as JSON to this file");
  app.add_option("--trace-level", options.traceLevel, "engine trace level 0..7")->check(CLI::Range(0, 7));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    std::cerr << "nqhost: " << error.what() << std::endl;
    return kExitUsage;
  }
  if (!options.recordComposite.empty() && options.recordComposite.find(".nqm") == std::string::npos &&
      options.recordComposite.find(".NQM") == std::string::npos) {
    std::cerr << "nqhost: --record-composite needs a file name ending in .nqm" << std::endl;
    return kExitUsage;
  }
  if (!options.recordFolder.empty() && !options.recordComposite.empty()) {
    std::cerr << "nqhost: choose one of --record-folder and --record-composite" << std::endl;
    return kExitUsage;
  }

  if (options.traceLevel >= 0) AudioSetTraceLevel(static_cast<uint32_t>(options.traceLevel));
  if (options.listDevices) return RunListDevices();
  if (const std::optional<std::string> problem = Preflight(options)) {
    std::cerr << "nqhost: " << *problem << std::endl;
    return kExitUsage;
  }
  if (!options.call.recordWav.empty() && !options.url.empty()) {
    std::cerr << "nqhost: note: --record-wav records only while no send codec runs, and a call runs one: it "
                 "records little or nothing (--record-folder or --record-composite record a call)"
              << std::endl;
  }

  std::string credential;
  if (!options.credentialFile.empty()) {
    if (!ReadFile(options.credentialFile, credential)) {
      std::cerr << "nqhost: cannot read " << options.credentialFile << std::endl;
      return kExitUsage;
    }
    credential = Trimmed(credential);
  } else if (const char* fromEnvironment = std::getenv(kCredentialVariable)) {
    credential = fromEnvironment;
  }
  std::vector<std::string> controlTexts;
  for (const std::string& path : options.controls) {
    std::string text;
    if (!ReadFile(path, text)) {
      std::cerr << "nqhost: cannot read control document " << path << std::endl;
      return kExitUsage;
    }
    controlTexts.push_back(text);
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  AudioSetCallback(OnStatus);
  if (!options.json && !options.url.empty()) std::cout << "connecting to " << options.url << " ..." << std::endl;
  const bool connected =
      AudioConnect(options.url.c_str(), options.protocol.c_str(), options.proxy.c_str(), options.site.c_str(),
                   options.email.c_str(), credential.c_str(), options.encryption.c_str(), options.dscp,
                   options.singlePort);
  std::fill(credential.begin(), credential.end(), '\0');
  if (!connected) {
    const std::string reason = LastError();
    if (options.json) {
      std::cout << nlohmann::json({{"event", "connect_failed"}, {"reason", reason}}).dump() << std::endl;
    }
    std::cerr << "nqhost: connection failed: " << reason << std::endl;
    return kExitConnectFailed;
  }

  Host host(options);
  if (!options.json) host.Print("connected to " + (options.url.empty() ? std::string("local audio") : options.url));
  // --duration counts from here: the waits for the audio path below are part of the call.
  // Beyond a year a call might as well last until Ctrl-C (and the time point stays representable).
  constexpr double kLongestSeconds = 365.0 * 24 * 3600;
  const auto end = options.durationSeconds > 0 && options.durationSeconds < kLongestSeconds
                       ? std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(static_cast<int64_t>(options.durationSeconds * 1000))
                       : std::chrono::steady_clock::time_point::max();

  const std::vector<nqhost::DeviceEntry> devices = nqhost::DevicesFromRoot(RootDocument());
  if (!options.input.empty()) options.call.input = nqhost::ChooseDevice(options.input, true, devices);
  if (!options.output.empty()) options.call.output = nqhost::ChooseDevice(options.output, false, devices);
  options.call.send = !options.noSend;
  options.call.receive = !options.noReceive;
  options.call.tones = Switch(options.tones);
  options.call.aec = Switch(options.aec);
  host.Control(nqhost::CallDocument(options.call), "call settings");

  // Recording, playback and control documents (which may start either) need the audio path.
  if (!options.recordFolder.empty() || !options.recordComposite.empty() || !options.play.empty() ||
      !controlTexts.empty()) {
    host.WaitForAudioPath(std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(3000)));
    // The codecs open on the engine's next 20 ms tick after the path is rebuilt.
    host.PumpEvents(std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
  const std::string recording = !options.recordFolder.empty() ? options.recordFolder : options.recordComposite;
  // A composite recording reaches the host through its write callback, with the stream handle the host named
  // in the command: here fwrite into a file of our own.
  FILE* compositeFile = nullptr;
  if (!options.recordComposite.empty()) {
    // Created or emptied without ever waiting in the open: a FIFO or device put under the name after the
    // checks is refused.
    compositeFile = nq::platform::OpenRegularFile(options.recordComposite, "wb");
    if (!compositeFile) {
      host.Warn("cannot create " + options.recordComposite);
    } else {
      AudioSetWriteCallback(&std::fwrite);
      std::ostringstream handle;
      handle << std::hex << reinterpret_cast<uintptr_t>(compositeFile);
      host.Control(nqhost::CommandDocument("record_start", recording, {}, handle.str()), "recording");
    }
  } else if (!recording.empty()) {
    host.Control(nqhost::CommandDocument("record_start", recording), "recording");
  }
  if (!options.play.empty()) host.Control(nqhost::CommandDocument("playback_start", options.play), "playback");
  for (size_t i = 0; i < controlTexts.size(); ++i) host.Control(controlTexts[i], "control document " + options.controls[i]);

  host.PumpEvents(end);

  if (!recording.empty()) {
    const bool stopped = host.Control(nqhost::CommandDocument("record_stop"), "stopping the recording");
    if (compositeFile) {
      // Once "record_stop" has been applied, or else once the write callback is taken away, the engine calls
      // the old callback no more: only then may the file be closed.
      AudioSetWriteCallback(nullptr);
      if (std::fclose(compositeFile) != 0 || !stopped) host.Warn(options.recordComposite + " may be incomplete");
    }
    if (options.convert) {
      // A composite file converts to "<name>.wav", a folder to "<folder>/audioCodec.wav".
      const std::string wav = recording + (compositeFile ? ".wav" : "/audioCodec.wav");
      std::remove(wav.c_str());
      // A refused conversion has printed its reason; an accepted one must have left its file.
      if (host.Control(nqhost::CommandDocument("record_convert", recording), "converting the recording")) {
        if (std::FILE* converted = std::fopen(wav.c_str(), "rb")) {
          std::fclose(converted);
          if (!options.json) host.Print("recording converted to " + wav);
        } else {
          host.Warn("the recording was not converted (" + wav + " missing)");
        }
      }
    }
  }
  if (!AudioDisconnect()) host.Warn("disconnect failed: " + LastError());
  // Events queued while leaving (streams removed) still reach the output.
  host.PumpEvents(std::chrono::steady_clock::now());
  host.ClearStatus();
  PrintSummary(host, options.json, options.summaryFile);
  if (host.State().disconnected) {
    std::cerr << "nqhost: disconnected: " << host.State().disconnectReason << std::endl;
    return kExitDisconnected;
  }
  return kExitOk;
}
