// Fuzz target: the session's own receive path over real loopback sockets: datagrams or a TCP byte stream
// arriving in pieces of any size (the session's frame reassembly), decryption into its buffer, the NAT
// reply check, and the RTP and RTCP dispatch to an owner. The first byte: TCP in bit 0, encryption in bits
// 1..2 (0 none, 1 DES, 2 AES128, 3 AES256), NAT mappers in bit 3, plaintexts that the target encrypts with
// the session's key first in bit 4, the control channel for the TCP stream in bit 5. The second byte: the
// TCP piece size. Over UDP the rest is records of a channel byte (odd: control), a 2-byte length and the
// datagram; over TCP it is the stream itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "FuzzTarget.h"
#include "rtp/Encryption.h"
#include "rtp/rtp_Session.h"
#include "runtime/Allocator.h"
#include "runtime/BufferPool.h"

namespace {

constexpr char kKey[] = "fuzz-session-key";
const char* const kTypes[] = {"NONE", "DES", "AES128", "AES256"};

// Opens the session's sockets and mappers to the harness.
class Session : public rtp_Session {
 public:
  using rtp_Session::ctrl_socket;
  using rtp_Session::data_socket;
  void CreateMappers() {
    data_mapper = NQ_ALLOCATOR.New<DataNatMapper>();
    ctrl_mapper = NQ_ALLOCATOR.New<CtrlNatMapper>();
    has_mappers = true;
  }
};

// An owner that takes what it is given.
class Owner : public rtp_Session::Callback {
 public:
  void OnRtpPacket(Buffer* packet) override { Buffer::Free(packet); }
};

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

// A descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The plaintext encrypted as the peer would, or the bytes as they are.
std::vector<uint8_t> Prepare(Encryption* encryption, bool data, const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> out(bytes, bytes + length);
  if (encryption == nullptr) return out;
  std::vector<uint8_t> cipher(length + 64);
  const int n = data ? encryption->EncryptRtp(cipher.data(), static_cast<int>(cipher.size()), bytes, static_cast<int>(length))
                     : encryption->EncryptRtcp(cipher.data(), static_cast<int>(cipher.size()), bytes, static_cast<int>(length));
  if (n >= 0) out.assign(cipher.begin(), cipher.begin() + n);
  return out;
}

void OverUdp(Session& session, Encryption* encryption, const uint8_t* data, size_t size) {
  Fd bridge{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address = Loopback(0);
  if (bridge.fd < 0 || bind(bridge.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
  if (!session.InitializeSockets(-1, 2, "udp$127.0.0.1", nullptr)) return;
  // Single-port mode: both channels talk to the bridge's one port.
  if (!session.ResolveAndConnect("udp$127.0.0.1:" + std::to_string(LocalPort(bridge.fd)), "", true)) return;
  const sockaddr_in dataTo = Loopback(LocalPort(session.data_socket.GetFd()));
  const sockaddr_in ctrlTo = Loopback(LocalPort(session.ctrl_socket.GetFd()));
  size_t at = 0;
  while (size - at >= 3 && session.data_socket.IsOpen() && session.ctrl_socket.IsOpen()) {
    const bool ctrl = (data[at] & 1) != 0;
    const size_t length = std::min<size_t>(static_cast<size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    const std::vector<uint8_t> datagram = Prepare(encryption, !ctrl, data + at + 3, length);
    at += 3 + length;
    const sockaddr_in& to = ctrl ? ctrlTo : dataTo;
    if (sendto(bridge.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0)
      continue;
    if (ctrl)
      session.OnCtrlReadable(false);
    else
      session.OnDataReadable(false);
  }
}

void OverTcp(Session& session, Encryption* encryption, bool ctrl, size_t piece, const uint8_t* data, size_t size) {
  Fd listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address = Loopback(0);
  if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener.fd, 4) != 0)
    return;
  if (!session.InitializeSockets(-1, 1, "tcp$127.0.0.1", nullptr)) return;
  if (!session.ResolveAndConnect("tcp$127.0.0.1:" + std::to_string(LocalPort(listener.fd)), "", true)) return;
  // Both connections reach the one listener; the one from the chosen channel's port carries the stream.
  const uint16_t wanted = LocalPort((ctrl ? session.ctrl_socket : session.data_socket).GetFd());
  Fd accepted[2];
  Fd* stream = nullptr;
  for (Fd& peer : accepted) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    peer.fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (peer.fd >= 0 && ntohs(from.sin_port) == wanted) stream = &peer;
  }
  if (stream == nullptr) return;
  // With encryption the whole input is one packet, encrypted and framed as the peer frames it.
  std::vector<uint8_t> bytes;
  if (encryption != nullptr) {
    const std::vector<uint8_t> packet = Prepare(encryption, !ctrl, data, std::min<size_t>(size, 8000));
    bytes = {static_cast<uint8_t>(packet.size() >> 8), static_cast<uint8_t>(packet.size())};
    bytes.insert(bytes.end(), packet.begin(), packet.end());
  } else {
    bytes.assign(data, data + size);
  }
  Socket& socket = ctrl ? session.ctrl_socket : session.data_socket;
  for (size_t at = 0; at < bytes.size() && socket.IsOpen();) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (send(stream->fd, bytes.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(n)) break;
    at += n;
    // Every packet needs a preamble of two bytes: this many reads take in all that arrived.
    for (size_t read = 0; read < n / 2 + 2 && socket.IsOpen(); ++read) {
      if (!(ctrl ? session.OnCtrlReadable(false) : session.OnDataReadable(false))) break;
    }
  }
}

std::vector<std::string> Seeds() {
  const std::string rtp = nq::fuzz::Bytes({0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0, 0, 0, 7, 1, 2, 3, 4});
  const std::string sr = nq::fuzz::Bytes({0x80, 200, 0x00, 0x06, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto record = [](bool ctrl, const std::string& bytes) {
    return std::string(1, ctrl ? '\1' : '\0') + static_cast<char>(bytes.size() >> 8) + static_cast<char>(bytes.size()) +
           bytes;
  };
  auto frame = [](const std::string& bytes) {
    return std::string(1, static_cast<char>(bytes.size() >> 8)) + static_cast<char>(bytes.size()) + bytes;
  };
  std::vector<std::string> seeds;
  // UDP: plain; plaintexts encrypted with AES128 first; with NAT mappers.
  for (char options : {'\x00', '\x14', '\x08'}) seeds.push_back(std::string(1, options) + '\0' + record(true, sr) + record(false, rtp));
  // TCP in pieces of 1 and 7 bytes, data and control streams, and one encrypted packet.
  seeds.push_back(std::string(1, '\x01') + '\x00' + frame(rtp) + frame(rtp) + frame(""));
  seeds.push_back(std::string(1, '\x21') + '\x06' + frame(sr) + frame(sr));
  seeds.push_back(std::string(1, '\x15') + '\x03' + rtp);
  return seeds;
}

}  // namespace

NQ_FUZZ_TARGET(session_receive, Seeds) {
  if (size < 2) return;
  const uint8_t options = data[0];
  const size_t piece = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  Owner owner;
  Session session;
  session.callback = &owner;
  // A source for SSRC 7 and one of the session's own senders, so that packets get past the look-ups.
  session.CreateSource(7);
  session.CreateSender("fuzz", "fuzz@example.org");
  const int cipher = (options >> 1) & 3;
  session.SetEncryption(cipher != 0 ? kKey : "", kTypes[cipher]);
  if ((options & 8) != 0) session.CreateMappers();
  Encryption encryption;
  RtpEncryptionType type = RTP_ENCRYPTION_DES;
  const bool encrypt = cipher != 0 && (options & 16) != 0 && SelectRtpEncryption(kKey, kTypes[cipher], type) &&
                       encryption.SetKey(type, kKey);
  if ((options & 1) != 0)
    OverTcp(session, encrypt ? &encryption : nullptr, (options & 32) != 0, piece, data, size);
  else
    OverUdp(session, encrypt ? &encryption : nullptr, data, size);
  session.CloseSockets();
  session.callback = nullptr;
}
