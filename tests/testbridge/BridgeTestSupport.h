// Helpers for the test bridge's own tests: a raw signalling client on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Message.h"

namespace bridgetest {

// One TCP connection to the bridge's signalling port that writes raw text and reads whole responses.
class SignallingClient {
 public:
  explicit SignallingClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SignallingClient() {
    if (fd_ >= 0) close(fd_);
  }
  SignallingClient(const SignallingClient&) = delete;
  SignallingClient& operator=(const SignallingClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& text) {
    return fd_ >= 0 && send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // The next whole response, waiting at most limitMs; an invalid response when none came.
  nq::protocol::Response Read(int limitMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      nq::protocol::IStream in(input_);
      nq::protocol::Response response;
      if (response.Read(in)) {
        input_.erase(0, in.Position());
        return response;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(static_cast<int>(left.count()))) return nq::protocol::Response();
    }
  }
  // Sends the request and reads its response.
  nq::protocol::Response Exchange(const std::string& text) {
    if (!Send(text)) return nq::protocol::Response();
    return Read();
  }

  // Waits until the bridge has closed the connection; the bytes that came before it are kept.
  bool WaitClosed(int limitMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 10) <= 0) continue;
      char area[4096];
      const ssize_t n = recv(fd_, area, sizeof(area), 0);
      if (n <= 0) return true;
      input_.append(area, static_cast<size_t>(n));
    }
    return false;
  }
  const std::string& Unread() const { return input_; }

 private:
  bool Fill(int limitMs) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, limitMs) <= 0) return false;
    char area[4096];
    const ssize_t n = recv(fd_, area, sizeof(area), 0);
    if (n <= 0) return false;
    input_.append(area, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string input_;
};

// A request text with CSeq and the given header lines (each ending CR LF) and body.
inline std::string RequestText(const std::string& method, int cseq, const std::string& headers = "",
                               const std::string& body = "") {
  std::string text = method + " rtsp://127.0.0.1/audio RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
  if (!body.empty()) text += "Content-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

}  // namespace bridgetest

namespace bridgetest {

// A UDP socket on loopback standing in for one media channel of a client.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool SendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next datagram, waiting at most limitMs; empty when none came.
  std::vector<uint8_t> Receive(int limitMs = 5000) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, limitMs) <= 0) return {};
    uint8_t area[65536];
    const ssize_t n = recv(fd_, area, sizeof(area), 0);
    return n > 0 ? std::vector<uint8_t>(area, area + n) : std::vector<uint8_t>();
  }

 private:
  int fd_ = -1;
};

}  // namespace bridgetest
