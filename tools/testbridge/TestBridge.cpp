// The test bridge's thread, sockets and media: signalling connections, the UDP and TCP media endpoint,
// NAT replies, sender reports, the mixed stream, impairments and the records.
#include "TestBridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "BridgeSignalling.h"
#include "Impairer.h"
#include "MediaRecord.h"
#include "audio/codec/TxCodec.h"
#include "audio/file/AudioConfigPlayer.h"
#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"
#include "platform/Clock.h"
#include "protocol/Message.h"
#include "rtp/ByteOrder.h"
#include "rtp/Encryption.h"
#include "rtp/NatPacket.h"
#include "rtp/RTP_Packet.h"
#include "rtp/RtcpFormat.h"
#include "rtp/rtp_Queue.h"
#include "rtp/rtp_Source.h"
#include "runtime/Timer.h"

namespace nq::testbridge {

namespace {

// The port a client sends single-port UDP to.
constexpr uint16_t kSinglePortUdp = 46000;
// [ms] the real-time wait of one loop pass: the media clock is read this often.
constexpr int kPollMs = 2;
// [ms] the mixed stream's packet duration.
constexpr int kPacketMs = 20;
// [ms] a media pace that falls further behind than this (the clock jumped) starts again from now.
constexpr int64_t kMaxCatchUpMs = 200;
// [bytes] output kept for a connection that does not read; beyond it frames are dropped.
constexpr size_t kMaxPendingOutput = 1 << 20;
constexpr uint32_t kBridgeSsrc = 0;
constexpr size_t kMaxReportBlocks = 31;  // the most one SR holds
constexpr uint32_t kFirstParticipantSsrc = 5;

int64_t NowMs() { return GetTimeUs() / 1000; }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

int BoundUdp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  SetNonBlocking(fd);
  return fd;
}

int ListeningTcp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  SetNonBlocking(fd);
  return fd;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// One TCP connection with its unread input and unsent output.
struct Connection {
  int fd = -1;
  int number = 0;
  std::string input;
  std::string output;
};

// Sends what the connection has pending without waiting; false when the connection failed.
bool Flush(Connection& connection) {
  while (!connection.output.empty()) {
    const ssize_t n = send(connection.fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    connection.output.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Reads what the connection has; false when it ended or failed.
bool Receive(Connection& connection) {
  char area[8192];
  const ssize_t n = recv(connection.fd, area, sizeof(area), 0);
  if (n > 0) {
    connection.input.append(area, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// The media channels.
enum Path : int { kUdpData = 0, kUdpCtrl = 1, kTcpData = 2, kTcpCtrl = 3 };
bool IsData(int path) { return path == kUdpData || path == kTcpData; }
bool IsTcp(int path) { return path == kTcpData || path == kTcpCtrl; }

// RTCP or a control NAT packet; the data NAT packets look like RTCP at a glance (0xC8).
bool LooksLikeControl(const std::vector<uint8_t>& bytes) {
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  if (IsDataNatPacket(bytes.data(), size) != 0) return false;
  return IsCtrlNatPacket(bytes.data(), size) != 0 || (bytes.size() >= 2 && bytes[1] >= RTCP_SR && bytes[1] <= RTCP_APP);
}

// The text after the word of a NAT packet ("MAP 12345" gives "12345").
std::string NatArgument(const std::vector<uint8_t>& bytes, const char* word) {
  const size_t begin = kNatHeaderLength + std::strlen(word);
  if (bytes.size() <= begin) return "";
  std::string text(reinterpret_cast<const char*>(bytes.data() + begin), bytes.size() - begin);
  text = text.substr(0, text.find('\0'));
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first);
}

}  // namespace

// ---- records ----

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& entry : headers)
    if (entry.first == name) return true;
  return false;
}

size_t Snapshot::CountRequests(const std::string& method) const {
  return static_cast<size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const RecordedRequest& r) { return r.method == method; }));
}

const RecordedRequest* Snapshot::LastRequest(const std::string& method) const {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it)
    if (it->method == method) return &*it;
  return nullptr;
}

std::vector<uint32_t> Snapshot::ClientSsrcs() const {
  std::vector<uint32_t> ssrcs;
  for (const auto& entry : rtp)
    if (entry.first != kBridgeSsrc) ssrcs.push_back(entry.first);
  return ssrcs;
}

// ---- the bridge ----

class TestBridge::Core {
 public:
  explicit Core(Options options)
      : options_(std::move(options)), sendImpairer_(options_.seed), receiveImpairer_(options_.seed * 2654435761u + 1) {
    sendImpairer_.Set(options_.sendImpairment);
    receiveImpairer_.Set(options_.receiveImpairment);
    // A client drops a source it has not heard from for a while: reports come at least every 5 s.
    options_.reportIntervalMs = std::clamp(options_.reportIntervalMs, 20, 5000);
  }
  ~Core() {
    Stop();
    CloseFd(wake_);
  }

  bool Start();
  void Stop();
  bool IsRunning() const { return running_.load(); }

  // Read-only after Start.
  Options options_;
  uint16_t signallingPort_ = 0;
  MediaPorts mediaPorts_;

  mutable std::mutex mutex_;  // guards what follows up to the thread-only part
  mutable std::condition_variable changed_;
  Snapshot snapshot_;
  std::unique_ptr<BridgeSignalling> signalling_;
  std::string error_;
  Impairer sendImpairer_;     // what the bridge sends passes here
  Impairer receiveImpairer_;  // what it receives passes here before it is read

  std::atomic<bool> closeSignalling_{false};
  std::atomic<bool> reportNow_{false};
  std::atomic<bool> breakTcpMedia_{false};
  std::atomic<bool> clientKnown_{false};
  std::atomic<int64_t> silentUntilMs_{0};

