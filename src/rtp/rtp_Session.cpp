// RTP session: construction, the session thread (start, loop step, end), reports to the owner, encryption
// choice and the sender and source look-ups the transport paths need.
#include "rtp/rtp_Session.h"

#include <algorithm>

#include "rtp/rtp_Sender.h"
#include "rtp/rtp_Source.h"
#include "runtime/Allocator.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

rtp_Session::rtp_Session() : app_ssrc(RandomUniform(1, 0xFFFFFFFEu)) {}

rtp_Session::~rtp_Session() {
  // The thread uses every member below: it must have ended before any of them goes.
  Destroy();
  for (auto& entry : senders) NQ_ALLOCATOR.Delete(entry.second);
  senders.clear();
  for (auto& entry : sources) NQ_ALLOCATOR.Delete(entry.second);
  sources.clear();
  NQ_ALLOCATOR.Delete(data_mapper);
  NQ_ALLOCATOR.Delete(ctrl_mapper);
  NQ_ALLOCATOR.Delete(giveup_timer);
}

bool rtp_Session::Start(rtp_SessionParameters param) {
  if (!IsTerminated()) {
    TRACE_LOG(TRACE_DEBUG1, "Thread is already created");
    return false;
  }
  rtp_SessionParameters copy = param;
  stop_signal.Reset();
  if (!SimpleThread::Create(&copy)) {
    TRACE_LOG(TRACE_DEBUG1, "Unable to create thread");
    return false;
  }
  return true;
}

void rtp_Session::Destroy() {
  TRACE_LOG(TRACE_DEBUG2, "rtp_Session::Destroy()");
  stop_signal.Set();
  Terminate();
}

bool rtp_Session::OnStart(void* param) { return Create(static_cast<const rtp_SessionParameters*>(param)); }

int rtp_Session::Tick(bool woken) { return DoLoop(woken); }

bool rtp_Session::Create(const rtp_SessionParameters* param) {
  TRACE_LOG(TRACE_DEBUG1, "Creating RTP session...");
  TRACE_LOG(TRACE_DEBUG1, "    server          = \"" << param->server << "\"");
  TRACE_LOG(TRACE_DEBUG1, "    iface           = \"" << param->iface << "\"");
  TRACE_LOG(TRACE_DEBUG1, "    uniport         = " << (param->uniport ? "enabled" : "disabled"));
  SetName("rtp");
  SetPriority(param->priority);
  server = param->server;
  iface = param->iface;
  uniport = param->uniport;
  key = param->key;
  type = param->type;
  rtsp_session_id = param->rtsp_session_id;
  tcp = param->tcp;
  return true;
}

