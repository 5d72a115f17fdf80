// The whole engine as users judge it, in one table: CPU per call-minute against the codec-and-canceller floor,
// the latency the engine adds on each side, the resident set, and the session thread's cost as a meeting
// grows. Each figure is measured in its own process (the bridge too), so no measurement sees another's
// threads or memory; each CPU figure is the median of several runs with its spread.
//
//   bench_call [--seconds S] [--runs N] [--peer-only] [--library L]
//       S: measured window per call, default 15; N: runs, default 3; --peer-only: only the engine beside the
//       GStreamer pipelines doing the same work (gst-launch-1.0 and its plugins: scripts/setup --bench);
//       L: the libnqaudio.so the host loads (default: the one built with this program), to compare builds
//
// The calls run against the test bridge on loopback with the virtual sound devices, Speex 16 kHz mono and the
// echo canceller on. bench_call_host (next to this program) is the host that loads libnqaudio.so.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TaskTimes.h"
#include "TestBridge.h"
#include "audio/aec/WebRtcEchoCanceller.h"
#include "audio/codec/AudioDecoder.h"
#include "audio/codec/RxCodec.h"
#include "audio/codec/TxCodec.h"
#include "audio/device/VirtualAudioBackend.h"
#include "nqaudio.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;
using Steady = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Marks on the wire: while a latency run records, every RTP packet the engine sends or receives on its data
// socket is kept with the time it left or arrived. These definitions stand in for the C library's socket
// calls in this program (the engine is linked into it) and hand every call on to the real ones.

struct WirePacket {
  int64_t ns;
  std::vector<uint8_t> bytes;
};

std::atomic<bool> recordWire{false};
std::mutex wireMutex;
std::vector<WirePacket> wireSent, wireReceived;  // guarded by wireMutex

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

// RTP, not RTCP or the NAT packets that look like it.
bool IsRtp(const void* data, ssize_t length) {
  if (length <= 12) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const int type = bytes[1] & 0x7F;
  return (bytes[0] >> 6) == 2 && !(type >= 72 && type <= 76);
}

void KeepWire(std::vector<WirePacket>& list, const void* data, ssize_t length) {
  if (!recordWire.load(std::memory_order_relaxed) || !IsRtp(data, length)) return;
  const int64_t ns = NowNs();
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> lock(wireMutex);
  list.push_back({ns, std::vector<uint8_t>(bytes, bytes + length)});
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t size) {
  static const auto real = Real<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  const ssize_t sent = real(fd, data, length, flags, to, size);
  if (sent > 0) KeepWire(wireSent, data, sent);
  return sent;
}

extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
  static const auto real = Real<ssize_t (*)(int, const void*, size_t, int)>("send");
  const ssize_t sent = real(fd, data, length, flags);
  if (sent > 0) KeepWire(wireSent, data, sent);
  return sent;
}

extern "C" ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* size) {
  static const auto real = Real<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
  const ssize_t received = real(fd, buffer, length, flags, from, size);
  if (received > 0 && (flags & MSG_PEEK) == 0) KeepWire(wireReceived, buffer, received);
  return received;
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  static const auto real = Real<ssize_t (*)(int, void*, size_t, int)>("recv");
  const ssize_t received = real(fd, buffer, length, flags);
  if (received > 0 && (flags & MSG_PEEK) == 0) KeepWire(wireReceived, buffer, received);
  return received;
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Small helpers.

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\n");
  const size_t end = text.find_last_not_of(" \t\n");
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return Trim(line.substr(line.find(':') + 1));
  return "unknown";
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return text;
}

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Spread(const std::vector<double>& values, const char* format) {
  if (values.empty()) return "n/a";
  char text[128];
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char lowText[32], highText[32];
  std::snprintf(lowText, sizeof lowText, format, *low);
  std::snprintf(highText, sizeof highText, format, *high);
  std::snprintf(text, sizeof text, "%s..%s", lowText, highText);
  return text;
}

// A 16-bit 48 kHz mono WAV of speech-like audio: a 300 Hz tone swelling three times a second.
bool WriteSpeechWav(const std::string& path, int seconds) {
  const uint32_t rate = 48000;
  std::vector<int16_t> samples(static_cast<size_t>(rate) * seconds);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    samples[i] = static_cast<int16_t>(6000 * std::sin(2 * std::numbers::pi * 300 * t) *
                                      (1 + std::sin(2 * std::numbers::pi * 3 * t)) / 2);
  }
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
  return static_cast<bool>(out);
}