  void Wake() {
    if (wake_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof(one));
      nq::platform::TouchClock();
    }
  }

 private:
  void Run();
  void CloseAll();
  void Changed() { changed_.notify_all(); }

  // Signalling.
  void AcceptSignalling();
  void ReadSignalling(Connection& connection);
  void CloseSignallingConnections();
  // Sends the provisional answers that are due (Options::provisionalEverySeconds).
  void SendProvisional();
  // BreakTcpMedia on the bridge's thread.
  void SendBrokenFrame();

  // Media input.
  void ReadDatagram(int fd);
  // The channel of a datagram that reached the UDP data port. In single-port mode the client's two
  // channels both send there, each from a socket of its own: a NAT packet names its channel and shows
  // which sender is which; any other packet belongs to the channel its sender mapped (encrypted RTP and
  // RTCP look alike), and only from a sender that mapped neither channel, or both, its form decides.
  int DataPortPath(const MediaPacket& packet);
  // The misbehaviours of the UDP control port; true when the packet goes no further.
  bool MisbehaveOnControl(const MediaPacket& packet);
  void AcceptMedia();
  void ReadMediaStream(Connection& connection, bool& alive);
  void Arrived(MediaPacket packet);
  void Handle(const MediaPacket& packet);
  void HandleData(const MediaPacket& packet);
  void HandleCtrl(const MediaPacket& packet);
  enum class Reading { Read, Unreadable, Undecided };
  // The packet in the clear, deciding from the packet's form whether the client encrypts.
  Reading Decrypt(bool rtcp, const std::vector<uint8_t>& raw, std::vector<uint8_t>& clear);
  // Counts one of the client's RTP packets (at least a 12-byte header) in its stream's receive statistics.
  void CountClientRtp(const std::vector<uint8_t>& packet);
  // A report block about each of the client's streams that has synchronised.
  std::vector<rtp_ReportBlockBytes> ClientReportBlocks();
  // Handles the packets that waited for that decision, once it is made.
  void ReplayUndecided();
  // A client (re)connected from a new address or connection: it hears the mixed stream's report again
  // before any RTP, and shows again whether it encrypts.
  void NewClient(const std::string& id);
  // NewClient, unless the first data packet from the new address or connection maps the current
  // client's session (the other side of its connection race).
  void MaybeNewClient(const std::vector<uint8_t>& first);

  // Media output.
  void Periodic(int64_t nowMs);
  void SendReports(int64_t nowMs);
  void SendGenerated(int64_t nowMs);
  void OpenGenerator(const std::string& encoding);
  // Encrypts when the client does and hands the packet to the send impairment.
  void Send(int path, std::vector<uint8_t> bytes, bool rtcp, bool plain);
  void Offer(int path, std::vector<uint8_t> bytes);
  void Transmit(const MediaPacket& packet);
  bool PeerKnown(int path) const;
  int CurrentDataPath() const { return currentTcp_ ? kTcpData : kUdpData; }
  // The client's media goes over TCP (or UDP) from now on. A change of transport sends the mixed stream's
  // report again at once on the new one, before any more RTP: the client may never have heard it there.
  void UseTransport(bool tcp);
  // Closes a TCP media connection, for whatever reason it ended. When it carried the client's data, the
  // media falls back to the client's UDP mapping (the losing side of a connection race is closed by the
  // client), or goes nowhere without one.
  void CloseMedia(Connection& connection);

  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int wake_ = -1;

  // --- the bridge thread's own (set up by Start before the thread runs) ---
  int signallingListen_ = -1;
  std::vector<Connection> signallingConnections_;
  int connectionCount_ = 0;
  int udpData_ = -1;
  int udpCtrl_ = -1;
  int tcpListen_ = -1;
  std::vector<Connection> pendingMedia_;  // TCP media connections not yet told apart by their first frame
  Connection tcpData_, tcpCtrl_;
  sockaddr_in udpDataPeer_{};
  sockaddr_in udpCtrlPeer_{};
  int udpCtrlFd_ = -1;        // the UDP socket control last arrived on (the data socket in single-port mode)
  // The senders that last mapped the data and the control channel on the UDP data port (address << 16 |
  // port; 0 none), in single-port mode.
  uint64_t dataPortDataSender_ = 0;
  uint64_t dataPortCtrlSender_ = 0;
  int udpForger_ = -1;        // another port, for forgeUdpControlReplies
  bool currentTcp_ = false;   // the client's media goes over TCP
  bool mediaSeen_ = false;    // a client's data channel is known
  bool trafficSeen_ = false;  // the client has sent RTP or RTCP: that decides the transport, not its mappings
  std::string clientId_;      // the session id the current client maps with; "" none
  int clientEncrypts_ = 0;    // 1 yes, -1 no, 0 not known yet
  Encryption encryption_;
  bool keyInstalled_ = false;
  int64_t stampMs_ = 0;  // [ms] clock time of the input or pass being handled: what it sends is made then
  std::vector<MediaPacket> undecided_;  // RTP that reads both encrypted and in the clear, oldest first
  // The current client's streams as received (after the receive impairment), reported on in the SRs; at most
  // as many as one SR has report blocks for.
  std::map<uint32_t, std::unique_ptr<rtp_Source>> clientSources_;
  int64_t nextReportMs_ = 0;
  bool reportSent_ = false;
  int64_t nextMediaMs_ = 0;
  uint16_t sequence_ = 1;
  uint32_t packetsSent_ = 0;
  uint32_t octetsSent_ = 0;
  std::vector<uint8_t> heldForSwap_;
  std::string generatorEncoding_;
  std::unique_ptr<TxCodec> generator_;
  std::unique_ptr<AudioQueue> generatorQueue_;
  std::unique_ptr<AudioConfigPlayer> wavPlayer_;
  double tonePhase_ = 0;
};

