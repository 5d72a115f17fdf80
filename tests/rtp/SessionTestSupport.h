// Helpers for the RTP session tests: a fake bridge peer on loopback (UDP and TCP) that answers NAT "MAP"
// requests, a session subclass that opens the session's fields to the tests, recording callbacks, a
// locked trace capture, a manual-clock driver and bounded waits.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "common/TestSupport.h"
#include "rtp/NatPacket.h"
#include "rtp/rtp_Session.h"
#include "runtime/BufferPool.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace sessiontest {

// Collects every trace line up to level 7; reads take the trace lock, since the session thread writes.
class Trace {
 public:
  Trace() {
    TraceResetForTesting();
    TraceSetVerboseStream(&out_);
    TraceSetVerboseLevel(7);
  }
  ~Trace() { TraceSetVerboseStream(nullptr); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  std::string Text() {
    TraceLockGuard lock;
    return out_.str();
  }
  bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }

 private:
  std::ostringstream out_;
};

using nqtest::ClockDriver;
using nqtest::WaitUntil;

// Runs body while a manual clock, when one is installed, moves on its own.
inline void WithClockRunning(const std::function<void()>& body) {
  auto* manual = dynamic_cast<nq::platform::ManualClock*>(&nq::platform::GetClockSource());
  if (manual == nullptr) {
    body();
    return;
  }
  ClockDriver driver(*manual, 10);
  body();
}

inline void DestroyDriven(rtp_Session& session) {
  WithClockRunning([&] { session.Destroy(); });
}

// Deletes objects that own session threads with the clock running.
struct DrivenDelete {
  template <typename T>
  void operator()(T* object) const {
    WithClockRunning([object] { delete object; });
  }
};

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A UDP socket bound to 127.0.0.1 (port 0: any), or -1.
inline int BoundUdp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP socket listening on 127.0.0.1 at a system-chosen port, which goes to port.
inline int ListeningTcp(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(fd, 8);
  port = LocalPort(fd);
  return fd;
}

