// Helpers for the end-to-end audio tests: an echoing bridge on loopback (UDP or TCP) that answers NAT
// "MAP" requests, announces the mixed stream and sends every audio packet back as that stream, and a
// session owner that feeds the received packets into a receive codec.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/codec/RxCodec.h"
#include "rtp/ByteOrder.h"
#include "rtp/Encryption.h"
#include "rtp/NatPacket.h"
#include "rtp/SessionTestSupport.h"
#include "rtp/rtp_Session.h"
#include "runtime/BufferPool.h"

namespace mainroad {

// The bridge's media endpoint: over UDP the RTP port and the RTCP port next to it, over TCP one listener
// whose connections are told apart by their first frame. NAT packets travel in the clear; everything else
// is decrypted and encrypted with the key when one is given. Each RTP packet from the client is kept and
// sent back with SSRC 0, the bridge's mixed stream; with swap set, each pair of packets goes back in
// reverse order.
class EchoBridge {
 public:
  EchoBridge(bool tcp, const std::string& key, bool swap = false, RtpEncryptionType cipher = RTP_ENCRYPTION_AES128)
      : tcp_(tcp), swap_(swap) {
    if (!key.empty()) encrypted_ = encryption_.SetKey(cipher, key);
    if (tcp_)
      listen_ = sessiontest::ListeningTcp(port_);
    else
      sessiontest::BoundUdpPair(data_, ctrl_, port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoBridge() {
    stop_.store(true);
    thread_.join();
    for (int fd : {listen_, data_, ctrl_, dataTcp_, ctrlTcp_})
      if (fd >= 0) close(fd);
    for (auto& entry : pending_) close(entry.first);
  }
  EchoBridge(const EchoBridge&) = delete;
  EchoBridge& operator=(const EchoBridge&) = delete;

  bool KeyInstalled() const { return encrypted_; }
  std::string Locator() const { return std::string(tcp_ ? "tcp$" : "udp$") + "127.0.0.1:" + std::to_string(port_); }

  // Both channels have mapped (UDP) or connected (TCP).
  bool PeersKnown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tcp_ ? dataTcp_ >= 0 && ctrlTcp_ >= 0 : dataPeer_.sin_port != 0 && ctrlPeer_.sin_port != 0;
  }

  // Sends an SR of the mixed stream (SSRC 0) on the control channel: the session creates its source.
  bool SendMixedStreamReport() {
    std::vector<uint8_t> report = {0x80, 200, 0x00, 0x06};
    report.resize(28, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (encrypted_) {
      uint8_t out[256];
      const int n = encryption_.EncryptRtcp(out, sizeof(out), report.data(), static_cast<int>(report.size()));
      if (n <= 0) return false;
      report.assign(out, out + n);
    }
    return SendLocked(false, report);
  }

  // The RTP packets received from the client, decrypted, in arrival order.
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Datagrams or frames on the data channel that were neither NAT packets nor decryptable RTP.
  int Undecodable() const { return undecodable_.load(); }
  // Received RTP packets whose bytes on the wire equalled their decrypted bytes.
  int InClear() const { return inClear_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      std::vector<pollfd> fds;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : {listen_, data_, ctrl_, dataTcp_, ctrlTcp_})
          if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
        for (auto& entry : pending_) fds.push_back(pollfd{entry.first, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 5) <= 0) continue;
      for (const pollfd& entry : fds) {
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (entry.fd == listen_) {
          const int fd = accept(listen_, nullptr, nullptr);
          if (fd < 0) continue;
          // Echoes go out at once, not held back for the acknowledgement of the previous one.
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          std::lock_guard<std::mutex> lock(mutex_);
          pending_[fd] = {};
        } else if (entry.fd == data_ || entry.fd == ctrl_) {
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
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    (fd == data_ ? dataPeer_ : ctrlPeer_) = from;
    Handle(fd == data_, std::vector<uint8_t>(area, area + n));
  }

  void ReadStream(int fd) {
    uint8_t area[9000];
    const ssize_t n = recv(fd, area, sizeof(area), 0);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t>* stream = fd == dataTcp_ ? &dataStream_ : fd == ctrlTcp_ ? &ctrlStream_ : nullptr;
    if (stream == nullptr && pending_.count(fd) != 0) stream = &pending_[fd];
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
      const size_t size = (static_cast<size_t>((*stream)[0]) << 8) | (*stream)[1];
      if (stream->size() < 2 + size) break;
      std::vector<uint8_t> bytes(stream->begin() + 2, stream->begin() + 2 + static_cast<long>(size));
      stream->erase(stream->begin(), stream->begin() + 2 + static_cast<long>(size));
      if (pending_.count(fd) != 0) {
        // The first frame of a connection is a NAT packet of its channel.
        const bool data = IsDataNatPacket(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
        const std::vector<uint8_t> rest = *stream;
        pending_.erase(fd);
        (data ? dataTcp_ : ctrlTcp_) = fd;
        (data ? dataStream_ : ctrlStream_) = rest;
        stream = data ? &dataStream_ : &ctrlStream_;
      }
      Handle(fd == dataTcp_, bytes);
    }
  }

  // mutex_ held.
  void Handle(bool data, const std::vector<uint8_t>& bytes) {
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    uint8_t out[9000];
    uint32_t length = 0;
    if (data && IsDataMapPacket(bytes.data(), size))
      length = FormatDataNatPacket(out, sizeof(out), kNatAckMap, nq::rtp::Get16(bytes.data() + 2));
    else if (!data && IsCtrlMapPacket(bytes.data(), size))
      length = FormatCtrlNatPacket(out, sizeof(out), kNatAckMap);
    if (length != 0) {
      SendLocked(data, std::vector<uint8_t>(out, out + length));
      return;
    }
    if (!data || IsDataNatPacket(bytes.data(), size) != 0) return;
    std::vector<uint8_t> packet = bytes;
    if (encrypted_) {
      const int n = encryption_.DecryptRtp(out, sizeof(out), bytes.data(), static_cast<int>(size));
      if (n < 12) {
        ++undecodable_;
        return;
      }
      packet.assign(out, out + n);
    }
    if (packet.size() < 12) {
      ++undecodable_;
      return;
    }
    if (packet == bytes) ++inClear_;
    received_.push_back(packet);
    nq::rtp::Put32(&packet[8], 0);
    if (encrypted_) {
      const int n = encryption_.EncryptRtp(out, sizeof(out), packet.data(), static_cast<int>(packet.size()));
      if (n <= 0) return;
      packet.assign(out, out + n);
    }
    if (swap_ && held_.empty()) {
      held_ = packet;
      return;
    }
    SendLocked(true, packet);
    if (!held_.empty()) SendLocked(true, held_);
    held_.clear();
  }

  // mutex_ held.
  bool SendLocked(bool data, const std::vector<uint8_t>& bytes) {
    if (tcp_) {
      const int fd = data ? dataTcp_ : ctrlTcp_;
      if (fd < 0) return false;
      const std::vector<uint8_t> frame = sessiontest::Frame(bytes);
      return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    const sockaddr_in& to = data ? dataPeer_ : ctrlPeer_;
    if (to.sin_port == 0) return false;
    return sendto(data ? data_ : ctrl_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(bytes.size());
  }

  const bool tcp_;
  const bool swap_;
  std::atomic<bool> stop_{false};
  std::atomic<int> undecodable_{0};
  std::atomic<int> inClear_{0};
  uint16_t port_ = 0;
  int listen_ = -1;
  int data_ = -1;
  int ctrl_ = -1;
  std::mutex mutex_;  // guards what follows
  bool encrypted_ = false;
  Encryption encryption_;
  int dataTcp_ = -1;
  int ctrlTcp_ = -1;
  std::map<int, std::vector<uint8_t>> pending_;  // accepted connections not yet classified
  std::vector<uint8_t> dataStream_;
  std::vector<uint8_t> ctrlStream_;
  sockaddr_in dataPeer_{};
  sockaddr_in ctrlPeer_{};
  std::vector<std::vector<uint8_t>> received_;
  std::vector<uint8_t> held_;  // the first packet of a pair being swapped
  std::thread thread_;
};

// The session's owner on the receive side, as the engine controller is: every RTP packet goes into the
// one receive codec under a lock that the playout side takes as well.
class ReceiveSide : public rtp_Session::Callback, public rtp_Session::ConnectCallback {
 public:
  explicit ReceiveSide(const nq::audio::AudioFormat& output) : rx_(output) {}

  void OnSourceCreated(uint32_t ssrc, bool isLocal) override {
    if (!isLocal && ssrc == 0) mixedStream_.store(true);
  }
  void OnRtpPacket(Buffer* packet) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (rx_.Push(static_cast<int>(packet->length_), packet->buffer_))
        ++pushed_;
      else
        ++refused_;
    }
    Buffer::Free(packet);
  }
  void OnTcpSuccess(rtp_Session*) override { connected_.store(true); }
  void OnUdpSuccess(rtp_Session*) override { connected_.store(true); }
  void OnTcpFail(rtp_Session*) override { failed_.store(true); }
  void OnUdpFail(rtp_Session*) override { failed_.store(true); }

  // One playout block.
  void Pull(AudioQueue& destination, int frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    rx_.Pull(destination, frames, false);
  }
  std::string EncodingName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rx_.EncodingName();
  }
  bool IsInvalid() { return rx_.IsInvalid(); }

  bool Connected() const { return connected_.load(); }
  bool Failed() const { return failed_.load(); }
  bool HasMixedStream() const { return mixedStream_.load(); }
  int Pushed() const { return pushed_.load(); }
  int Refused() const { return refused_.load(); }

 private:
  std::mutex mutex_;
  RxCodec rx_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> mixedStream_{false};
  std::atomic<int> pushed_{0};
  std::atomic<int> refused_{0};
};

}  // namespace mainroad
