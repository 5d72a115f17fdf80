// RTP session: opening and binding the two sockets, resolving and connecting, start-up with the connect
// waits and the NAT rounds, reconnection, closing, and the NAT mapping and keepalive packets.
#include <cstdlib>
#include <sstream>

#include "platform/Sockets.h"
#include "rtp/NatPacket.h"
#include "rtp/RtpPacketCheck.h"
#include "rtp/rtp_Sender.h"
#include "rtp/rtp_Session.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace {

// A whole decimal number, or -1.
int ParseDecimal(const std::string& text) {
  if (text.empty() || text.size() > 9) return -1;
  for (char c : text)
    if (c < '0' || c > '9') return -1;
  return std::atoi(text.c_str());
}

const char* Enabled(bool on) { return on ? "enabled" : "disabled"; }

// The NAT packets a channel sends.
enum NatKind { kNatKindHeartbeat, kNatKindMap, kNatKindDemap };

}  // namespace

std::string rtp_Session::SocketErrorText(int error) {
  std::ostringstream out;
  Socket::ErrorText(out, error);
  return out.str();
}

rtp_Session::Channel rtp_Session::DataChannel() {
  return Channel{true,          "data",           "data_socket",   data_socket,          data_address,
                 data_send_buffer, data_receive_buffer, data_connecting, data_keepalive_timer, data_bytes_received};
}

rtp_Session::Channel rtp_Session::CtrlChannel() {
  return Channel{false,         "ctrl",           "ctrl_socket",   ctrl_socket,          ctrl_address,
                 ctrl_send_buffer, ctrl_receive_buffer, ctrl_connecting, ctrl_keepalive_timer, ctrl_bytes_received};
}

NatMapper* rtp_Session::Mapper(const Channel& channel) const {
  return channel.data ? static_cast<NatMapper*>(data_mapper) : static_cast<NatMapper*>(ctrl_mapper);
}