// A TCP listener on 127.0.0.1 whose accept queue is full: it drops further connection requests, so a
// connect to it stays under way until the connector gives up.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 0) != 0)
      return;
    port_ = LocalPort(listener_);
    for (int i = 0; i < 16 && !full_; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      sockaddr_in to = Loopback(port_);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      pollfd entry{fd, POLLOUT, 0};
      full_ = poll(&entry, 1, 200) == 0;
    }
  }
  ~FullListener() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool full() const { return full_; }
  uint16_t port() const { return port_; }
  std::string Locator() const { return "tcp$127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// Runs body on a thread of its own and tells whether it returned within limitMs of real time. When it did
// not, the manual clock (if one is installed) runs while the body is given a bounded time more to return, so
// that a failing test does not hang. The caller's wait for it is a clock wait when the caller takes part in
// the clock, so the driver is not held still by it.
inline bool ReturnsWithin(int limitMs, const std::function<void()>& body) {
  nqtest::TestThread runner(body);
  const bool returned = WaitUntil([&] { return runner.Ended(); }, limitMs);
  if (returned) {
    EXPECT_TRUE(runner.Join());
  } else {
    WithClockRunning([&] { EXPECT_TRUE(runner.Join()) << "the body did not return with the clock running either"; });
  }
  return returned;
}

// Two UDP sockets on neighbouring ports (RTCP goes to the RTP port plus one); port is the first.
inline void BoundUdpPair(int& data, int& ctrl, uint16_t& port) {
  for (int attempt = 0; attempt < 50 && ctrl < 0; ++attempt) {
    data = BoundUdp(0);
    port = LocalPort(data);
    ctrl = port < 65535 ? BoundUdp(static_cast<uint16_t>(port + 1)) : -1;
    if (ctrl < 0) close(data);
  }
}

inline std::vector<uint8_t> Frame(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> frame(2 + packet.size());
  frame[0] = static_cast<uint8_t>(packet.size() >> 8);
  frame[1] = static_cast<uint8_t>(packet.size());
  std::copy(packet.begin(), packet.end(), frame.begin() + 2);
  return frame;
}

// A tracked Buffer holding the bytes, with room to spare.
inline Buffer* MakeBuffer(const std::vector<uint8_t>& bytes) {
  Buffer* packet = NewBuffer(static_cast<uint32_t>(bytes.size()) + 256);
  std::copy(bytes.begin(), bytes.end(), packet->buffer_);
  packet->length_ = static_cast<uint32_t>(bytes.size());
  return packet;
}

// A 12-byte RTP header of payload type 0 and the given SSRC, then payload bytes.
inline std::vector<uint8_t> RtpPacket(uint32_t ssrc, uint16_t sequence, size_t payload = 20) {
  std::vector<uint8_t> packet = {0x80, 0x00, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                                 0, 0, 0, 160, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                 static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  for (size_t i = 0; i < payload; ++i) packet.push_back(static_cast<uint8_t>(i));
  return packet;
}

// The bridge's media endpoint on loopback. Over UDP it listens on two ports, RTP on port() and RTCP on
// port() + 1 (RTCP also arrives on port() in single-port mode); over TCP one listener takes both
// connections and tells them apart by their first frame. With answer set, every NAT "MAP" request gets
// an "ACK MAP" back on its channel. Everything received is kept for the test.
class FakeBridge {
 public:
  struct Packet {
    bool data;  // arrived on, or was classified as, the data channel
    std::vector<uint8_t> bytes;
  };

  FakeBridge(bool tcp, bool answer) : tcp_(tcp), answer_(answer) {
    if (tcp_)
      listen_ = ListeningTcp(port_);
    else
      BoundUdpPair(dataUdp_, ctrlUdp_, port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeBridge() {
    stop_.store(true);
    thread_.join();
    for (int fd : {listen_, dataUdp_, ctrlUdp_, dataTcp_, ctrlTcp_})
      if (fd >= 0) close(fd);
    for (auto& entry : pending_) close(entry.first);
  }
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  uint16_t port() const { return port_; }
  std::string Locator() const { return std::string(tcp_ ? "tcp$" : "udp$") + "127.0.0.1:" + std::to_string(port_); }
  void SetAnswer(bool answer) { answer_.store(answer); }

  std::vector<Packet> Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  size_t Count(const std::function<bool(const Packet&)>& match) {
    size_t n = 0;
    for (const Packet& packet : Packets())
      if (match(packet)) ++n;
    return n;
  }
  bool WaitFor(const std::function<bool(const Packet&)>& match, size_t count = 1, int limitMs = 5000) {
    return WaitUntil([&] { return Count(match) >= count; }, limitMs);
  }

  // Sends bytes on the data channel: over UDP to the last address that sent on it, over TCP as a frame
  // (raw: the bytes as they are) on the data connection.
  bool SendData(const std::vector<uint8_t>& bytes, bool raw = false) { return Send(true, bytes, raw); }
  bool SendCtrl(const std::vector<uint8_t>& bytes, bool raw = false) { return Send(false, bytes, raw); }
  // Ends both TCP connections from the bridge's side, as a bridge restart or a lost route would.
  void DropConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : {dataTcp_, ctrlTcp_})
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  // Waits until the session's data peer (UDP sender or TCP connection) is known.
  bool WaitForPeer(bool data) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return tcp_ ? (data ? dataTcp_ : ctrlTcp_) >= 0 : (data ? dataPeer_ : ctrlPeer_).sin_port != 0;
    });
  }

 private:
  void Run() {
    while (!stop_.load()) {
      std::vector<pollfd> fds;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : {listen_, dataUdp_, ctrlUdp_, dataTcp_, ctrlTcp_})
          if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
        for (auto& entry : pending_) fds.push_back(pollfd{entry.first, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 5) <= 0) continue;
      for (const pollfd& entry : fds) {
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (entry.fd == listen_) {
          const int fd = accept(listen_, nullptr, nullptr);
          std::lock_guard<std::mutex> lock(mutex_);
          if (fd >= 0) pending_[fd] = {};
        } else if (entry.fd == dataUdp_ || entry.fd == ctrlUdp_) {
          ReadDatagram(entry.fd);
        } else {
          ReadStream(entry.fd);
        }
      }
    }
  }

  void ReadDatagram(int fd) {
    uint8_t area[65536];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = recvfrom(fd, area, sizeof(area), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    std::vector<uint8_t> bytes(area, area + n);
    bool data;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // In single-port mode both channels arrive on the RTP port: the NAT packets and RTCP tell them apart.
      // Once control has come on its own port, everything on the RTP port is data (an encrypted RTP packet
      // may look like RTCP at a glance).
      const bool separateControl = ctrlFd_ >= 0 && ctrlFd_ == ctrlUdp_;
      data = fd == dataUdp_ && (separateControl || !IsControl(bytes));
      (data ? dataPeer_ : ctrlPeer_) = from;
      if (!data) ctrlFd_ = fd;
      packets_.push_back(Packet{data, bytes});
    }
    std::vector<uint8_t> reply;
    if (Answer(data, bytes, reply)) sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }

  void ReadStream(int fd) {
    uint8_t area[9000];
    const ssize_t n = recv(fd, area, sizeof(area), 0);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t>* stream = nullptr;
    if (fd == dataTcp_)
      stream = &dataStream_;
    else if (fd == ctrlTcp_)
      stream = &ctrlStream_;
    else if (pending_.count(fd) != 0)
      stream = &pending_[fd];
    if (stream == nullptr) return;
    if (n <= 0) {
      close(fd);
      if (fd == dataTcp_) dataTcp_ = -1;
      if (fd == ctrlTcp_) ctrlTcp_ = -1;
      pending_.erase(fd);
      return;
    }
    stream->insert(stream->end(), area, area + n);
    while (stream->size() >= 2) {
      const size_t length = (static_cast<size_t>((*stream)[0]) << 8) | (*stream)[1];
      if (stream->size() < 2 + length) break;
      std::vector<uint8_t> bytes(stream->begin() + 2, stream->begin() + 2 + static_cast<long>(length));
      stream->erase(stream->begin(), stream->begin() + 2 + static_cast<long>(length));
      bool data = fd == dataTcp_;
      if (pending_.count(fd) != 0) {
        // The first frame of a connection tells which channel it is.
        data = !IsControl(bytes);
        std::vector<uint8_t> rest = *stream;
        pending_.erase(fd);
        (data ? dataTcp_ : ctrlTcp_) = fd;
        (data ? dataStream_ : ctrlStream_) = rest;
        stream = data ? &dataStream_ : &ctrlStream_;
      }
      packets_.push_back(Packet{data, bytes});
      std::vector<uint8_t> reply;
      if (Answer(data, bytes, reply)) {
        const std::vector<uint8_t> frame = Frame(reply);
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      }
    }
  }

  // RTCP or a control NAT packet; the data NAT packets look like RTCP types to a quick glance (0xC8).
  static bool IsControl(const std::vector<uint8_t>& bytes) {
    if (IsDataNatPacket(bytes.data(), bytes.size()) != 0) return false;
    return IsCtrlNatPacket(bytes.data(), bytes.size()) != 0 ||
           (bytes.size() >= 2 && bytes[1] >= 200 && bytes[1] <= 204);
  }

  bool Answer(bool data, const std::vector<uint8_t>& bytes, std::vector<uint8_t>& reply) {
    if (!answer_.load()) return false;
    uint8_t out[256];
    uint32_t length = 0;
    if (data && IsDataMapPacket(bytes.data(), bytes.size()))
      length = FormatDataNatPacket(out, sizeof(out), kNatAckMap, static_cast<uint16_t>((bytes[2] << 8) | bytes[3]));
    else if (!data && IsCtrlMapPacket(bytes.data(), bytes.size()))
      length = FormatCtrlNatPacket(out, sizeof(out), kNatAckMap);
    reply.assign(out, out + length);
    return length != 0;
  }

  bool Send(bool data, const std::vector<uint8_t>& bytes, bool raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tcp_) {
      const int fd = data ? dataTcp_ : ctrlTcp_;
      if (fd < 0) return false;
      const std::vector<uint8_t> out = raw ? bytes : Frame(bytes);
      return send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    }
    const sockaddr_in& to = data ? dataPeer_ : ctrlPeer_;
    // Control goes back from the port it arrived on (the RTP port in single-port mode).
    const int fd = data ? dataUdp_ : (ctrlFd_ >= 0 ? ctrlFd_ : ctrlUdp_);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(bytes.size());
  }

  const bool tcp_;
  std::atomic<bool> answer_;
  std::atomic<bool> stop_{false};
  uint16_t port_ = 0;
  int listen_ = -1;
  int dataUdp_ = -1;
  int ctrlUdp_ = -1;
  std::mutex mutex_;  // guards what follows
  int dataTcp_ = -1;
  int ctrlTcp_ = -1;
  int ctrlFd_ = -1;  // the UDP socket control last arrived on
  std::map<int, std::vector<uint8_t>> pending_;  // accepted connections not yet classified
  std::vector<uint8_t> dataStream_;
  std::vector<uint8_t> ctrlStream_;
  sockaddr_in dataPeer_{};
  sockaddr_in ctrlPeer_{};
  std::vector<Packet> packets_;
  std::thread thread_;
};