bool TestBridge::Core::Start() {
  if (running_.load()) return true;
  std::string failure;
  signallingListen_ = ListeningTcp(options_.port);
  if (signallingListen_ < 0) failure = "cannot listen on signalling port " + std::to_string(options_.port);
  if (failure.empty()) {
    if (options_.grantSinglePort) {
      udpData_ = BoundUdp(kSinglePortUdp);
      udpCtrl_ = BoundUdp(kSinglePortUdp + 1);
    } else {
      // RTCP goes to the RTP port plus one: find two free neighbours.
      for (int attempt = 0; attempt < 50 && udpCtrl_ < 0; ++attempt) {
        udpData_ = BoundUdp(0);
        const uint16_t port = udpData_ >= 0 ? LocalPort(udpData_) : 0;
        udpCtrl_ = port != 0 && port < 65535 ? BoundUdp(static_cast<uint16_t>(port + 1)) : -1;
        if (udpCtrl_ < 0) CloseFd(udpData_);
      }
    }
    if (udpData_ < 0 || udpCtrl_ < 0) failure = "cannot bind the UDP media ports";
  }
  if (failure.empty() && options_.forgeUdpControlReplies) {
    udpForger_ = BoundUdp(0);
    if (udpForger_ < 0) failure = "cannot bind the forger's UDP port";
  }
  if (failure.empty()) {
    tcpListen_ = ListeningTcp(0);
    if (tcpListen_ < 0) failure = "cannot listen on a TCP media port";
  }
  if (failure.empty() && wake_ < 0) {
    // Kept until the bridge is destroyed, so that a switch thrown while it stops wakes nothing closed.
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) failure = "cannot create the wake-up event";
  }
  if (failure.empty()) {
    int size = 1 << 20;
    setsockopt(udpData_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    signallingPort_ = LocalPort(signallingListen_);
    mediaPorts_.udp = LocalPort(udpData_);
    mediaPorts_.tcp = LocalPort(tcpListen_);
    udpCtrlFd_ = udpCtrl_;
    if (!options_.portFile.empty()) {
      // Written whole under another name first, so a script never reads half a number.
      const std::string temporary = options_.portFile + ".tmp";
      std::ofstream out(temporary, std::ios::trunc);
      out << signallingPort_ << "\n";
      out.close();
      if (!out || std::rename(temporary.c_str(), options_.portFile.c_str()) != 0)
        failure = "cannot write the port file " + options_.portFile;
    }
  }
  if (!failure.empty()) {
    CloseAll();
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = failure;
    return false;
  }
  if (!options_.credential.empty()) {
    RtpEncryptionType cipher = RTP_ENCRYPTION_AES128;
    if (SelectRtpEncryption(options_.credential, options_.encryptionType, cipher))
      keyInstalled_ = encryption_.SetKey(cipher, options_.credential);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalling_ = std::make_unique<BridgeSignalling>(options_, mediaPorts_);
    error_.clear();
  }
  stop_.store(false);
  running_.store(true);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TestBridge::Core::Stop() {
  if (thread_.joinable()) {
    stop_.store(true);
    Wake();
    thread_.join();
  }
  running_.store(false);
  CloseAll();
  generator_.reset();
  generatorQueue_.reset();
  wavPlayer_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  sendImpairer_.Clear();
  receiveImpairer_.Clear();
}

void TestBridge::Core::CloseAll() {
  for (Connection& connection : signallingConnections_) CloseFd(connection.fd);
  signallingConnections_.clear();
  for (Connection& connection : pendingMedia_) CloseFd(connection.fd);
  pendingMedia_.clear();
  CloseFd(tcpData_.fd);
  CloseFd(tcpCtrl_.fd);
  CloseFd(signallingListen_);
  CloseFd(udpData_);
  CloseFd(udpCtrl_);
  CloseFd(udpForger_);
  CloseFd(tcpListen_);
}

void TestBridge::Core::Run() {
  // With a manual clock the loop is a clock wait: a pass that finds no input at a time already handled
  // confirms it, and a pass that did work (input, or output due at a new time) makes every other waiter
  // look again, so time never moves while what the bridge sent is unseen.
  std::optional<nq::platform::ClockWaitScope> waiting;
  nq::platform::ClockSource* waitingOn = nullptr;
  int64_t handledMs = -1;
  while (!stop_.load()) {
    nq::platform::ClockSource& clock = nq::platform::GetClockSource();
    if (&clock != waitingOn) {
      waiting.reset();
      waiting.emplace(clock);
      waitingOn = &clock;
    }
    const uint64_t generation = waiting->Generation();
    std::vector<pollfd> fds;
    auto watch = [&fds](int fd, bool write) {
      if (fd >= 0) fds.push_back(pollfd{fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0});
    };
    watch(wake_, false);
    watch(signallingListen_, false);
    watch(udpData_, false);
    watch(udpCtrl_, false);
    watch(tcpListen_, false);
    for (const Connection& c : signallingConnections_) watch(c.fd, !c.output.empty());
    for (const Connection& c : pendingMedia_) watch(c.fd, false);
    watch(tcpData_.fd, !tcpData_.output.empty());
    watch(tcpCtrl_.fd, !tcpCtrl_.output.empty());
    int ready = 0;
    if (clock.IsManual()) {
      const timespec slice{0, 500 * 1000};
      ready = ppoll(fds.data(), fds.size(), &slice, nullptr);
    } else {
      ready = poll(fds.data(), fds.size(), kPollMs);
    }
    if (ready > 0) {
      for (const pollfd& entry : fds) {
        if (entry.revents == 0) continue;
        const int fd = entry.fd;
        if (fd == wake_) {
          uint64_t count = 0;
          [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof(count));
        } else if (fd == signallingListen_) {
          AcceptSignalling();
        } else if (fd == udpData_ || fd == udpCtrl_) {
          ReadDatagram(fd);
        } else if (fd == tcpListen_) {
          AcceptMedia();
        }
      }
      // Connections: looked up again, since a pass may have closed or classified some.
      for (const pollfd& entry : fds) {
        if (entry.revents == 0) continue;
        for (Connection& c : signallingConnections_)
          if (c.fd == entry.fd) {
            if ((entry.revents & POLLOUT) != 0 && !Flush(c)) CloseFd(c.fd);
            if (c.fd >= 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadSignalling(c);
          }
        for (Connection* c : {&tcpData_, &tcpCtrl_, static_cast<Connection*>(nullptr)}) {
          if (c == nullptr || c->fd != entry.fd) continue;
          bool alive = true;
          if ((entry.revents & POLLOUT) != 0) alive = Flush(*c);
          if (alive && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadMediaStream(*c, alive);
          if (!alive) CloseMedia(*c);
        }
        for (Connection& c : pendingMedia_)
          if (c.fd == entry.fd && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            bool alive = true;
            ReadMediaStream(c, alive);
            if (!alive) CloseFd(c.fd);
          }
      }
      signallingConnections_.erase(std::remove_if(signallingConnections_.begin(), signallingConnections_.end(),
                                                   [](const Connection& c) { return c.fd < 0; }),
                                   signallingConnections_.end());
      pendingMedia_.erase(std::remove_if(pendingMedia_.begin(), pendingMedia_.end(),
                                         [](const Connection& c) { return c.fd < 0; }),
                          pendingMedia_.end());
    }
    bool worked = ready > 0;
    if (closeSignalling_.exchange(false)) CloseSignallingConnections(), worked = true;
    if (options_.provisionalEverySeconds > 0) SendProvisional();
    if (breakTcpMedia_.exchange(false)) SendBrokenFrame(), worked = true;
    const int64_t nowMs = NowMs();
    Periodic(nowMs);
    if (clock.IsManual()) {
      if (worked || nowMs != handledMs) {
        handledMs = nowMs;
        nq::platform::TouchClock();
      } else {
        waiting->Confirm(generation);
      }
    }
  }
}

// ---- signalling ----

void TestBridge::Core::AcceptSignalling() {
  const int fd = accept4(signallingListen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  Connection connection;
  connection.fd = fd;
  connection.number = ++connectionCount_;
  signallingConnections_.push_back(connection);
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.signallingConnections = connectionCount_;
  Changed();
}

void TestBridge::Core::ReadSignalling(Connection& connection) {
  if (!Receive(connection)) {
    CloseFd(connection.fd);
    return;
  }
  for (;;) {
    nq::protocol::Request request;
    const Cut cut = CutRequest(connection.input, request);
    if (cut == Cut::NeedMore) break;
    if (cut == Cut::Malformed) {
      connection.output += BridgeSignalling::BadRequest();
      Flush(connection);
      CloseFd(connection.fd);
      return;
    }
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answer = signalling_->Handle(request, connection.number, snapshot_);
      Changed();
    }
    connection.output += answer;
    if (connection.output.size() > kMaxPendingOutput) {
      // A client that sends requests and never reads its answers.
      CloseFd(connection.fd);
      return;
    }
  }
  if (!Flush(connection)) CloseFd(connection.fd);
}

void TestBridge::Core::SendProvisional() {
  std::set<int> open;
  for (const Connection& c : signallingConnections_)
    if (c.fd >= 0) open.insert(c.number);
  std::map<int, std::string> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    due = signalling_->DueProvisional(open, NowMs(), snapshot_);
    if (!due.empty()) Changed();
  }
  for (Connection& c : signallingConnections_) {
    auto found = due.find(c.number);
    if (found == due.end() || c.fd < 0) continue;
    c.output += found->second;
    if (!Flush(c)) CloseFd(c.fd);
  }
}

void TestBridge::Core::CloseSignallingConnections() {
  for (Connection& connection : signallingConnections_) CloseFd(connection.fd);
  signallingConnections_.clear();
}

// ---- media input ----

void TestBridge::Core::ReadDatagram(int fd) {
  uint8_t area[65536];
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const ssize_t n = recvfrom(fd, area, sizeof(area), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    MediaPacket packet;
    packet.peerAddress = ntohl(from.sin_addr.s_addr);
    packet.peerPort = ntohs(from.sin_port);
    packet.bytes.assign(area, area + n);
    if (fd == udpCtrl_ && MisbehaveOnControl(packet)) continue;
    packet.path = fd == udpCtrl_ ? kUdpCtrl : DataPortPath(packet);
    if (packet.path == kUdpCtrl) udpCtrlFd_ = fd;
    Arrived(std::move(packet));
  }
}

int TestBridge::Core::DataPortPath(const MediaPacket& packet) {
  if (!options_.grantSinglePort) return kUdpData;
  const uint8_t* bytes = packet.bytes.data();
  const uint32_t size = static_cast<uint32_t>(packet.bytes.size());
  const uint64_t sender = (static_cast<uint64_t>(packet.peerAddress) << 16) | packet.peerPort;
  if (IsDataNatPacket(bytes, size) != 0) {
    dataPortDataSender_ = sender;
    return kUdpData;
  }
  if (IsCtrlNatPacket(bytes, size) != 0) {
    dataPortCtrlSender_ = sender;
    return kUdpCtrl;
  }
  const bool data = sender == dataPortDataSender_;
  if (data != (sender == dataPortCtrlSender_)) return data ? kUdpData : kUdpCtrl;
  return LooksLikeRtcp(bytes, packet.bytes.size()) ? kUdpCtrl : kUdpData;
}

bool TestBridge::Core::MisbehaveOnControl(const MediaPacket& packet) {
  if (!options_.firewallUdpControl && !options_.forgeUdpControlReplies) return false;
  const uint32_t size = static_cast<uint32_t>(packet.bytes.size());
  const bool map = IsCtrlMapPacket(packet.bytes.data(), size);
  if (map && options_.forgeUdpControlReplies) {
    uint8_t out[256];
    const uint32_t length = FormatCtrlNatPacket(out, sizeof(out), kNatAckMap);
    sockaddr_in to = Loopback(packet.peerPort);
    to.sin_addr.s_addr = htonl(packet.peerAddress);
    sendto(udpForger_, out, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    std::lock_guard<std::mutex> lock(mutex_);
    ++snapshot_.forgedReplies;
    Changed();
  }
  if (!options_.firewallUdpControl) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (map) ++snapshot_.ctrlMaps;
  Changed();
  return true;
}

void TestBridge::Core::AcceptMedia() {
  const int fd = accept4(tcpListen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // Packets go out at once, not held back for the acknowledgement of the previous one.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Connection connection;
  connection.fd = fd;
  pendingMedia_.push_back(connection);
}

void TestBridge::Core::ReadMediaStream(Connection& connection, bool& alive) {
  if (!Receive(connection)) {
    alive = false;
    return;
  }
  std::vector<std::vector<uint8_t>> frames;
  bool whole = true;  // no frame announced more than a packet may hold
  std::string& input = connection.input;
  while (input.size() >= rtp_TcpPreamble::kSize) {
    const size_t size = (static_cast<size_t>(static_cast<uint8_t>(input[0])) << 8) | static_cast<uint8_t>(input[1]);
    if (size > rtp_TcpPreamble::kMaxPacket) {
      whole = false;
      break;
    }
    if (input.size() < rtp_TcpPreamble::kSize + size) break;
    frames.emplace_back(input.begin() + rtp_TcpPreamble::kSize,
                        input.begin() + static_cast<long>(rtp_TcpPreamble::kSize + size));
    input.erase(0, rtp_TcpPreamble::kSize + size);
  }
  int path = &connection == &tcpData_ ? kTcpData : &connection == &tcpCtrl_ ? kTcpCtrl : -1;
  if (path < 0 && !frames.empty()) {
    // The first frame of a connection tells which channel it is; a newer connection of a channel
    // replaces the older one.
    const bool data = !LooksLikeControl(frames.front());
    Connection& channel = data ? tcpData_ : tcpCtrl_;
    CloseFd(channel.fd);
    channel = connection;
    connection.fd = -1;
    path = data ? kTcpData : kTcpCtrl;
    if (data) MaybeNewClient(frames.front());
    // A new control connection hears the mixed stream's report at once, as a new UDP control peer does.
    if (!data && currentTcp_) reportSent_ = false;
    if (!whole) CloseMedia(channel);
    whole = true;
  }
  if (!whole) alive = false;
  for (std::vector<uint8_t>& frame : frames) {
    MediaPacket packet;
    packet.path = path;
    packet.bytes = std::move(frame);
    Arrived(std::move(packet));
  }
}

void TestBridge::Core::Arrived(MediaPacket packet) {
  const bool tcp = IsTcp(packet.path);
  if ((tcp && !options_.answerTcp) || (!tcp && !options_.answerUdp)) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++snapshot_.mediaDropped;
    Changed();
    return;
  }
  std::vector<MediaPacket> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiveImpairer_.Offer(std::move(packet), NowMs(), snapshot_.receiveCounts);
    due = receiveImpairer_.TakeDue(NowMs());
  }
  for (const MediaPacket& next : due) Handle(next);
}

void TestBridge::Core::Handle(const MediaPacket& packet) {
  stampMs_ = NowMs();
  if (IsData(packet.path))
    HandleData(packet);
  else
    HandleCtrl(packet);
}

TestBridge::Core::Reading TestBridge::Core::Decrypt(bool rtcp, const std::vector<uint8_t>& raw,
                                                    std::vector<uint8_t>& clear) {
  const int size = static_cast<int>(raw.size());
  const bool clearForm = rtcp ? LooksLikeRtcp(raw.data(), raw.size()) : (size >= 12 && (raw[0] >> 6) == 2);
  if (!keyInstalled_ || clientEncrypts_ < 0) {
    clear = raw;
    return clearForm ? Reading::Read : Reading::Unreadable;
  }
  std::vector<uint8_t> out(raw.size() + 32);
  const int n = rtcp ? encryption_.DecryptRtcp(out.data(), static_cast<int>(out.size()), raw.data(), size)
                     : encryption_.DecryptRtp(out.data(), static_cast<int>(out.size()), raw.data(), size);
  bool decrypted = rtcp ? n >= 8 && LooksLikeRtcp(out.data(), static_cast<size_t>(n)) : n >= 12 && (out[0] >> 6) == 2;
  if (decrypted && !rtcp && n < size) {
    // Encrypted RTP is padded with zeros up to its count byte.
    for (int i = n; i < size - 1; ++i) decrypted = decrypted && out[static_cast<size_t>(i)] == 0;
    decrypted = decrypted && out[static_cast<size_t>(size - 1)] == size - n;
  }
  if (decrypted) out.resize(static_cast<size_t>(n));
  if (clientEncrypts_ > 0) {
    if (!decrypted) return Reading::Unreadable;
    clear = out;
    return Reading::Read;
  }
  // Not known yet: a form that reads only one way decides it.
  if (decrypted != clearForm) {
    clientEncrypts_ = decrypted ? 1 : -1;
    clear = decrypted ? out : raw;
    return Reading::Read;
  }
  if (!clearForm) return Reading::Unreadable;
  if (rtcp) {
    clear = raw;
    return Reading::Read;
  }
  // Both read (an RTP packet of whole cipher blocks): it waits until another packet decides.
  return Reading::Undecided;
}

void TestBridge::Core::HandleData(const MediaPacket& packet) {
  const std::vector<uint8_t>& bytes = packet.bytes;
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  const bool tcp = IsTcp(packet.path);
  if (IsDataNatPacket(bytes.data(), size) != 0) {
    if (!tcp) {
      if (ntohs(udpDataPeer_.sin_port) != packet.peerPort || ntohl(udpDataPeer_.sin_addr.s_addr) != packet.peerAddress)
        MaybeNewClient(bytes);
      udpDataPeer_ = Loopback(packet.peerPort);
      udpDataPeer_.sin_addr.s_addr = htonl(packet.peerAddress);
    }
    // Until the client sends RTP or RTCP, the loser of its connection race maps as well: the latest
    // mapping decides. Once RTP or RTCP came, that decides.
    if (!trafficSeen_) UseTransport(tcp);
    uint8_t out[256];
    uint32_t length = 0;
    bool demap = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (IsDataMapPacket(bytes.data(), size)) {
        ++snapshot_.dataMaps;
        const std::string id = NatArgument(bytes, kNatMap);
        if (std::find(snapshot_.mapIds.begin(), snapshot_.mapIds.end(), id) == snapshot_.mapIds.end())
          snapshot_.mapIds.push_back(id);
        length = FormatDataNatPacket(out, sizeof(out), kNatAckMap, nq::rtp::Get16(bytes.data() + 2));
      } else if (IsDataDemapPacket(bytes.data(), size)) {
        ++snapshot_.demaps;
        length = FormatDataNatPacket(out, sizeof(out), kNatAckDemap, nq::rtp::Get16(bytes.data() + 2));
        demap = true;
      } else if (MatchDataNatCommand(bytes.data(), size, kNatHeartbeat) != 0) {
        ++snapshot_.heartbeats;
      }
      Changed();
    }
    clientKnown_.store(true);
    if (length != 0) Send(packet.path, std::vector<uint8_t>(out, out + length), false, true);
    if (demap && !tcp) {
      // The client gave the UDP mapping up: media goes over TCP if that is connected, else nowhere.
      udpDataPeer_ = sockaddr_in{};
      if (tcpData_.fd >= 0)
        UseTransport(true);
      else
        mediaSeen_ = false;
    }
    return;
  }
  std::vector<uint8_t> clear;
  const int decidedBefore = clientEncrypts_;
  const Reading reading = Decrypt(false, bytes, clear);
  if (reading == Reading::Undecided) {
    constexpr size_t kMaxUndecided = 64;
    if (undecided_.size() < kMaxUndecided) {
      undecided_.push_back(packet);
      return;
    }
  }
  if (reading != Reading::Read || clear.size() < 12) {
    // In single-port mode an encrypted RTCP compound may land here.
    if (packet.path == kUdpData && udpCtrlFd_ != udpCtrl_) {
      MediaPacket ctrl = packet;
      ctrl.path = kUdpCtrl;
      HandleCtrl(ctrl);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++snapshot_.undecodable;
    Changed();
    return;
  }
  if (!tcp && udpDataPeer_.sin_port == 0) {
    NewClient("");
    udpDataPeer_ = Loopback(packet.peerPort);
    udpDataPeer_.sin_addr.s_addr = htonl(packet.peerAddress);
  }
  // The packets held while the form was undecided came before this one, which decided it: they are
  // recorded and echoed first, so the record keeps the order of arrival.
  if (decidedBefore == 0 && clientEncrypts_ != 0) ReplayUndecided();
  // The client's media goes where its latest RTP or RTCP came from.
  UseTransport(tcp);
  trafficSeen_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordRtp(clear.data(), clear.size(), snapshot_);
    snapshot_.clientEncrypts = clientEncrypts_ > 0;
    Changed();
  }
  CountClientRtp(clear);
  clientKnown_.store(true);
  if (options_.source != MediaSource::Echo || !reportSent_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signalling_->Playing()) return;
    ++snapshot_.rtpSent;
  }
  nq::rtp::Put32(&clear[8], kBridgeSsrc);
  ++packetsSent_;
  octetsSent_ += static_cast<uint32_t>(clear.size() - 12);
  if (options_.swapPairs && heldForSwap_.empty()) {
    heldForSwap_ = clear;
    return;
  }
  Send(packet.path, clear, false, false);
  if (!heldForSwap_.empty()) Send(packet.path, heldForSwap_, false, false);
  heldForSwap_.clear();
}