// Both sockets are reopened, so a second call discards whatever either socket held before. Any
// failure in opening, non-blocking mode, binding or the bind text returns false at once and leaves
// the sockets half set up. DSCP and TCP_NODELAY failures are only traced.
bool rtp_Session::InitializeSockets(int dscp, int socketType, const std::string& bindText, LocalPorts* ports) {
  TRACE_LOG(TRACE_DEBUG1,
            "InitializeSockets(dscp = " << dscp << ", type = " << socketType << ", iface = " << bindText << ")");
  Socket* sockets[2] = {&data_socket, &ctrl_socket};
  const char* names[2] = {"data_socket", "ctrl_socket"};
  for (int i = 0; i < 2; ++i) {
    if (sockets[i]->IsOpen()) sockets[i]->Close();
    if (!sockets[i]->Open(SOCKET_FAMILY_IPV4, socketType, 0)) {
      TRACE_LOG(TRACE_ERROR, names[i] << " Open() failed: " << SocketErrorText(Socket::GetLastError()));
      return false;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!sockets[i]->SetNonBlocking(true)) {
      TRACE_LOG(TRACE_WARNING, names[i] << " SetNonBlocking() failed: " << SocketErrorText(Socket::GetLastError()));
      return false;
    }
  }
  if (dscp != -1) {
    for (int i = 0; i < 2; ++i)
      if (!sockets[i]->SetDscp(dscp))
        TRACE_LOG(TRACE_ERROR, names[i] << " SetDscp() failed: " << SocketErrorText(Socket::GetLastError()));
  }
  for (int i = 0; i < 2; ++i) {
    if (!sockets[i]->IsStream()) continue;
    TRACE_LOG(TRACE_DEBUG1, "Setting " << names[i] << " TCP_NODELAY = " << 1);
    if (!sockets[i]->SetOption(Socket::kOptionNoDelay, 1, Socket::kLevelTcp))
      TRACE_LOG(TRACE_ERROR,
                "Unable to set " << names[i] << " TCP_NODELAY: " << SocketErrorText(Socket::GetLastError()));
  }

  std::string dataText;
  std::string ctrlText;
  // Wildcard binds give both sockets the same any-address text, so each gets a port the system
  // picks.
  if (bindText == "udp$" || bindText == "udp$0.0.0.0") {
    dataText = ctrlText = "udp$0.0.0.0";
  } else if (bindText == "tcp$" || bindText == "tcp$0.0.0.0") {
    dataText = ctrlText = "tcp$0.0.0.0";
  } else {
    std::string host;
    uint16_t port = 0;
    if (!Socket::GetParameterInfo(bindText, host, port)) {
      TRACE_LOG(TRACE_ERROR, "Socket::GetParameterInfo(" << bindText << ") failed!");
      return false;
    }
    // An IPv6 host is bracketed so that the "host:port" text built below parses with the port
    // split off the last colon.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // Without a named port the system chooses the control port as well; port 1 would be a fixed,
    // privileged port that every session would fight over.
    const int ctrlPort = port == 0 ? 0 : (port + 1) & 0xFFFF;
    dataText = bindText;
    ctrlText = std::string(socketType == SOCKET_TYPE_DATAGRAM ? "udp$" : "tcp$") + host + ":" +
               std::to_string(ctrlPort);
  }
  TRACE_LOG(TRACE_DEBUG1, " data_iface = " << dataText);
  TRACE_LOG(TRACE_DEBUG1, " ctrl_iface = " << ctrlText);
  const std::string texts[2] = {dataText, ctrlText};
  for (int i = 0; i < 2; ++i) {
    if (!sockets[i]->Bind(texts[i], 0, false)) {
      TRACE_LOG(TRACE_ERROR, names[i] << " Bind() failed: " << SocketErrorText(Socket::GetLastError()));
      return false;
    }
  }
  for (int i = 0; i < 2; ++i) {
    std::string host;
    std::string service;
    int port = 0;
    // A failed lookup or a service text that is not a plain number gives port 0; the max turns
    // ParseDecimal's -1 into 0.
    if (sockets[i]->GetLocalName(host, service, false)) port = std::max(ParseDecimal(service), 0);
    if (ports != nullptr) {
      ports->host = host;
      (i == 0 ? ports->dataPort : ports->ctrlPort) = port;
      ports->set = true;
    }
    TRACE_LOG(TRACE_DEBUG1, names[i] << " - port =  " << port);
  }
  // ReinitializeNetwork binds again with this data text.
  reconnect_iface = dataText;
  return true;
}