inline bool IsDataMap(const FakeBridge::Packet& p) { return p.data && IsDataMapPacket(p.bytes.data(), p.bytes.size()); }
inline bool IsCtrlMap(const FakeBridge::Packet& p) { return !p.data && IsCtrlMapPacket(p.bytes.data(), p.bytes.size()); }

// Records the connect outcome and the reports.
class Recorder : public rtp_Session::ConnectCallback, public rtp_Session::Callback {
 public:
  void OnTcpSuccess(rtp_Session* session) override { Add("TcpSuccess", session); }
  void OnTcpFail(rtp_Session* session) override { Add("TcpFail", session); }
  void OnUdpSuccess(rtp_Session* session) override { Add("UdpSuccess", session); }
  void OnUdpFail(rtp_Session* session) override { Add("UdpFail", session); }
  void SetSession(rtp_Session* session) override { Add("SetSession", session); }
  void OnLatency(int latency, int) override { Add("Latency " + std::to_string(latency), nullptr); }
  void OnNetworkConditions(rtp_Session::NetworkConditions current) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = current;
    ++conditions;
  }
  void OnSourceCreated(uint32_t ssrc, bool local) override {
    Add("SourceCreated " + std::to_string(ssrc) + (local ? " local" : ""), nullptr);
  }
  void OnSourceDestroyed(uint32_t ssrc, bool local) override {
    Add("SourceDestroyed " + std::to_string(ssrc) + (local ? " local" : ""), nullptr);
  }
  void OnLossReport(uint32_t ssrc, int tx, int rx) override {
    Add("Loss " + std::to_string(ssrc) + " " + std::to_string(tx) + " " + std::to_string(rx), nullptr);
  }
  void OnAmplitude(uint32_t ssrc, int amplitude) override {
    Add("Amplitude " + std::to_string(ssrc) + " " + std::to_string(amplitude), nullptr);
  }
  bool OnSourceChanged(uint32_t ssrc, const char* name, const char* cname, bool) override {
    Add("Changed " + std::to_string(ssrc) + " " + name + " " + cname, nullptr);
    return handleChanges.load();
  }
  void OnRemoteLayout(uint32_t ssrc, int window) override {
    Add("Layout " + std::to_string(ssrc) + " " + std::to_string(window), nullptr);
  }
  void OnAppValues(int a, int b, int c, int d) override {
    Add("App " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d),
        nullptr);
  }
  rtp_Session::NetworkConditions LastConditions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& e : Events())
      if (e.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::atomic<bool> handleChanges{true};
  void OnRtpPacket(Buffer* packet) override {
    Add("Rtp " + std::to_string(packet->length_), nullptr);
    Buffer::Free(packet);
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool Has(const std::string& event) {
    for (const std::string& e : Events())
      if (e == event) return true;
    return false;
  }
  bool WaitFor(const std::string& event, int limitMs = 5000) {
    return WaitUntil([&] { return Has(event); }, limitMs);
  }

  std::atomic<int> conditions{0};

 private:
  void Add(const std::string& event, rtp_Session*) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  rtp_Session::NetworkConditions last_;
};

// Opens the session's fields and hooks to the tests. Sessions driven without a thread call the loop's
// operations from the test thread.
class TestSession : public rtp_Session {
 public:
  using rtp_Session::send_signal;
  using rtp_Session::ctrl_address;
  using rtp_Session::ctrl_connecting;
  using rtp_Session::ctrl_mapper;
  using rtp_Session::ctrl_socket;
  using rtp_Session::data_address;
  using rtp_Session::data_connecting;
  using rtp_Session::data_keepalive_timer;
  using rtp_Session::data_mapper;
  using rtp_Session::data_send_buffer;
  using rtp_Session::data_socket;
  using rtp_Session::DoLoop;
  using rtp_Session::giveup_timer;
  using rtp_Session::initialized;
  using rtp_Session::reconnect_iface;
  using rtp_Session::reconnect_server;
  using rtp_Session::layout_lock;
  using rtp_Session::sources;

  // A thread that waits on a manual clock ends only when the clock moves: a test that stops early (a
  // failed assertion) must not hang here.
  ~TestSession() override { DestroyDriven(*this); }

  // Creates both NAT mappers, as start-up does with a session id.
  void CreateMappers() {
    data_mapper = NQ_ALLOCATOR.New<DataNatMapper>();
    ctrl_mapper = NQ_ALLOCATOR.New<CtrlNatMapper>();
    has_mappers = true;
  }
};

inline rtp_SessionParameters Parameters(const std::string& server, bool tcp, bool uniport, const std::string& id) {
  rtp_SessionParameters param;
  param.server = server;
  param.rtsp_session_id = id;
  param.uniport = uniport;
  param.tcp = tcp;
  param.priority = 2;
  return param;
}

// Stops a session whose thread waits on the manual clock: the clock runs while Destroy waits.
inline void DestroyOnClock(rtp_Session& session, nq::platform::ScopedManualClock& clock) {
  ClockDriver driver(clock.clock(), 10);
  session.Destroy();
}

}  // namespace sessiontest