// ---------------------------------------------------------------------------------------------------------
// The bridge in a process of its own: started with the options, stopped when the returned object goes.

class BridgeProcess {
 public:
  explicit BridgeProcess(const nq::testbridge::Options& options) {
    int toParent[2], toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(toParent[0]);
      close(toChild[1]);
      nq::testbridge::TestBridge bridge(options);
      const std::string url = bridge.Start() ? bridge.Url() : std::string();
      const std::string line = url + "\n";
      if (write(toParent[1], line.data(), line.size()) < 0) _exit(1);
      char byte;
      while (read(toChild[0], &byte, 1) > 0) {
      }
      bridge.Stop();
      _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    control_ = toChild[1];
    char buffer[256];
    std::string line;
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = read(toParent[0], buffer, sizeof buffer)) > 0)
      line.append(buffer, static_cast<size_t>(n));
    close(toParent[0]);
    url_ = Trim(line);
  }
  ~BridgeProcess() {
    if (control_ >= 0) close(control_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  const std::string& Url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::string url_;
};

// Runs body in a child process and answers the text it returned (empty when it failed).
std::string InChild(const std::function<std::string()>& body) {
  int channel[2];
  if (pipe(channel) != 0) return "";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    const std::string text = body();
    if (write(channel[1], text.data(), text.size()) < 0) _exit(1);
    _exit(0);
  }
  close(channel[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(channel[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(channel[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

// "key value" lines into a map (the last value of each key); "thread_ms name value" as "thread_ms name".
std::map<std::string, double> ParseFigures(const std::string& text) {
  std::map<std::string, double> figures;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, name;
    double value = 0;
    fields >> key;
    if (key == "thread_ms" || key == "wakeups_per_s") {
      fields >> name >> value;
      figures[key + " " + name] = value;
    } else if (fields >> value) {
      figures[key] = value;
    }
  }
  return figures;
}

// Runs the loading host and answers its figures.
std::map<std::string, double> RunHost(const std::string& host, const std::string& library, const std::string& args,
                                      const std::string& inputWav) {
  const std::string command = "NQAUDIODEVICE=virtual NQVIRTUALINPUT='" + inputWav + "' NQVIRTUALOUTPUT= '" + host +
                              "' '" + library + "' " + args + " 2>/dev/null";
  std::fflush(nullptr);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = pclose(pipe);
  std::map<std::string, double> figures = ParseFigures(text);
  figures["status"] = status;
  return figures;
}

// ---------------------------------------------------------------------------------------------------------
// 1. The floor: the same audio through the send codec (Speex 16 kHz from the devices' 48 kHz stereo), the
// receive codec (back to 48 kHz stereo) and the echo canceller, block by block, in one thread. [ms of CPU]
// Paced, each block waits 10 ms as a device would make it: what the same work costs when its code and data
// are no longer in the caches at every block (a diagnostic beside the floor, not the goal's measure).

double FloorCpuMs(double seconds, bool paced = false) {
  const AudioFormat device(AUDIO_L16, 48000, 2);
  TxCodec tx(device, AudioFormat::FromName("SPEEX-16K-MONO"));
  RxCodec rx(device);
  WebRtcEchoCanceller aec(device, device, 0);
  if (tx.IsInvalid() || rx.IsInvalid() || aec.IsInvalid()) return NAN;
  const uint32_t frames = 480;
  std::vector<int16_t> speech(48000 * 2);
  for (size_t i = 0; i < speech.size(); ++i) {
    const double t = static_cast<double>(i / 2) / 48000;
    speech[i] = static_cast<int16_t>(6000 * std::sin(2 * std::numbers::pi * 300 * t) *
                                     (1 + std::sin(2 * std::numbers::pi * 3 * t)) / 2);
  }
  AudioQueue capture(device), processed(device), render(device);
  RTP_Packet packet(12, nullptr, -1);
  size_t at = 0;
  const int blocks = static_cast<int>(seconds * 100);
  timespec start{}, end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (int block = 0; block < blocks; ++block) {
    // Playout side: decode what came back, feed the canceller's far end.
    rx.Pull(render, static_cast<int>(frames), true);
    aec.ProcessRender(render);
    render.Clear();
    // Capture side: cancel, encode, and hand each packet back as the bridge's echo.
    capture.PushFrames(frames, speech.data() + at);
    aec.ProcessCapture(capture, processed, 40, 0);
    tx.Encode(processed);
    while (tx.GetPacket(packet)) {
      uint8_t* bytes = packet.GetBuffer();
      std::memset(bytes + 8, 0, 4);  // SSRC 0: the bridge's stream
      rx.Push(static_cast<int>(packet.GetLength()), bytes);
    }
    at = (at + frames * 2) % speech.size();
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
}

// ---------------------------------------------------------------------------------------------------------
// 2. Latency with marked audio: the capture is silent but for a 100 ms tone burst every 1010 ms (so the burst
// falls at every phase of the 20 ms packets), the bridge echoes the engine's packets, and each burst is timed
// at the capture device, on the wire both ways and at the playout device.

struct Mark {
  int64_t ns;
  uint64_t frame;  // of the capture: the burst's first frame; of the playout: the block's first frame
};

class BurstSource : public nq::audio::device::VirtualSampleSource {
 public:
  static constexpr uint64_t kPeriodFrames = 48480;  // 1010 ms
  static constexpr uint64_t kBurstFrames = 4800;    // 100 ms

  void Read(int16_t* samples, uint32_t frames) override {
    const int64_t ns = NowNs();
    for (uint32_t i = 0; i < frames; ++i, ++at_) {
      const uint64_t phase = at_ % kPeriodFrames;
      if (phase == 0 && at_ > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        bursts_.push_back({ns, at_});
      }
      const double value =
          phase < kBurstFrames && at_ > 0 ? 8000 * std::sin(2 * std::numbers::pi * 440 * phase / 48000.0) : 0;
      samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(value);
    }
  }
  std::vector<Mark> Bursts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bursts_;
  }

 private:
  uint64_t at_ = 0;
  std::mutex mutex_;
  std::vector<Mark> bursts_;
};

class OnsetSink : public nq::audio::device::VirtualSampleSink {
 public:
  void Write(const int16_t* samples, uint32_t frames) override {
    const int64_t ns = NowNs();
    int peak = 0;
    for (uint32_t i = 0; i < 2 * frames; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    const bool loud = peak > 1500;
    if (loud && quietBlocks_ >= 20) {
      std::lock_guard<std::mutex> lock(mutex_);
      onsets_.push_back({ns, at_});
    }
    quietBlocks_ = loud ? 0 : quietBlocks_ + 1;
    at_ += frames;
  }
  std::vector<Mark> Onsets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onsets_;
  }

 private:
  uint64_t at_ = 0;
  int quietBlocks_ = 0;
  std::mutex mutex_;
  std::vector<Mark> onsets_;
};

// Decodes the sent packets in order and answers the indexes of those where a burst begins.
std::vector<size_t> BurstPackets(const std::vector<WirePacket>& sent) {
  std::vector<size_t> starts;
  if (sent.empty()) return starts;
  const AudioFormat output(AUDIO_L16, 16000, 1);
  auto decoder = AudioDecoder::Create(sent.front().bytes[1] & 0x7F, output);
  if (!decoder) return starts;
  AudioQueue out(output);
  int quiet = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    decoder->Push(static_cast<int>(sent[i].bytes.size()), sent[i].bytes.data());
    out.Clear();
    decoder->Pull(out, 320);
    const auto* samples = reinterpret_cast<const int16_t*>(out.Data());
    int peak = 0;
    for (uint32_t k = 0; k < out.FrameCount(); ++k) peak = std::max(peak, std::abs(static_cast<int>(samples[k])));
    const bool loud = peak > 1500;
    if (loud && quiet >= 10) starts.push_back(i);
    quiet = loud ? 0 : quiet + 1;
  }
  return starts;
}

// Payload bytes of an RTP packet (after the fixed header and any CSRCs).
std::vector<uint8_t> Payload(const std::vector<uint8_t>& packet) {
  const size_t header = 12 + 4 * (packet[0] & 0x0F);
  return header < packet.size() ? std::vector<uint8_t>(packet.begin() + header, packet.end()) : std::vector<uint8_t>();
}

// "capture_ms v" and "playout_ms v" lines, one per burst measured.
std::string MeasureLatency(const std::string& url, const std::string& profile, bool aec, double seconds) {
  auto source = std::make_shared<BurstSource>();
  auto sink = std::make_shared<OnsetSink>();
  nq::audio::device::VirtualAudioOptions options;
  options.source = source;
  options.sink = sink;
  nq::audio::device::ScopedVirtualAudioDevice devices(options);
  if (!AudioConnect(url.c_str(), "udp", "", "Bench Site", "bench@example.org", "", "", 0, false) ||
      !AudioSetRoot((std::string("<audio><aec enabled=\"") + (aec ? "true" : "false") + "\"/>" +
                    "<output><device id=\"Virtual Output\"><enable>true</enable></device></output>"
                    "<input><device id=\"Virtual Input\"><profile>" + profile + "</profile><enable>true</enable>"
                    "</device></input></audio>").c_str()))
    return "";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  recordWire.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  recordWire.store(false);
  AudioDisconnect();

  std::vector<WirePacket> sent, received;
  {
    std::lock_guard<std::mutex> lock(wireMutex);
    sent.swap(wireSent);
    received.swap(wireReceived);
  }
  const std::vector<Mark> bursts = source->Bursts();
  const std::vector<Mark> onsets = sink->Onsets();
  std::ostringstream out;
  for (size_t index : BurstPackets(sent)) {
    const int64_t wireNs = sent[index].ns;
    // The capture block that carried the burst's first frame arrived last before the packet left.
    const Mark* burst = nullptr;
    for (const Mark& b : bursts)
      if (b.ns <= wireNs) burst = &b;
    if (burst == nullptr || wireNs - burst->ns > 200'000'000) continue;
    out << "capture_ms " << (wireNs - burst->ns) / 1e6 << "\n";
    // The same payload coming back as the bridge's stream, and the first loud playout block after it.
    const std::vector<uint8_t> payload = Payload(sent[index].bytes);
    const WirePacket* echo = nullptr;
    for (const WirePacket& r : received)
      if (r.ns >= wireNs && Payload(r.bytes) == payload) {
        echo = &r;
        break;
      }
    if (echo == nullptr) continue;
    for (const Mark& onset : onsets)
      if (onset.ns >= echo->ns) {
        if (onset.ns - echo->ns < 500'000'000) out << "playout_ms " << (onset.ns - echo->ns) / 1e6 << "\n";
        break;
      }
  }
  return out.str();
}

std::vector<double> Values(const std::string& text, const std::string& key) {
  std::vector<double> values;
  std::istringstream in(text);
  std::string name;
  double value;
  while (in >> name >> value)
    if (name == key) values.push_back(value);
  return values;
}

// ---------------------------------------------------------------------------------------------------------
// The peer: GStreamer pipelines doing the calls' work in one gst-launch-1.0 process. The sending branch takes
// 10 ms blocks of 48 kHz stereo from a live source (as the virtual capture device delivers them), converts to
// the codec's rate, cancels echo where the call does, encodes, packetises and sends; the receiving branch takes
// the packets back (the sender's own stream on loopback stands in for the bridge's echo), holds them in a
// jitter buffer, decodes, feeds the canceller's far end, converts to 48 kHz stereo and plays them out in real
// time. Only that process is counted.

struct PeerCall {
  const char* name;     // the table's row
  const char* profile;  // the engine's send profile
  bool aec;
  double goal;          // at most this ratio engine / GStreamer; 0 for a diagnostic without a goal
};

const PeerCall kPeerCalls[] = {
    {"Speex 16 kHz + echo canceller", "SPEEX-16K-MONO", true, 1.0},
    {"Speex 16 kHz, no canceller", "SPEEX-16K-MONO", false, 0},
    {"PCMU 8 kHz, 48 kHz stereo devices", "PCMU-8K-MONO", false, 1.2},
};

const char* const kPeerElements[] = {
    "audiotestsrc", "audioconvert",  "audioresample", "webrtcdsp", "webrtcechoprobe", "speexenc",
    "speexdec",     "rtpspeexpay",   "rtpspeexdepay", "mulawenc",  "mulawdec",        "rtppcmupay",
    "rtppcmudepay", "rtpjitterbuffer", "udpsrc",      "udpsink",   "fakesink"};

// The elements the pipelines need that gst-inspect-1.0 does not find ("gst-launch-1.0" when it is absent).
std::string MissingPeerElements() {
  if (std::system("gst-launch-1.0 --version >/dev/null 2>&1") != 0) return "gst-launch-1.0";
  std::string missing;
  for (const char* element : kPeerElements)
    if (std::system((std::string("gst-inspect-1.0 --exists ") + element + " >/dev/null 2>&1").c_str()) != 0)
      missing += std::string(missing.empty() ? "" : " ") + element;
  return missing;
}

std::string PeerPipeline(const PeerCall& call, int port) {
  const bool speex = std::strncmp(call.profile, "SPEEX", 5) == 0;
  const std::string rate = speex ? "16000" : "8000";
  const std::string device = "audio/x-raw,format=S16LE,rate=48000,channels=2";
  const std::string send =
      "audiotestsrc is-live=true samplesperbuffer=480 wave=sine freq=300 volume=0.2 ! " + device +
      " ! audioconvert ! audioresample ! audio/x-raw,rate=" + rate + ",channels=1 ! " +
      (call.aec ? "webrtcdsp ! " : "") +
      (speex ? "speexenc ! rtpspeexpay" : "mulawenc ! rtppcmupay min-ptime=20000000 max-ptime=20000000") +
      " ! udpsink host=127.0.0.1 port=" + std::to_string(port) + " sync=false async=false";
  const std::string caps = "application/x-rtp,media=audio,clock-rate=" + rate +
                           (speex ? ",encoding-name=SPEEX,payload=98" : ",encoding-name=PCMU,payload=0");
  const std::string receive =
      "udpsrc address=127.0.0.1 port=" + std::to_string(port) + " caps=\"" + caps +
      "\" ! rtpjitterbuffer latency=200 ! " + (speex ? "rtpspeexdepay ! speexdec" : "rtppcmudepay ! mulawdec") +
      " ! audioconvert ! audioresample ! " + (call.aec ? "webrtcechoprobe ! audioconvert ! audioresample ! " : "") +
      device + " ! fakesink sync=true";
  return send + "  " + receive;
}

// A UDP port on loopback that is free now.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// Runs the pipeline for the warm-up and the window and answers, like the host, "window_ms", "cpu_ms" and
// "wakeups_per_s <thread>" of the GStreamer process over the window.
std::map<std::string, double> RunPeer(const PeerCall& call, double seconds, double warmUp) {
  const std::string command = "exec gst-launch-1.0 -q " + PeerPipeline(call, FreeUdpPort()) + " >/dev/null 2>&1";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::map<std::string, double> figures;
  if (pid < 0) return figures;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
  const auto start = Steady::now();
  const auto before = nq::bench::TaskTimes(proc);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = nq::bench::TaskTimes(proc);
  const double windowMs = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) return figures;  // it ended early: the pipeline failed
  kill(pid, SIGINT);
  waitpid(pid, &status, 0);
  double cpuNs = 0;
  for (const auto& [name, value] : after) {
    const auto old = before.find(name);
    const double delta = value - (old == before.end() ? 0 : old->second);
    if (nq::bench::IsSlices(name))
      figures["wakeups_per_s " + name.substr(0, name.size() - 7)] = delta / windowMs * 1000;
    else
      cpuNs += delta;
  }
  if (before.empty() || after.empty()) return figures;  // it did not run through the window
  figures["window_ms"] = windowMs;
  figures["cpu_ms"] = cpuNs / 1e6;
  return figures;
}

double WakeupsPerSecond(const std::map<std::string, double>& figures) {
  double sum = 0;
  for (const auto& [key, value] : figures)
    if (key.rfind("wakeups_per_s ", 0) == 0) sum += value;
  return sum;
}

// ---------------------------------------------------------------------------------------------------------

void Row(const char* measurement, const std::string& value, const std::string& goal, const std::string& verdict) {
  std::printf("| %-46s | %-38s | %-18s | %-6s |\n", measurement, value.c_str(), goal.c_str(), verdict.c_str());
}

std::string Format(const char* format, double a, double b = 0, double c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 15;
  int runs = 3;
  bool peerOnly = false;
  std::string library = NQ_LIBNQAUDIO_PATH;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::max(2.0, std::atof(argv[++i]));
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--peer-only") == 0) peerOnly = true;
    if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) library = argv[++i];
  }
  const std::string here = Directory(argv[0]);
  const std::string host = here + "/bench_call_host";
  char wavTemplate[] = "/tmp/nqbench_XXXXXX";
  const std::string work = mkdtemp(wavTemplate) != nullptr ? wavTemplate : "/tmp";
  const std::string speech = work + "/speech.wav";
  if (!WriteSpeechWav(speech, 10)) {
    std::fprintf(stderr, "cannot write %s\n", speech.c_str());
    return 1;
  }

  std::printf("Call measurements, %s, %ld cores (nproc), %s\n", UtcNow().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
              CpuModel().c_str());
  std::printf("Calls: Speex 16 kHz mono, echo canceller on (and beside GStreamer also without it, and PCMU), "
              "virtual devices, test bridge on loopback echoing; %d runs of %.0f s each\n\n", runs, seconds);
  std::fflush(stdout);

  // 1 and 3: the engine in a call, in the loading host; the floor in a process of its own. Beside each call the
  // GStreamer peer doing the same work, in the same run (interleaved, so both see the machine's load alike).
  const std::string missingPeer = MissingPeerElements();
  const bool withPeer = missingPeer.empty();
  std::vector<double> engineCpu, floorCpu, pacedCpu, ratios, rssCall, rssLoaded, rssBare;
  std::map<std::string, std::vector<double>> threadShare, threadWakeups;
  constexpr size_t kPeers = std::size(kPeerCalls);
  std::vector<double> peerEngine[kPeers], peerCpu[kPeers], peerRatio[kPeers], peerEngineWakeups[kPeers],
      peerWakeups[kPeers];
  for (int run = 0; run < runs; ++run) {
    for (size_t k = 0; k < kPeers && (k == 0 || withPeer); ++k) {
      const PeerCall& peerCall = kPeerCalls[k];
      std::map<std::string, double> call;
      {
        nq::testbridge::Options options;
        options.source = nq::testbridge::MediaSource::Echo;
        BridgeProcess bridge(options);
        if (bridge.Url().empty()) {
          std::fprintf(stderr, "the test bridge did not start\n");
          return 1;
        }
        call = RunHost(host, library,
                       "call " + bridge.Url() + " " + Format("%.1f", seconds) + " 3 " + peerCall.profile +
                           (peerCall.aec ? " on" : " off"),
                       speech);
      }
      if (call.at("status") != 0 || !call.count("cpu_ms")) {
        std::fprintf(stderr, "run %d, %s: the engine's call failed\n", run + 1, peerCall.name);
        continue;
      }
      const double engine = call.at("cpu_ms") / call.at("window_ms") * 60;  // [s of CPU per call-minute]
      if (k == 0) {
        for (const auto& [key, value] : call) {
          if (key.rfind("thread_ms ", 0) == 0) threadShare[key.substr(10)].push_back(value / call.at("window_ms") * 60);
          if (key.rfind("wakeups_per_s ", 0) == 0) threadWakeups[key.substr(14)].push_back(value);
        }
        engineCpu.push_back(engine);
        rssCall.push_back(call.at("rss_call_kb") / 1024);
      }
      if (k == 0 && !peerOnly) {
        const auto floor = ParseFigures(InChild([&] {
          return Format("floor_ms %.3f\npaced_ms %.3f\n", FloorCpuMs(seconds), FloorCpuMs(std::min(seconds, 5.0), true));
        }));
        if (floor.count("floor_ms")) {
          const double floorPerMinute = floor.at("floor_ms") / seconds * 60 / 1000;
          floorCpu.push_back(floorPerMinute);
          if (floor.count("paced_ms")) pacedCpu.push_back(floor.at("paced_ms") / std::min(seconds, 5.0) * 60 / 1000);
          ratios.push_back(engine / floorPerMinute);
        }
      }
      if (!withPeer) continue;
      const auto peer = RunPeer(peerCall, seconds, 3);
      if (!peer.count("cpu_ms")) {
        std::fprintf(stderr, "run %d, %s: the GStreamer pipeline did not run\n", run + 1, peerCall.name);
        continue;
      }
      const double gst = peer.at("cpu_ms") / peer.at("window_ms") * 60;
      peerEngine[k].push_back(engine);
      peerCpu[k].push_back(gst);
      peerRatio[k].push_back(engine / gst);
      peerEngineWakeups[k].push_back(WakeupsPerSecond(call));
      peerWakeups[k].push_back(WakeupsPerSecond(peer));
    }
  }
  auto printPeerTable = [&] {
    if (!withPeer) {
      std::printf("\nGStreamer peer: not run (missing: %s; `scripts/setup --bench` installs it)\n", missingPeer.c_str());
      return;
    }
    std::printf("\nThe engine beside GStreamer doing the same work (CPU s per call-minute of each process, median and "
                "spread; wake-ups per second of the whole process):\n\n");
    std::printf("| %-34s | %-22s | %-22s | %-20s | %-8s | %-6s | %-18s |\n", "call", "engine", "GStreamer",
                "ratio", "goal", "", "wake-ups/s eng/gst");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(24, '-').c_str(),
                std::string(24, '-').c_str(), std::string(22, '-').c_str(), std::string(10, '-').c_str(),
                std::string(8, '-').c_str(), std::string(20, '-').c_str());
    for (size_t k = 0; k < kPeers; ++k) {
      const double ratio = Median(peerRatio[k]);
      const PeerCall& peerCall = kPeerCalls[k];
      std::printf("| %-34s | %-22s | %-22s | %-20s | %-8s | %-6s | %-18s |\n", peerCall.name,
                  (Format("%.2f (", Median(peerEngine[k])) + Spread(peerEngine[k], "%.2f") + ")").c_str(),
                  (Format("%.2f (", Median(peerCpu[k])) + Spread(peerCpu[k], "%.2f") + ")").c_str(),
                  (Format("%.2fx (", ratio) + Spread(peerRatio[k], "%.2f") + ")").c_str(),
                  peerCall.goal > 0 ? Format("<= %.1fx", peerCall.goal).c_str() : "",
                  peerCall.goal > 0 ? (ratio <= peerCall.goal ? "met" : "missed") : "",
                  Format("%.0f / %.0f", Median(peerEngineWakeups[k]), Median(peerWakeups[k])).c_str());
    }
  };
  if (peerOnly) {
    printPeerTable();
    std::printf("\nEngine, Speex + canceller: wake-ups per second by thread (median): ");
    for (const auto& [name, values] : threadWakeups) std::printf("%s %.0f; ", name.c_str(), Median(values));
    std::printf("\n");
    std::remove(speech.c_str());
    rmdir(work.c_str());
    return 0;
  }
  for (int run = 0; run < runs; ++run) {
    const auto load = RunHost(host, library, "load", speech);
    if (load.count("rss_loaded_kb")) {
      rssLoaded.push_back(load.at("rss_loaded_kb") / 1024);
      rssBare.push_back(load.at("rss_before_kb") / 1024);
    }
  }

  // 2: latency, in a process that links the engine and watches its socket calls. L16 (10 ms packets at 16 kHz)
  // shows each burst's first sample in the packet that carries it; Speex (20 ms packets) adds its look-ahead.
  // The third run, echo canceller off, tells the canceller's share.
  struct LatencyRun {
    const char* profile;
    bool aec;
  };
  std::vector<std::string> latency;
  for (const LatencyRun& run : {LatencyRun{"L16-16K-MONO", true}, LatencyRun{"SPEEX-16K-MONO", true},
                                LatencyRun{"L16-16K-MONO", false}}) {
    nq::testbridge::Options options;
    options.source = nq::testbridge::MediaSource::Echo;
    BridgeProcess bridge(options);
    latency.push_back(InChild([&] { return MeasureLatency(bridge.Url(), run.profile, run.aec, std::max(10.0, seconds)); }));
  }
  const std::vector<double> captureMs = Values(latency[0], "capture_ms");
  const std::vector<double> playoutMs = Values(latency[0], "playout_ms");
  const std::vector<double> speexCaptureMs = Values(latency[1], "capture_ms");
  const std::vector<double> speexPlayoutMs = Values(latency[1], "playout_ms");
  const std::vector<double> plainCaptureMs = Values(latency[2], "capture_ms");
  const std::vector<double> plainPlayoutMs = Values(latency[2], "playout_ms");

  // 4: the session thread with 1, 10 and 100 further participants reporting every second.
  std::map<int, std::vector<double>> sessionCpu;
  for (int participants : {1, 10, 100}) {
    for (int run = 0; run < runs; ++run) {
      nq::testbridge::Options options;
      options.source = nq::testbridge::MediaSource::Echo;
      options.participants = participants;
      options.reportIntervalMs = 1000;
      BridgeProcess bridge(options);
      const auto call = RunHost(host, library, "call " + bridge.Url() + " " + Format("%.1f", seconds), speech);
      if (call.at("status") == 0 && call.count("thread_ms rtp"))
        sessionCpu[participants].push_back(call.at("thread_ms rtp") / call.at("window_ms") * 60 * 1000);
    }
  }

  // The table.
  std::printf("| %-46s | %-38s | %-18s | %-6s |\n", "measurement", "measured (median, spread)", "goal", "");
  std::printf("|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(40, '-').c_str(),
              std::string(20, '-').c_str(), std::string(8, '-').c_str());
  const double ratio = Median(ratios);
  Row("1. CPU per call-minute, engine process", Format("%.2f s (", Median(engineCpu)) + Spread(engineCpu, "%.2f") + ")",
      "", "");
  Row("   floor: Speex enc+dec and canceller alone", Format("%.2f s (", Median(floorCpu)) + Spread(floorCpu, "%.2f") + ")",
      "", "");
  Row("   (diagnostic) floor paced at 10 ms blocks", Format("%.2f s (", Median(pacedCpu)) + Spread(pacedCpu, "%.2f") + ")",
      "", "");
  Row("   ratio engine / floor", Format("%.2fx (", ratio) + Spread(ratios, "%.2f") + ")", "<= 1.3x",
      ratio <= 1.3 ? "met" : "missed");
  // Verdicts on the medians; the worst case shows what the shared machine's scheduling adds.
  auto latencyText = [](const std::vector<double>& values) {
    const double worst = values.empty() ? NAN : *std::max_element(values.begin(), values.end());
    return Format("median %.1f ms, worst %.1f, n=%.0f", Median(values), worst, static_cast<double>(values.size()));
  };
  Row("2. capture -> wire, L16 (10 ms packets)", latencyText(captureMs), "<= 12 ms (10 + 2)",
      Median(captureMs) <= 12 ? "met" : "missed");
  Row("   wire -> playout at zero jitter, L16", latencyText(playoutMs), "<= 60 ms",
      Median(playoutMs) <= 60 ? "met" : "missed");
  Row("   capture -> wire, Speex (20 ms, look-ahead)", latencyText(speexCaptureMs), "<= 22 ms (20 + 2)",
      Median(speexCaptureMs) <= 22 ? "met" : "missed");
  Row("   wire -> playout at zero jitter, Speex", latencyText(speexPlayoutMs), "<= 60 ms",
      Median(speexPlayoutMs) <= 60 ? "met" : "missed");
  Row("   (diagnostic) L16, echo canceller off",
      Format("capture->wire %.1f ms, wire->playout %.1f ms", Median(plainCaptureMs), Median(plainPlayoutMs)),
      "(medians)", "");
  const double inCall = Median(rssCall);
  Row("3. resident set, connected engine in a call", Format("%.1f MB (", inCall) + Spread(rssCall, "%.1f") + ")",
      "<= 20 MB", inCall <= 20 ? "met" : "missed");
  Row("   host that has only loaded the library",
      Format("%.1f MB (bare host %.1f MB)", Median(rssLoaded), Median(rssBare)), "", "");
  for (const auto& [participants, values] : sessionCpu)
    Row(Format("4. session thread, further participants: %.0f", participants).c_str(),
        Format("%.0f ms CPU per minute (", Median(values)) + Spread(values, "%.0f") + ")", "grows gently", "");
  std::printf("\nCPU per call-minute by thread (median ms): ");
  for (const auto& [name, values] : threadShare) std::printf("%s %.0f; ", name.c_str(), Median(values) * 1000);
  std::printf("\nWake-ups per second by thread (median): ");
  for (const auto& [name, values] : threadWakeups) std::printf("%s %.0f; ", name.c_str(), Median(values));
  std::printf("\n");
  printPeerTable();
  std::remove(speech.c_str());
  rmdir(work.c_str());
  return 0;
}