// Parses the server text, resolves it and points both channels at the first address returned. It
// optionally reopens the sockets on bindText. Stream sockets then start a non-blocking connect.
// True means the connect has completed or is still pending, not that the peer is reachable. Every
// failure returns false without closing the sockets.
bool rtp_Session::ResolveAndConnect(const std::string& serverText, const std::string& bindText, bool uniportMode) {
  reconnect_timer.Restart();
  TRACE_LOG(TRACE_DEBUG1, "Resolving connection parameters:");
  if (serverText.empty()) {
    TRACE_LOG(TRACE_WARNING, "Server not specified");
    return false;
  }
  std::string host;
  std::string service;
  int family = 0;
  int socketType = 0;
  int subtype = 0;
  Socket::Options options;
  if (!Socket::ParseParameter(serverText, host, service, family, socketType, subtype, options)) {
    TRACE_LOG(TRACE_WARNING, "Invalid server name");
    return false;
  }
  // A server text that names no socket type means UDP.
  if (socketType == 0) socketType = SOCKET_TYPE_DATAGRAM;
  TRACE_LOG(TRACE_DEBUG1, "    remote_hostname = \"" << host << "\"");
  TRACE_LOG(TRACE_DEBUG1, "    remote_service  = \"" << service << "\"");
  TRACE_LOG(TRACE_DEBUG1, "    socket_family   = " << static_cast<SocketFamily>(family));
  TRACE_LOG(TRACE_DEBUG1, "    socket_type     = " << static_cast<SocketType>(socketType));
  TRACE_LOG(TRACE_DEBUG1, "    socket_subtype  = " << subtype);
  {
    std::ostringstream list;
    FormatOptionList(list, options);
    TRACE_LOG(TRACE_DEBUG1, "    socket_options  = (" << list.str() << ")");
  }
  // The service is looked up for the transport actually used. Port 0 is refused as an unknown
  // service.
  const uint16_t port = Socket::GetServicePort(service, socketType == SOCKET_TYPE_STREAM ? "tcp" : "udp");
  if (port == 0) {
    TRACE_LOG(TRACE_WARNING, "\"" << service << "\": Invalid service name");
    return false;
  }
  TRACE_LOG(TRACE_DEBUG1, "    remote_port     = " << port);

  int dscp = -1;
  auto option = options.find("dscp");
  if (option != options.end()) {
    dscp = Socket::ParseDscp(option->second);
    if (dscp == -1) {
      TRACE_LOG(TRACE_WARNING, "\"" << option->second << "\": Invalid DSCP");
      return false;
    }
  } else {
    TRACE_LOG(TRACE_INFO, "DSCP not specified");
  }
  int ttl = kDefaultTtl;
  option = options.find("ttl");
  if (option != options.end()) {
    // ParseDecimal gives -1 for empty, signed or over-long text, so the range check also rejects
    // malformed values.
    ttl = ParseDecimal(option->second);
    if (ttl < 0 || ttl > 255) {
      TRACE_LOG(TRACE_WARNING, "\"" << option->second << "\": Invalid TTL");
      return false;
    }
  } else {
    TRACE_LOG(TRACE_INFO, "TTL  not specified; default=" << kDefaultTtl);
  }

  std::vector<Socket::AddressInfo> list;
  if (!Socket::GetAddressInfo(list, family, host, service, socketType, subtype, 0)) {
    TRACE_LOG(TRACE_ERROR, "Unable to resolve remote hostname/port");
    return false;
  }
  if (list.empty()) {
    TRACE_LOG(TRACE_ERROR, "Address list is empty ");
    return false;
  }
  // Only the first resolved address is tried. A multicast address is refused because the session
  // connects point to point.
  const Socket::AddressInfo& entry = list.front();
  if (entry.address.IsMulticast()) {
    TRACE_LOG(TRACE_ERROR, "Unable to connect to " << entry.address << "...");
    return false;
  }
  // With an empty bindText the sockets opened earlier are kept as they are, along with their DSCP
  // and bind address.
  if (!bindText.empty()) {
    LocalPorts scratch;
    // The resolved entry's type wins over the parsed one when the resolver reports one.
    if (!InitializeSockets(dscp, entry.type != 0 ? entry.type : socketType, bindText, &scratch)) {
      TRACE_LOG(TRACE_ERROR, "Unable to initialize sockets, dscp = " << dscp << ", iface = " << bindText);
      return false;
    }
  }
  Socket* sockets[2] = {&data_socket, &ctrl_socket};
  const char* names[2] = {"data_socket", "ctrl_socket"};
  for (int i = 0; i < 2; ++i) {
    if (sockets[i]->GetFamily() != SOCKET_FAMILY_IPV4) continue;
    TRACE_LOG(TRACE_DEBUG1, "Setting " << names[i] << " IP_TTL = " << ttl);
    if (!sockets[i]->SetOption(Socket::kOptionTtl, ttl, Socket::kLevelIp)) {
      TRACE_LOG(TRACE_WARNING, "Unable to set " << names[i] << " IP_TTL: " << SocketErrorText(Socket::GetLastError()));
      return false;
    }
  }

  reconnect_server = serverText;
  reconnect_uniport = uniportMode;
  {
    SingleLock lock(&sources_lock);
    data_address = entry.address;
    // In uniport mode both channels share one remote address. Otherwise control goes to the
    // address's next port.
    ctrl_address = uniportMode ? entry.address : entry.address.NextPort();
  }
  data_timer.Restart();
  data_interval = 0;
  ctrl_timer.Restart();
  ctrl_interval = 0;

  if (data_socket.IsStream()) {
    // The connect timer starts just before Connect. OnDataConnected turns its elapsed time into
    // the data RTT.
    connect_timer.Restart();
    TRACE_LOG(TRACE_DEBUG1, "Connecting data_socket to " << data_address);
    if (data_socket.Connect(data_address)) {
      OnDataConnected();
    } else if (Socket::GetLastError() == SOCKET_WOULD_BLOCK) {
      data_connecting = true;
    } else {
      TRACE_LOG(TRACE_ERROR, "Connect: " << SocketErrorText(Socket::GetLastError()));
      return false;
    }
  }
  if (ctrl_socket.IsStream() && ctrl_socket.IsOpen()) {
    TRACE_LOG(TRACE_DEBUG1, "Connecting ctrl_socket to " << ctrl_address);
    if (ctrl_socket.Connect(ctrl_address)) {
      OnCtrlConnected();
    } else if (Socket::GetLastError() == SOCKET_WOULD_BLOCK) {
      ctrl_connecting = true;
    } else {
      TRACE_LOG(TRACE_ERROR, "Connect: " << SocketErrorText(Socket::GetLastError()));
      return false;
    }
  }

  TRACE_LOG(TRACE_DEBUG1, "Setting data_socket SO_SNDBUF = " << kSocketBufferSize);
  if (!data_socket.SetOption(Socket::kOptionSendBuffer, kSocketBufferSize, Socket::kLevelSocket))
    TRACE_LOG(TRACE_ERROR, "Unable to set data_socket SO_SNDBUF: " << SocketErrorText(Socket::GetLastError()));
  TRACE_LOG(TRACE_DEBUG1, "Setting data_socket SO_RCVBUF = " << kSocketBufferSize);
  if (!data_socket.SetOption(Socket::kOptionReceiveBuffer, kSocketBufferSize, Socket::kLevelSocket))
    TRACE_LOG(TRACE_ERROR, "Unable to set data_socket SO_RCVBUF: " << SocketErrorText(Socket::GetLastError()));

  SingleLock lock(&senders_lock);
  // Every sender's data and control state is cleared after the new connection is set up.
  for (auto& entryOfSender : senders) {
    entryOfSender.second->ClearData();
    entryOfSender.second->ClearCtrl();
  }
  return true;
}