int rtp_Session::DoLoop(bool /*woken*/) {
  if (!initialized) {
    initialized = true;
    return PerformInitialization();
  }

  if ((data_socket.IsClosed() || ctrl_socket.IsClosed()) && reconnect_timer.Elapsed() >= kReconnectGateMs) {
    // Over TCP nothing is lost in transit: a connection that closed or broke while running was ended by the
    // bridge (or can no longer be read), so the owner hears of it at once; over UDP only once reconnecting
    // has given up. The reconnection is tried all the same.
    if (tcp) ReportConnectionLost();
    CloseSockets();
    if (!ReinitializeNetwork()) {
      ReportConnectionLost();
      return 0;
    }
  }

  // A packet queued since the last pass goes out now, as far as the pacing allows.
  const bool queued = !data_connecting && send_signal.IsSet();
  if (queued) send_signal.Reset();
  if (!data_connecting && (queued || static_cast<int>(data_timer.Elapsed()) >= data_interval)) {
    data_timer.Restart();
    data_interval = DoSendData();
  }
  if (!ctrl_connecting && static_cast<int>(ctrl_timer.Elapsed()) >= ctrl_interval) {
    ctrl_timer.Restart();
    ctrl_interval = DoSendCtrl();
    SingleLock lock(&sources_lock);
    if (callback != nullptr) callback->OnNetworkConditions(GetNetworkConditions());
  }
  if (static_cast<int>(check_timer.Elapsed()) >= check_interval) {
    check_timer.Restart();
    check_interval = DoPeriodicCheck();
  }

  Socket::Set read;
  Socket::Set write;
  if (data_socket.IsOpen() && !data_connecting) read.push_back(&data_socket);
  if (ctrl_socket.IsOpen() && !ctrl_connecting) read.push_back(&ctrl_socket);
  const bool dataPending = data_send_buffer.GetPosition() < data_send_buffer.GetFrameLength();
  const bool ctrlPending = ctrl_send_buffer.GetPosition() < ctrl_send_buffer.GetFrameLength();
  if (dataPending || data_connecting) write.push_back(&data_socket);
  if (ctrlPending || ctrl_connecting) write.push_back(&ctrl_socket);
  Socket::Set except = write;

  int wait = check_interval - static_cast<int>(check_timer.Elapsed());
  wait = std::min(wait, data_interval - static_cast<int>(data_timer.Elapsed()));
  wait = std::min(wait, ctrl_interval - static_cast<int>(ctrl_timer.Elapsed()));
  wait = std::clamp(wait, 10, 100);

  // While the data channel connects, queued packets wait for it: the send signal is not watched.
  if (!Socket::Select(&read, &write, &except, wait, &stop_signal, data_connecting ? nullptr : &send_signal)) {
    const SocketError error = Socket::GetLastError();
    if (error == SOCKET_TIMED_OUT || stop_signal.IsSet() || send_signal.IsSet()) return 0;
    TRACE_LOG(TRACE_DEBUG1, "Select() failed: " << SocketErrorText(error));
    return 10;
  }
  auto has = [](const Socket::Set& set, const Socket* socket) {
    return std::find(set.begin(), set.end(), socket) != set.end();
  };
  if (has(write, &data_socket)) {
    if (data_connecting)
      OnDataConnected();
    else
      FlushDataSocket();
  }
  if (has(write, &ctrl_socket)) {
    if (ctrl_connecting)
      OnCtrlConnected();
    else
      FlushCtrlSocket();
  }
  // A channel closed by the write pass above must not be read.
  if (has(read, &data_socket) && data_socket.IsOpen()) OnDataReadable(false);
  if (has(read, &ctrl_socket) && ctrl_socket.IsOpen()) OnCtrlReadable(false);
  if (has(except, &data_socket) && data_connecting) OnDataConnected();
  if (has(except, &ctrl_socket) && ctrl_connecting) OnCtrlConnected();
  return 0;
}

void rtp_Session::ReportConnectionLost() {
  if (connection_lost_reported) return;
  connection_lost_reported = true;
  TRACE_LOG(TRACE_WARNING, "Media connection lost");
  SingleLock lock(&sources_lock);
  if (callback != nullptr) callback->OnConnectionLost(this);
}

void rtp_Session::OnDestroy() {
  TRACE_LOG(TRACE_DEBUG2, "rtp_Session::OnDestroy()");
  MarkAllSendersForDeletion();
  DoSendCtrl();
  CloseSockets();
  DestroyAllSources();
  SetEncryption("", "DES");
  NQ_ALLOCATOR.Delete(data_mapper);
  data_mapper = nullptr;
  NQ_ALLOCATOR.Delete(ctrl_mapper);
  ctrl_mapper = nullptr;
  has_mappers = false;
}

void rtp_Session::SetEncryption(const std::string& newKey, const std::string& newType) {
  SingleLock lock(&sources_lock);
  RtpEncryptionType cipher = RTP_ENCRYPTION_DES;
  if (!SelectRtpEncryption(newKey, newType, cipher)) {
    encryption_key.clear();
    encryption_enabled = false;
    return;
  }
  TRACE_LOG(TRACE_DEBUG2, "RTP encryption type: " << newType << " (" << static_cast<int>(cipher) << ")");
  // A key that cannot be installed leaves no cipher: encryption stays on and every packet is refused
  // rather than sent or accepted in the clear.
  encryption.SetKey(cipher, newKey);
  encryption_key = newKey;
  encryption_enabled = true;
}