void TestBridge::Core::HandleCtrl(const MediaPacket& packet) {
  const std::vector<uint8_t>& bytes = packet.bytes;
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  const bool tcp = IsTcp(packet.path);
  if (!tcp) {
    // A new control peer hears the mixed stream's report at once (the last one may have gone to a peer
    // that is gone, or was heard before this client mapped), and RTP waits for it.
    if (ntohs(udpCtrlPeer_.sin_port) != packet.peerPort || ntohl(udpCtrlPeer_.sin_addr.s_addr) != packet.peerAddress) {
      if (!currentTcp_) reportSent_ = false;
    }
    udpCtrlPeer_ = Loopback(packet.peerPort);
    udpCtrlPeer_.sin_addr.s_addr = htonl(packet.peerAddress);
  }
  if (IsCtrlNatPacket(bytes.data(), size) != 0) {
    uint8_t out[256];
    uint32_t length = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (IsCtrlMapPacket(bytes.data(), size)) {
        ++snapshot_.ctrlMaps;
        length = FormatCtrlNatPacket(out, sizeof(out), kNatAckMap);
      } else if (IsCtrlDemapPacket(bytes.data(), size)) {
        ++snapshot_.demaps;
        length = FormatCtrlNatPacket(out, sizeof(out), kNatAckDemap);
      } else if (MatchCtrlNatCommand(bytes.data(), size, kNatHeartbeat) != 0) {
        ++snapshot_.heartbeats;
      }
      Changed();
    }
    if (length != 0) Send(packet.path, std::vector<uint8_t>(out, out + length), true, true);
    return;
  }
  std::vector<uint8_t> clear;
  const int decidedBefore = clientEncrypts_;
  const bool read = Decrypt(true, bytes, clear) == Reading::Read;
  bool recorded = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recorded = read && RecordRtcp(clear.data(), clear.size(), snapshot_);
    if (!recorded) ++snapshot_.undecodable;
    snapshot_.clientEncrypts = clientEncrypts_ > 0;
    Changed();
  }
  // A control channel without a data channel beside it (a client that only listens keeps sending reports)
  // decides nothing: the media needs a data peer on that transport.
  if (recorded && PeerKnown(tcp ? kTcpData : kUdpData)) {
    UseTransport(tcp);
    trafficSeen_ = true;
  }
  if (decidedBefore == 0 && clientEncrypts_ != 0) ReplayUndecided();
}

