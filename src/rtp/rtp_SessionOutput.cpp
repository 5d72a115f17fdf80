// RTP session: the socket writers and flushes, the session packet queues, the send pumps, the periodic
// check and the received RTCP handlers.
#include <sstream>

#include "rtp/rtp_Sender.h"
#include "rtp/rtp_Session.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

bool rtp_Session::CheckSent(const Channel& channel, int sent, int wanted) {
  if (sent > 0 && sent >= wanted) return true;
  std::ostringstream head;
  head << channel.socket.GetLocalText(false) << " SendTo " << channel.address;
  if (sent < 0) {
    const SocketError error = Socket::GetLastError();
    if (error == SOCKET_WOULD_BLOCK) {
      TRACE_LOG(TRACE_DEBUG3, head.str() << ": Busy");
      return false;
    }
    TRACE_LOG(TRACE_WARNING, head.str() << ": " << SocketErrorText(error));
    CloseSockets();
    return false;
  }
  if (sent == 0 && wanted > 0) {
    TRACE_LOG(TRACE_INFO, head.str() << ": Disconnected");
    CloseSockets();
    return false;
  }
  if (sent < wanted) TRACE_LOG(TRACE_WARNING, head.str() << ": Partial (" << sent << " of " << wanted << " bytes)");
  return true;
}

bool rtp_Session::QueuePacket(const Channel& channel, Buffer* packet, bool plain) {
  const uint8_t* bytes = packet->buffer_;
  int length = static_cast<int>(packet->length_);
  uint8_t encrypted[kPacketArea];
  if (encryption_enabled && !plain) {
    const int result = channel.data ? encryption.EncryptRtp(encrypted, sizeof(encrypted), bytes, length)
                                    : encryption.EncryptRtcp(encrypted, sizeof(encrypted), bytes, length);
    if (result < 0) {
      TRACE_LOG(TRACE_WARNING, "Unable to encrypt " << channel.name << " packet, err = " << result);
      return false;
    }
    bytes = encrypted;
    length = result;
  }
  if (channel.socket.IsDatagram()) {
    const int sent = channel.socket.SendTo(bytes, length, channel.address, 0);
    if (!CheckSent(channel, sent, length)) return false;
    if (sent < length) {
      // A datagram is sent whole or not at all; a cut one means the socket is unusable.
      CloseSockets();
      return false;
    }
  } else if (!channel.sendBuffer.SetFrame(bytes, static_cast<uint32_t>(length))) {
    TRACE_LOG(TRACE_WARNING, "Unable to send " << channel.name << " packet, length = " << length);
    return false;
  }
  channel.keepaliveTimer.Restart();
  return true;
}

bool rtp_Session::FlushSocket(const Channel& channel) {
  rtp_Buffer& frame = channel.sendBuffer;
  const uint32_t position = frame.GetPosition();
  if (position < frame.GetFrameLength()) {
    const int wanted = static_cast<int>(frame.GetFrameLength() - position);
    const int sent = channel.socket.Send(frame.GetFrame() + position, wanted, 0);
    if (!CheckSent(channel, sent, wanted)) return false;
    frame.SetPosition(position + static_cast<uint32_t>(sent));
    // The rest of a partly written frame stays pending for the next writable event.
    if (sent < wanted) return false;
  }
  frame.Reset();
  return true;
}

bool rtp_Session::QueueDataPacket(Buffer* packet, bool plain) { return QueuePacket(DataChannel(), packet, plain); }
bool rtp_Session::QueueCtrlPacket(Buffer* packet, bool plain) { return QueuePacket(CtrlChannel(), packet, plain); }
bool rtp_Session::FlushDataSocket() { return FlushSocket(DataChannel()); }
bool rtp_Session::FlushCtrlSocket() { return FlushSocket(CtrlChannel()); }

bool rtp_Session::PostDataPacket(Buffer* packet) {
  SingleLock lock(&sources_lock);
  return data_packets.Push(packet);
}

bool rtp_Session::PostCtrlPacket(Buffer* packet) {
  SingleLock lock(&sources_lock);
  return ctrl_packets.Push(packet);
}

// The pumps send the packets handed over with PostDataPacket and PostCtrlPacket; the senders' packets and
// compounds join them with the sender operations.
int rtp_Session::DoSendData() {
  SingleLock lock(&sources_lock);
  while (Buffer* packet = data_packets.Pop()) {
    const char* reason = nullptr;
    if (data_socket.IsClosed())
      reason = "Socket not opened";
    else if (data_connecting)
      reason = "Socket not connected";
    else if (!data_send_buffer.IsIdle())
      reason = "Socket write in progress";
    else if (!QueueDataPacket(packet, false))
      reason = "Socket send error";
    if (reason != nullptr) {
      TRACE_LOG(TRACE_DEBUG1, "Dropping data packet: " << reason);
      data_bytes_dropped.Add(packet->length_);
    } else {
      FlushDataSocket();
    }
    Buffer::Free(packet);
  }
  return 10;
}

int rtp_Session::DoSendCtrl() {
  {
    SingleLock lock(&sources_lock);
    while (Buffer* packet = ctrl_packets.Pop()) {
      if (ctrl_socket.IsOpen() && !ctrl_connecting && ctrl_send_buffer.IsIdle() && QueueCtrlPacket(packet, false))
        FlushCtrlSocket();
      else
        ctrl_bytes_dropped.Add(packet->length_);
      Buffer::Free(packet);
    }
  }
  // Senders said goodbye in this pass are gone afterwards.
  SingleLock lock(&senders_lock);
  for (auto it = senders.begin(); it != senders.end();) {
    if (!it->second->IsMarkedBye()) {
      ++it;
      continue;
    }
    TRACE_LOG(TRACE_DEBUG1, "Destroyed sender " << it->first);
    NQ_ALLOCATOR.Delete(it->second);
    it = senders.erase(it);
  }
  return 5000;
}

int rtp_Session::DoPeriodicCheck() {
  if (data_mapper != nullptr && ctrl_mapper != nullptr) {
    bool alive = !data_mapper->HasDied() && !ctrl_mapper->HasDied();
    if (alive) alive = RefreshDataMapping(rtsp_session_id) && RefreshCtrlMapping(rtsp_session_id);
    if (!alive) {
      TRACE_LOG(TRACE_DEBUG1, "NAT mapping died, rtsp_session_id = " << rtsp_session_id);
      CloseSockets();
    }
  } else {
    if (data_keepalive_timer.Elapsed() >= kKeepaliveMs) DoDataKeepalive();
    if (ctrl_keepalive_timer.Elapsed() >= kKeepaliveMs) DoCtrlKeepalive();
  }
  return 100;
}

bool rtp_Session::AddSenderReport(const uint8_t*, bool) { return false; }
bool rtp_Session::AddReceiverReport(const uint8_t*) { return false; }
bool rtp_Session::OnSdes(const uint8_t*) { return false; }
bool rtp_Session::OnBye(const uint8_t*) { return false; }
bool rtp_Session::OnApp(const uint8_t*) { return false; }