// Runs when the data connect finishes, whether at once or after a wait. A pending socket error
// closes both sockets, so a caller must check IsClosed afterwards.
void rtp_Session::OnDataConnected() {
  data_connecting = false;
  const SocketError error = data_socket.GetError();
  if (error != SOCKET_SUCCESS) {
    TRACE_LOG(TRACE_DEBUG1, "Unable to connect to " << data_address << ": " << SocketErrorText(error));
    CloseSockets();
    return;
  }
  TRACE_LOG(TRACE_DEBUG1, "Connected Socket(DATA) to " << data_address);
  TRACE_LOG(TRACE_DEBUG1, "Interface(DATA) = " << data_socket.GetLocalText(false));
  if (data_socket.IsStream()) {
    SingleLock lock(&sources_lock);
    data_rtt.SetRtt(connect_timer.Elapsed());
    TRACE_LOG(TRACE_DEBUG1, "Data RTT = " << data_rtt.GetRtt());
  }
  if (data_mapper != nullptr) {
    DoDataMapping(rtsp_session_id);
    DoDataMapping(rtsp_session_id);
  }
  // The delta counts only the bytes dropped since the last query, which here means those dropped
  // while the connect was pending.
  const uint64_t dropped = data_bytes_dropped.GetDelta();
  if (dropped != 0) TRACE_LOG(TRACE_INFO, dropped << " data bytes(s) dropped during connection attempt");
}

void rtp_Session::OnCtrlConnected() {
  ctrl_connecting = false;
  const SocketError error = ctrl_socket.GetError();
  if (error != SOCKET_SUCCESS) {
    TRACE_LOG(TRACE_ERROR, "Unable to connect to " << ctrl_address << ": " << SocketErrorText(error));
    CloseSockets();
    return;
  }
  TRACE_LOG(TRACE_DEBUG1, "Connected Socket(CTRL) to " << ctrl_address);
  TRACE_LOG(TRACE_DEBUG1, "Interface(CTRL) = " << ctrl_socket.GetLocalText(false));
  if (ctrl_mapper != nullptr) {
    DoCtrlMapping(rtsp_session_id);
    DoCtrlMapping(rtsp_session_id);
  }
}