void TestBridge::Core::MaybeNewClient(const std::vector<uint8_t>& first) {
  // The two sessions of one client's connection race map with the same session id; a client that
  // connects again has set up a new session (or maps with none).
  const bool map = IsDataMapPacket(first.data(), static_cast<uint32_t>(first.size()));
  const std::string id = map ? NatArgument(first, kNatMap) : "";
  if (id.empty() || id != clientId_) NewClient(id);
}

void TestBridge::Core::NewClient(const std::string& id) {
  clientId_ = id;
  reportSent_ = false;
  trafficSeen_ = false;
  clientEncrypts_ = 0;
  undecided_.clear();
  clientSources_.clear();
  heldForSwap_.clear();
}

void TestBridge::Core::ReplayUndecided() {
  std::vector<MediaPacket> waiting;
  waiting.swap(undecided_);
  for (const MediaPacket& packet : waiting) HandleData(packet);
}

// ---- media output ----

bool TestBridge::Core::PeerKnown(int path) const {
  switch (path) {
    case kUdpData:
      return udpDataPeer_.sin_port != 0;
    case kUdpCtrl:
      return udpCtrlPeer_.sin_port != 0;
    case kTcpData:
      return tcpData_.fd >= 0;
    default:
      return tcpCtrl_.fd >= 0;
  }
}