std::string rtp_Session::GetEncryptionKey() {
  SingleLock lock(&sources_lock);
  return encryption_key;
}

Socket::Address rtp_Session::GetDataRemoteAddress() {
  SingleLock lock(&sources_lock);
  return data_address;
}

Socket::Address rtp_Session::GetCtrlRemoteAddress() {
  SingleLock lock(&sources_lock);
  return ctrl_address;
}

rtp_Session::NetworkConditions rtp_Session::GetNetworkConditions() {
  SingleLock lock(&sources_lock);
  NetworkConditions conditions;
  conditions.dataBytesSent = static_cast<int64_t>(data_bytes_sent.GetTotal());
  conditions.ctrlBytesSent = static_cast<int64_t>(ctrl_bytes_sent.GetTotal());
  conditions.dataBytesReceived = static_cast<int64_t>(data_bytes_received.GetTotal());
  conditions.ctrlBytesReceived = static_cast<int64_t>(ctrl_bytes_received.GetTotal());
  conditions.dataBytesDropped = static_cast<int64_t>(data_bytes_dropped.GetTotal());
  conditions.ctrlBytesDropped = static_cast<int64_t>(ctrl_bytes_dropped.GetTotal());
  conditions.lastNatArrival = last_nat_arrival;
  return conditions;
}

bool rtp_Session::TracesPackets() {
  return TraceGetVerboseLevel() >= kTracePackets || TraceGetHistoryLevel() >= kTracePackets;
}

// --- Reports ---

// Every report reads `callback` and calls it with sources_lock held, so that an owner that clears it
// under that lock hears nothing afterwards.

void rtp_Session::NotifyRtpPacket(Buffer* packet) {
  SingleLock lock(&sources_lock);
  if (callback != nullptr)
    callback->OnRtpPacket(packet);
  else
    Buffer::Free(packet);
}

void rtp_Session::NotifyRemoteLayout(uint32_t ssrc, int window) {
  SingleLock lock(&sources_lock);
  if (callback != nullptr) callback->OnRemoteLayout(ssrc, window);
}

void rtp_Session::NotifyAppValues(int v1, int v2, int v3, int v4) {
  SingleLock lock(&sources_lock);
  if (callback != nullptr) callback->OnAppValues(v1, v2, v3, v4);
}

void rtp_Session::NotifyLossReport(uint32_t ssrc, float txLoss, float rxLoss) {
  SingleLock lock(&sources_lock);
  if (callback == nullptr) return;
  auto convert = [](float loss) { return loss < 0 ? -1 : static_cast<int>(loss); };
  callback->OnLossReport(ssrc, convert(txLoss), convert(rxLoss));
}

void rtp_Session::NotifyAmplitude(uint32_t ssrc, int amplitude) {
  SingleLock lock(&sources_lock);
  if (callback != nullptr) callback->OnAmplitude(ssrc, amplitude);
}

void rtp_Session::OnConnected() {
  if (connect_callback == nullptr) return;
  {
    SingleLock lock(&sources_lock);
    if (callback != nullptr) callback->SetSession(this);
  }
  if (tcp)
    connect_callback->OnTcpSuccess(this);
  else
    connect_callback->OnUdpSuccess(this);
}

void rtp_Session::OnConnectFailed() {
  if (connect_callback != nullptr) {
    if (tcp)
      connect_callback->OnTcpFail(this);
    else
      connect_callback->OnUdpFail(this);
  }
  Destroy();
}

void rtp_Session::OnDataRtt(int ms) {
  TRACE_LOG(TRACE_DEBUG2, "Data RTT = " << ms);
  SingleLock lock(&sources_lock);
  data_rtt.SetRtt(static_cast<uint32_t>(std::max(ms, 0)));
  if (callback != nullptr) {
    const int latency = data_rtt.GetLatency();
    callback->OnLatency(latency, latency);
  }
}