// Connects the session, waits for pending stream connects, then either sends keepalives or
// completes NAT mapping. Returns 10 on success and 0 otherwise. Every failure path, except a stop,
// closes the sockets and reports OnConnectFailed.
int rtp_Session::PerformInitialization() {
  TRACE_LOG(TRACE_DEBUG1, "Performing initialization...");
  // One start-up of the socket library for every session of the process.
  static const bool socketsStarted = nq::platform::SocketStartup(1, 1);
  if (!socketsStarted) {
    TRACE_LOG(TRACE_ERROR, "Unable to initialize sockets interface");
    OnConnectFailed();
    return 0;
  }

  bool connected = ResolveAndConnect(server, iface, uniport);
  // A connect still under way is awaited; one that completed at once was handled by ResolveAndConnect.
  struct Wait {
    Socket& socket;
    Socket::Address& address;
    bool& connecting;
    void (rtp_Session::*completed)();
  };
  const Wait waits[2] = {{data_socket, data_address, data_connecting, &rtp_Session::OnDataConnected},
                         {ctrl_socket, ctrl_address, ctrl_connecting, &rtp_Session::OnCtrlConnected}};
  for (const Wait& wait : waits) {
    // The loop stops on the first failure, so a failed data connect never waits on the control
    // socket.
    if (!connected) break;
    if (wait.socket.IsStream() && wait.connecting) {
      Socket::Set writable{&wait.socket};
      Socket::Set failed{&wait.socket};
      const bool ready = Socket::Select(nullptr, &writable, &failed, kConnectWaitMs, &stop_signal);
      // Destroyed while connecting: the thread ends without a report.
      if (stop_signal.IsSet()) return 0;
      // A select that returns without readiness is treated as a timeout error, so a silent peer
      // fails after kConnectWaitMs.
      const int error = !ready ? static_cast<int>(SOCKET_TIMED_OUT) : static_cast<int>(wait.socket.GetError());
      if (error != SOCKET_SUCCESS) {
        TRACE_LOG(TRACE_WARNING, "Unable to connect to " << wait.address << ": " << SocketErrorText(error));
        connected = false;
        break;
      }
      (this->*wait.completed)();
    }
    // A completion that found an error has closed the sockets.
    if (data_socket.IsClosed() || ctrl_socket.IsClosed()) connected = false;
  }
  if (connected) {
    SetEncryption(key, type);
    // Without an RTSP session id, only a datagram heartbeat is sent on each datagram channel. With
    // an id, mapping must succeed on both channels before the session counts as connected.
    if (rtsp_session_id.empty()) {
      if (data_socket.IsDatagram()) DoDataKeepalive();
      if (ctrl_socket.IsDatagram()) DoCtrlKeepalive();
    } else {
      data_mapper = NQ_ALLOCATOR.New<DataNatMapper>();
      ctrl_mapper = NQ_ALLOCATOR.New<CtrlNatMapper>();
      has_mappers = true;
      bool mapped = false;
      while (!mapped) {
        // Each channel asks only when its mapper's schedule says so, and a mapped channel asks no more:
        // a reply (or any packet) that ends the wait early must not start another request at once, or a
        // bridge that answers one channel only is flooded with requests until the mapping gives up.
        const bool dataPending = !data_mapper->IsMapped();
        const bool ctrlPending = !ctrl_mapper->IsMapped();
        // A mapper that has died while still unmapped ends the rounds. With mapped still false,
        // the connect then fails.
        if ((dataPending && data_mapper->HasDied()) || (ctrlPending && ctrl_mapper->HasDied())) break;
        if (dataPending && !RefreshDataMapping(rtsp_session_id)) break;
        if (ctrlPending && !RefreshCtrlMapping(rtsp_session_id)) break;
        Socket::Set read;
        if (data_socket.IsOpen()) read.push_back(&data_socket);
        if (ctrl_socket.IsOpen()) read.push_back(&ctrl_socket);
        // Each round waits up to kNatRoundMs for incoming packets. The readable handlers let
        // replies reach the mappers.
        if (Socket::Select(&read, nullptr, nullptr, kNatRoundMs, &stop_signal)) {
          for (Socket* socket : read) {
            if (socket == &data_socket && data_socket.IsOpen()) OnDataReadable(true);
            if (socket == &ctrl_socket && ctrl_socket.IsOpen()) OnCtrlReadable(true);
          }
        }
        // Stopping mid-mapping ends the thread with 0 and no failure report, the same as a stop
        // during the connect waits.
        if (!running_.load() || stop_signal.IsSet()) return 0;
        mapped = data_mapper->IsMapped() && ctrl_mapper->IsMapped();
      }
      if (mapped) {
        TRACE_LOG(TRACE_DEBUG1, "Initialized NAT mapping, rtsp_session_id = " << rtsp_session_id);
      } else {
        TRACE_LOG(TRACE_ERROR, "NAT mapping failed, rtsp_session_id = " << rtsp_session_id);
        connected = false;
      }
    }
  }
  if (!connected) {
    CloseSockets();
    OnConnectFailed();
    return 0;
  }
  TRACE_LOG(TRACE_DEBUG1, "Completed initialization!");
  OnConnected();
  return 10;
}