void TestBridge::Core::SendBrokenFrame() {
  if (tcpData_.fd < 0) return;
  // The length prefix alone: the client cannot take it for a packet, whatever follows.
  tcpData_.output.append("\xFF\xFF", 2);
  if (!Flush(tcpData_)) CloseMedia(tcpData_);
  std::lock_guard<std::mutex> lock(mutex_);
  ++snapshot_.tcpMediaBreaks;
  Changed();
}

void TestBridge::Core::UseTransport(bool tcp) {
  if (mediaSeen_ && currentTcp_ == tcp) return;
  const bool switched = currentTcp_ != tcp;
  currentTcp_ = tcp;
  mediaSeen_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_.mediaTransport = tcp ? "tcp" : "udp";
    Changed();
  }
  if (switched && reportSent_) {
    // Sent now if the new transport's control channel is known, else as soon as it is (no RTP before it).
    reportSent_ = false;
    SendReports(NowMs());
  }
}

void TestBridge::Core::CloseMedia(Connection& connection) {
  CloseFd(connection.fd);
  if (&connection != &tcpData_ || !currentTcp_) return;
  trafficSeen_ = false;
  if (udpDataPeer_.sin_port != 0)
    UseTransport(false);
  else
    mediaSeen_ = false;
}

void TestBridge::Core::Send(int path, std::vector<uint8_t> bytes, bool rtcp, bool plain) {
  if (!plain && keyInstalled_ && clientEncrypts_ == 0) {
    // Whether the client encrypts is not known yet: it gets both forms and reads the one it can (the
    // other does not parse, or names a source it has not heard of).
    Offer(path, bytes);
  }
  if (!plain && keyInstalled_ && clientEncrypts_ >= 0) {
    std::vector<uint8_t> out(bytes.size() + 64);
    const int n = rtcp ? encryption_.EncryptRtcp(out.data(), static_cast<int>(out.size()), bytes.data(),
                                                  static_cast<int>(bytes.size()))
                       : encryption_.EncryptRtp(out.data(), static_cast<int>(out.size()), bytes.data(),
                                                 static_cast<int>(bytes.size()));
    if (n <= 0) return;
    out.resize(static_cast<size_t>(n));
    bytes.swap(out);
  }
  Offer(path, std::move(bytes));
}

void TestBridge::Core::Offer(int path, std::vector<uint8_t> bytes) {
  // Silence is judged when the packet is made (the clock may move before it leaves) and again when it
  // is due to leave.
  if (stampMs_ < silentUntilMs_.load()) return;
  MediaPacket packet;
  packet.path = path;
  packet.bytes = std::move(bytes);
  if (!IsTcp(path)) {
    // Addressed now: the peer may change while the packet is delayed.
    const sockaddr_in& to = path == kUdpData ? udpDataPeer_ : udpCtrlPeer_;
    packet.peerAddress = ntohl(to.sin_addr.s_addr);
    packet.peerPort = ntohs(to.sin_port);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sendImpairer_.Offer(std::move(packet), NowMs(), snapshot_.sendCounts);
}

void TestBridge::Core::Transmit(const MediaPacket& packet) {
  if (NowMs() < silentUntilMs_.load()) return;
  if (IsTcp(packet.path)) {
    Connection& connection = packet.path == kTcpData ? tcpData_ : tcpCtrl_;
    if (connection.fd < 0 || connection.output.size() > kMaxPendingOutput) return;
    const size_t size = packet.bytes.size();
    connection.output.push_back(static_cast<char>(size >> 8));
    connection.output.push_back(static_cast<char>(size & 0xFF));
    connection.output.append(reinterpret_cast<const char*>(packet.bytes.data()), size);
    if (!Flush(connection)) CloseMedia(connection);
    return;
  }
  const bool data = packet.path == kUdpData;
  if (packet.peerPort == 0) return;
  sockaddr_in to = Loopback(packet.peerPort);
  to.sin_addr.s_addr = htonl(packet.peerAddress);
  // Control goes back from the port it arrived on (the data port in single-port mode).
  sendto(data ? udpData_ : udpCtrlFd_, packet.bytes.data(), packet.bytes.size(), 0,
         reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

void TestBridge::Core::Periodic(int64_t nowMs) {
  stampMs_ = nowMs;
  std::vector<MediaPacket> received;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received = receiveImpairer_.TakeDue(nowMs);
  }
  for (const MediaPacket& due : received) Handle(due);
  if (mediaSeen_) {
    SendReports(nowMs);
    SendGenerated(nowMs);
  }
  std::vector<MediaPacket> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = sendImpairer_.TakeDue(nowMs);
  }
  for (const MediaPacket& packet : out) Transmit(packet);
}

void TestBridge::Core::CountClientRtp(const std::vector<uint8_t>& packet) {
  const uint32_t ssrc = nq::rtp::Get32(packet.data() + 8);
  auto found = clientSources_.find(ssrc);
  if (found == clientSources_.end()) {
    if (ssrc == kBridgeSsrc || clientSources_.size() >= kMaxReportBlocks) return;
    found = clientSources_.emplace(ssrc, std::make_unique<rtp_Source>(ssrc)).first;
  }
  found->second->UpdateSequence(packet.data(), static_cast<uint32_t>(packet.size()), 0);
}

std::vector<rtp_ReportBlockBytes> TestBridge::Core::ClientReportBlocks() {
  // Each block samples the loss since the previous one, as a bridge's receiver statistics do.
  std::vector<rtp_ReportBlockBytes> blocks;
  std::vector<uint8_t> block;
  for (auto& [ssrc, source] : clientSources_) {
    if (!source->FormatReportBlock(block, false) || block.size() != rtp_ReportBlock::kSize) continue;
    rtp_ReportBlockBytes bytes;
    std::copy(block.begin(), block.end(), bytes.begin());
    blocks.push_back(bytes);
  }
  return blocks;
}

void TestBridge::Core::SendReports(int64_t nowMs) {
  const int ctrlPath = currentTcp_ ? kTcpCtrl : kUdpCtrl;
  if (!PeerKnown(ctrlPath)) return;
  const bool asked = reportNow_.exchange(false);
  if (!asked && reportSent_ && nowMs < nextReportMs_) return;
  if (nowMs < silentUntilMs_.load()) return;
  nextReportMs_ = nowMs + options_.reportIntervalMs;
  std::vector<uint8_t> report;
  FormatRtcpReport(RTCP_SR, kBridgeSsrc, packetsSent_, octetsSent_, ClientReportBlocks(), {}, report);
  Send(ctrlPath, report, true, false);
  for (int i = 0; i < options_.participants; ++i) {
    const uint32_t ssrc = kFirstParticipantSsrc + static_cast<uint32_t>(i);
    std::vector<uint8_t> compound;
    FormatRtcpReport(RTCP_SR, ssrc, 0, 0, {}, {}, compound);
    std::vector<uint8_t> sdes;
    const std::string name = "Participant " + std::to_string(i + 1);
    FormatSdesPacket(ssrc, {{RTCP_SDES_NAME, name}, {RTCP_SDES_CNAME, "participant" + std::to_string(i + 1) + "@testbridge"}},
                     {}, sdes);
    compound.insert(compound.end(), sdes.begin(), sdes.end());
    Send(ctrlPath, compound, true, false);
  }
  reportSent_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  ++snapshot_.senderReportsSent;
  Changed();
}

void TestBridge::Core::OpenGenerator(const std::string& encoding) {
  generator_.reset();
  generatorQueue_.reset();
  generatorEncoding_ = encoding;
  const nq::audio::AudioFormat codec = nq::audio::AudioFormat::FromName(encoding);
  if (codec.IsInvalid()) return;
  const nq::audio::AudioFormat input(nq::audio::AUDIO_L16, codec.SampleRate(), 1);
  auto generator = std::make_unique<TxCodec>(input, codec);
  if (generator->IsInvalid()) return;
  generator_ = std::move(generator);
  generatorQueue_ = std::make_unique<AudioQueue>(input);
  if (options_.source == MediaSource::Wav && !wavPlayer_) {
    wavPlayer_ = std::make_unique<AudioConfigPlayer>(options_.wavFile, 0, true);
    if (wavPlayer_->IsInvalid()) wavPlayer_.reset();
  }
}

void TestBridge::Core::SendGenerated(int64_t nowMs) {
  if (options_.source != MediaSource::Tone && options_.source != MediaSource::Wav) return;
  if (!reportSent_) return;
  std::string encoding;
  bool playing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    encoding = signalling_->RequestedEncoding().empty() ? options_.encoding : signalling_->RequestedEncoding();
    playing = signalling_->Playing();
  }
  if (encoding != generatorEncoding_) OpenGenerator(encoding);
  if (generator_ == nullptr) return;
  if (nextMediaMs_ == 0 || nowMs - nextMediaMs_ > kMaxCatchUpMs) nextMediaMs_ = nowMs;
  const int dataPath = CurrentDataPath();
  while (nextMediaMs_ <= nowMs) {
    nextMediaMs_ += kPacketMs;
    const uint32_t rate = generatorQueue_->Format().SampleRate();
    const uint32_t frames = rate * kPacketMs / 1000;
    if (options_.source == MediaSource::Wav && wavPlayer_ != nullptr) {
      wavPlayer_->Play(generatorQueue_->FrameCount() + frames, *generatorQueue_);
    } else if (options_.source == MediaSource::Tone) {
      std::vector<int16_t> samples(frames);
      const double step = 2 * M_PI * options_.toneHz / rate;
      for (int16_t& sample : samples) {
        sample = static_cast<int16_t>(std::lround(9830.0 * std::sin(tonePhase_)));
        tonePhase_ = std::fmod(tonePhase_ + step, 2 * M_PI);
      }
      generatorQueue_->PushFrames(frames, samples.data());
    } else {
      generatorQueue_->PushSilence(frames);
    }
    if (!generator_->Encode(*generatorQueue_)) continue;
    RTP_Packet packet(12, nullptr, 0);
    while (generator_->GetPacket(packet)) {
      if (!playing || !PeerKnown(dataPath) || nowMs < silentUntilMs_.load()) continue;
      packet.SetVersion(2);
      packet.SetSsrc(kBridgeSsrc);
      packet.SetSequenceNumber(sequence_++);
      std::vector<uint8_t> bytes(packet.GetBuffer(), packet.GetBuffer() + packet.GetLength());
      ++packetsSent_;
      octetsSent_ += packet.GetPayloadLength();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++snapshot_.rtpSent;
      }
      Send(dataPath, std::move(bytes), false, false);
    }
  }
}