// Reconnects with the saved server, bind text and uniport mode. A success clears the give-up
// timer. The first failure starts that timer and still returns true. Later failures return true
// until kGiveUpMs has passed since that first failure, then false.
bool rtp_Session::ReinitializeNetwork() {
  TRACE_LOG(TRACE_DEBUG1, "Reinitializing network interface...");
  TRACE_LOG(TRACE_DEBUG1, "    reconnect_server    = \"" << reconnect_server << "\"");
  TRACE_LOG(TRACE_DEBUG1, "    reconnect_iface     = \"" << reconnect_iface << "\"");
  TRACE_LOG(TRACE_DEBUG1, "    reconnect_uniport   = " << Enabled(reconnect_uniport));
  // Copies: InitializeSockets rewrites reconnect_iface while it works.
  const std::string serverText = reconnect_server;
  const std::string bindText = reconnect_iface;
  if (ResolveAndConnect(serverText, bindText, reconnect_uniport)) {
    NQ_ALLOCATOR.Delete(giveup_timer);
    giveup_timer = nullptr;
    return true;
  }
  if (giveup_timer == nullptr) {
    giveup_timer = NQ_ALLOCATOR.New<Timer>();
    return true;
  }
  return giveup_timer->Elapsed() < kGiveUpMs;
}

// The fields of the channel refer to the session's own members, so this closes the real socket and
// clears the real address, buffers and connecting flag.
void rtp_Session::CloseChannel(const Channel& channel) {
  TRACE_LOG(TRACE_DEBUG1, "Closing " << channel.socketName);
  if (channel.socket.IsOpen()) {
    // Shutdown before Close ends both directions of the connection before the socket is released.
    channel.socket.Shutdown(Socket::kShutdownBoth);
    channel.socket.Close();
  }
  {
    SingleLock lock(&sources_lock);
    channel.address = Socket::Address();
  }
  channel.sendBuffer.Reset();
  channel.receiveBuffer.Reset();
  channel.connecting = false;
}

// Closes both channels and resets the data RTT. Any existing mapper is replaced by a fresh one, so
// a later mapping starts from a new mapper's state. A session that never had mappers still has
// none afterwards.
void rtp_Session::CloseSockets() {
  CloseChannel(DataChannel());
  {
    SingleLock lock(&sources_lock);
    data_rtt.Reset();
  }
  if (data_mapper != nullptr) {
    NQ_ALLOCATOR.Delete(data_mapper);
    data_mapper = NQ_ALLOCATOR.New<DataNatMapper>();
  }
  CloseChannel(CtrlChannel());
  if (ctrl_mapper != nullptr) {
    NQ_ALLOCATOR.Delete(ctrl_mapper);
    ctrl_mapper = NQ_ALLOCATOR.New<CtrlNatMapper>();
  }
}

// --- NAT packets ---