// ---- the public face ----

TestBridge::TestBridge(Options options) : core_(std::make_unique<Core>(std::move(options))) {}
TestBridge::~TestBridge() { Stop(); }

bool TestBridge::Start() { return core_->Start(); }
void TestBridge::Stop() { core_->Stop(); }
bool TestBridge::IsRunning() const { return core_->IsRunning(); }

std::string TestBridge::Error() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  return core_->error_;
}

uint16_t TestBridge::SignallingPort() const { return core_->signallingPort_; }
uint16_t TestBridge::UdpPort() const { return core_->mediaPorts_.udp; }
uint16_t TestBridge::TcpPort() const { return core_->mediaPorts_.tcp; }
std::string TestBridge::Url() const { return "rtsp://127.0.0.1:" + std::to_string(SignallingPort()) + "/audio"; }
std::string TestBridge::UdpLocator() const { return "udp$127.0.0.1:" + std::to_string(UdpPort()); }
std::string TestBridge::TcpLocator() const { return "tcp$127.0.0.1:" + std::to_string(TcpPort()); }

Snapshot TestBridge::GetSnapshot() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  return core_->snapshot_;
}

bool TestBridge::WaitFor(const std::function<bool(const Snapshot&)>& condition, int limitMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // A thread that takes part in a manual clock waits on it here, so time may move while the condition is false.
  nq::platform::ClockSource& clock = nq::platform::ConditionWaitClock();
  const bool takesPart = clock.IsManual();
  nq::platform::ClockWaitScope waiting(clock);
  // Woken by every change; the short bound also covers conditions on the clock.
  const auto slice = takesPart ? std::chrono::microseconds(500) : std::chrono::microseconds(20000);
  std::unique_lock<std::mutex> lock(core_->mutex_);
  for (;;) {
    const uint64_t generation = waiting.Generation();
    if (condition(core_->snapshot_)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    waiting.Confirm(generation);
    core_->changed_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + slice));
  }
}

void TestBridge::SilenceMedia(int durationMs) { core_->silentUntilMs_.store(NowMs() + durationMs); }

void TestBridge::CloseSignalling() {
  core_->closeSignalling_.store(true);
  core_->Wake();
}

void TestBridge::SetNeverAnswer(bool neverAnswer) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  if (core_->signalling_) core_->signalling_->SetNeverAnswer(neverAnswer);
  core_->options_.neverAnswer = neverAnswer;
}

void TestBridge::SetImpairments(const Impairment& send, const Impairment& receive) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  core_->sendImpairer_.Set(send);
  core_->receiveImpairer_.Set(receive);
}

void TestBridge::BreakTcpMedia() {
  core_->breakTcpMedia_.store(true);
  core_->Wake();
}

bool TestBridge::SendSenderReport() {
  if (!core_->clientKnown_.load()) return false;
  core_->reportNow_.store(true);
  core_->Wake();
  return true;
}

std::string TestBridge::Summary() const {
  const Snapshot s = GetSnapshot();
  std::ostringstream out;
  out << "testbridge summary\n";
  out << "  signalling: " << s.signallingConnections << " connection(s), " << s.requests.size()
      << " request(s), " << s.sessions << " session(s) open\n";
  std::map<std::string, std::map<int, int>> byMethod;
  for (const RecordedRequest& r : s.requests) ++byMethod[r.method][r.status];
  for (const auto& [method, statuses] : byMethod) {
    out << "    " << method << ":";
    for (const auto& [status, count] : statuses) out << " " << count << "x" << (status == 0 ? std::string("unanswered") : std::to_string(status));
    out << "\n";
  }
  for (const auto& [name, value] : s.parameters) out << "    parameter " << name << " = " << value << "\n";
  out << "  media: transport " << (s.mediaTransport.empty() ? "none" : s.mediaTransport) << ", client encrypts "
      << (s.clientEncrypts ? "yes" : "no") << ", MAP data " << s.dataMaps << " ctrl " << s.ctrlMaps << ", DEMAP "
      << s.demaps << ", HEARTBEAT " << s.heartbeats << ", undecodable " << s.undecodable << ", dropped unanswered "
      << s.mediaDropped << "\n";
  for (const auto& [ssrc, stream] : s.rtp) {
    out << "    RTP from SSRC " << ssrc << ": " << stream.packets << " packet(s), " << stream.bytes << " bytes, types";
    for (const auto& [type, count] : stream.payloadTypes) out << " " << type << "x" << count;
    out << ", markers " << stream.markers << ", lost " << stream.Lost() << " in " << stream.gaps << " gap(s), late "
        << stream.late << "\n";
  }
  for (const auto& [ssrc, source] : s.rtcp) {
    out << "    RTCP from SSRC " << ssrc << ": " << source.senderReports << " SR, " << source.receiverReports << " RR";
    for (const auto& [type, text] : source.sdes) out << ", SDES " << type << " \"" << text << "\"";
    for (const auto& [name, text] : source.priv) out << ", " << name << " \"" << text << "\"";
    if (source.bye) out << ", BYE";
    out << "\n";
  }
  out << "  sent: " << s.rtpSent << " RTP packet(s), " << s.senderReportsSent << " sender report(s)\n";
  auto counts = [&out](const char* name, const ImpairmentCounts& c) {
    out << "  " << name << " impairment: " << c.passed << " packet(s), " << c.dropped << " dropped, " << c.duplicated
        << " duplicated, " << c.reordered << " reordered\n";
  };
  counts("send", s.sendCounts);
  counts("receive", s.receiveCounts);
  return out.str();
}

}  // namespace nq::testbridge