bool rtp_Session::SendNatPacket(const Channel& channel, const char* name, int kind, const std::string& id) {
  // A closed or still-connecting channel refuses the packet with false.
  if (channel.socket.IsClosed()) {
    TRACE_LOG(TRACE_DEBUG1, name << "() failed: Socket not opened");
    return false;
  }
  if (channel.connecting) {
    TRACE_LOG(TRACE_DEBUG1, name << "() failed: Socket not connected");
    return false;
  }
  // While an earlier frame is only partly written, the packet is skipped but true is returned.
  // Callers therefore treat a busy socket as a success and do not abort mapping.
  if (channel.sendBuffer.GetPosition() < channel.sendBuffer.GetFrameLength()) {
    TRACE_LOG(TRACE_DEBUG1, name << "() failed: Socket write in progress");
    return true;
  }
  Buffer* packet = NewBuffer(kPacketArea);
  // Only the data map and demap formatters write a sequence number. Heartbeats and all control
  // packets leave it 0.
  uint16_t sequence = 0;
  uint32_t length = 0;
  uint8_t* out = packet->buffer_;
  const uint32_t capacity = packet->capacity_;
  if (channel.data) {
    length = kind == kNatKindHeartbeat ? FormatDataHeartbeatPacket(out, capacity)
             : kind == kNatKindMap     ? FormatDataMapPacket(id, out, capacity, sequence)
                                       : FormatDataDemapPacket(id, out, capacity, sequence);
  } else {
    length = kind == kNatKindHeartbeat ? FormatCtrlHeartbeatPacket(out, capacity)
             : kind == kNatKindMap     ? FormatCtrlMapPacket(id, out, capacity)
                                       : FormatCtrlDemapPacket(id, out, capacity);
  }
  packet->length_ = length;
  if (TracesPackets()) {
    TRACE_LOG(kTracePackets, "Sending NAT " << channel.name << " packet " << static_cast<const void*>(packet) << ":");
    TRACE_LOG(kTracePackets, (channel.data ? FormatRtpPacket(out, length) : FormatRtcpPacket(out, length)));
  }
  const bool queued = channel.data ? QueueDataPacket(packet, true) : QueueCtrlPacket(packet, true);
  // This local buffer is freed right after queuing.
  Buffer::Free(packet);
  if (!queued) {
    TRACE_LOG(TRACE_DEBUG1, name << "() failed: Socket send error");
    return false;
  }
  // The queued packet is flushed at once instead of waiting for the next write pass.
  if (channel.data)
    FlushDataSocket();
  else
    FlushCtrlSocket();
  // Only map and demap packets are reported to the mapper, so heartbeats never change its send
  // schedule.
  if (kind != kNatKindHeartbeat) {
    NatMapper* mapper = Mapper(channel);
    if (mapper != nullptr) mapper->OnSent(channel.data ? sequence : 0);
  }
  return true;
}

bool rtp_Session::DoDataKeepalive() { return SendNatPacket(DataChannel(), "DoDataKeepalive", kNatKindHeartbeat, ""); }
bool rtp_Session::DoCtrlKeepalive() { return SendNatPacket(CtrlChannel(), "DoCtrlKeepalive", kNatKindHeartbeat, ""); }
bool rtp_Session::DoDataMapping(std::string id) { return SendNatPacket(DataChannel(), "DoDataMapping", kNatKindMap, id); }
bool rtp_Session::DoDataDemapping(std::string id) {
  return SendNatPacket(DataChannel(), "DoDataDemapping", kNatKindDemap, id);
}
bool rtp_Session::DoCtrlMapping(std::string id) { return SendNatPacket(CtrlChannel(), "DoCtrlMapping", kNatKindMap, id); }
bool rtp_Session::DoCtrlDemapping(std::string id) {
  return SendNatPacket(CtrlChannel(), "DoCtrlDemapping", kNatKindDemap, id);
}

// Returns true when there is no mapper or its next send is not yet due. Otherwise the mapper's
// mode chooses between a mapping and a demapping packet. The result is that send's result.
bool rtp_Session::RefreshDataMapping(std::string id) {
  if (data_mapper == nullptr || data_mapper->TimeUntilSend() > 0) return true;
  return data_mapper->GetMode() ? DoDataMapping(id) : DoDataDemapping(id);
}

bool rtp_Session::RefreshCtrlMapping(std::string id) {
  if (ctrl_mapper == nullptr || ctrl_mapper->TimeUntilSend() > 0) return true;
  return ctrl_mapper->GetMode() ? DoCtrlMapping(id) : DoCtrlDemapping(id);
}
