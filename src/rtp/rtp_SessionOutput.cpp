// RTP session: the socket writers and flushes, the session packet queues, the send pumps and the periodic
// check.
#include <sstream>

#include "rtp/RtcpFormat.h"
#include "rtp/RtpPacketCheck.h"
#include "rtp/rtp_Sender.h"
#include "rtp/rtp_Source.h"
#include "rtp/rtp_Session.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

// Gives true when the whole write went out, and also on a short positive write, which is only
// logged; the caller decides what a cut write means. For example, sent 300 of wanted 1200 logs
// "Partial (300 of 1200 bytes)" and returns true. A would-block error returns false and keeps the
// sockets, so the frame can be retried later. Any other error, or zero bytes when some were
// wanted, closes every socket. When both sent and wanted are zero, none of the branches fire and
// the result is true.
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

// Puts one packet on the wire: datagram sockets send it at once, while stream sockets only place
// it in the channel's send frame for FlushSocket to write. Unless plain is set, the packet is
// first encrypted with the RTP or RTCP transform, chosen by channel.data. Encryption failure
// returns false before the socket is touched.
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
    // The encrypted length, not the original one, is what SendTo must write whole.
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
  // Reached only after a full datagram send or a successful framing, so failed attempts leave the
  // timer running.
  channel.keepaliveTimer.Restart();
  return true;
}

// Writes whatever remains of the stream frame from its saved position, and returns true only when
// nothing remains. For example, with a 1000-byte frame at position 400, it asks for 600 bytes; if
// 250 go out, the position becomes 650 and the result is false. An empty or fully written frame
// just resets and returns true. A would-block write leaves the position where it was.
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

// Thin bindings of the generic writers to the data or control channel.
bool rtp_Session::QueueDataPacket(Buffer* packet, bool plain) { return QueuePacket(DataChannel(), packet, plain); }
bool rtp_Session::QueueCtrlPacket(Buffer* packet, bool plain) { return QueuePacket(CtrlChannel(), packet, plain); }
bool rtp_Session::FlushDataSocket() { return FlushSocket(DataChannel()); }
bool rtp_Session::FlushCtrlSocket() { return FlushSocket(CtrlChannel()); }

// Pushes onto the session's own queue under sources_lock, the same lock DoSendData holds while
// draining it. The signal wakes the send loop only when the push succeeded.
bool rtp_Session::PostDataPacket(Buffer* packet) {
  SingleLock lock(&sources_lock);
  if (!data_packets.Push(packet)) return false;
  send_signal.Set();
  return true;
}

// Unlike data, no signal is raised: queued control packets wait for the next DoSendCtrl pass.
bool rtp_Session::PostCtrlPacket(Buffer* packet) {
  SingleLock lock(&sources_lock);
  return ctrl_packets.Push(packet);
}

// Checks in order that the socket is open, connected and has no frame still being written; any
// failure drops the packet with its reason. The packet is never freed here, so callers free it
// whatever the result. Because the flush result is ignored, a stream frame that was only partly
// written still counts as sent, and its rest stays pending.
bool rtp_Session::PumpPacket(const Channel& channel, Buffer* packet) {
  const char* reason = nullptr;
  if (channel.socket.IsClosed())
    reason = "Socket not opened";
  else if (channel.connecting)
    reason = "Socket not connected";
  else if (!channel.sendBuffer.IsIdle())
    reason = "Socket write in progress";
  if (reason == nullptr) {
    if (TracesPackets()) {
      TRACE_LOG(kTracePackets, "Sending " << channel.name << " packet ");
      TRACE_LOG(kTracePackets, (channel.data ? FormatRtpPacket(packet->buffer_, packet->length_)
                                             : FormatRtcpPacket(packet->buffer_, packet->length_)));
    }
    if (QueuePacket(channel, packet, false)) {
      FlushSocket(channel);
      return true;
    }
    reason = "Socket send error";
  }
  TRACE_LOG(TRACE_DEBUG1, "Dropping " << channel.name << " packet: " << reason);
  return false;
}

// Locks sources_lock, then senders_lock, the same order as the RTCP handlers. First it drains the
// session queue; then each sender releases queued packets while its pacing allows. Bytes sent and
// dropped go to the session counters, and the return value is the delay in milliseconds before the
// next pass.
int rtp_Session::DoSendData() {
  SingleLock sourcesHold(&sources_lock);
  const Channel channel = DataChannel();
  uint64_t dropped = 0;
  // Packets of the session's own queue count in no sent total; dropped ones with their length alone.
  while (Buffer* packet = data_packets.Pop()) {
    if (!PumpPacket(channel, packet)) dropped += packet->length_;
    Buffer::Free(packet);
  }
  SingleLock sendersHold(&senders_lock);
  const uint64_t now = static_cast<uint64_t>(GetTimeUs());
  bool held = false;  // packets the pacing keeps for a later pass
  for (auto& entry : senders) {
    rtp_Sender* sender = entry.second;
    const int before = sender->GetDataQueueCount();
    // Called with zero bytes at the pass's time before any pop, then again with each popped
    // packet's length.
    sender->ConsumeData(0, now);
    // The loop ends when pacing refuses, the sender is marked bye, or its queue is empty.
    while (sender->CanSendData(now) && !sender->IsMarkedBye()) {
      Buffer* packet = sender->PopData();
      if (packet == nullptr) break;
      sender->ConsumeData(packet->length_, now);
      if (PumpPacket(channel, packet)) {
        // The first sender report follows the first packet at once.
        if (sender->GetPacketCount() == 0) ForceRtcpUpdate();
        sender->OnDataSent(packet, Overhead());
        data_bytes_sent.Add(packet->length_ + Overhead());
      } else {
        dropped += packet->length_ + Overhead();
      }
      Buffer::Free(packet);
    }
    const int after = sender->GetDataQueueCount();
    // Leftovers of a sender marked bye do not count as held, so they never keep the loop polling
    // fast.
    if (after != 0 && !sender->IsMarkedBye()) held = true;
    if (before != 0 && TracesPackets())
      TRACE_LOG(kTracePackets, "DoSendData() sent " << (before - after) << " of " << before << " packets");
  }
  if (dropped != 0) data_bytes_dropped.Add(static_cast<uint32_t>(dropped));
  // Held packets are looked at again every 10 ms as their pacing allows; new ones wake the loop themselves.
  return held ? kHeldDataPollMs : kIdleDataPollMs;
}

// Drains the session's control queue, builds report blocks about remote sources, and sends one
// compound sender report per sender. It then deletes senders marked bye and wakes DestroySender
// waiters. A sender marked bye still sends its compound in this pass and is removed only
// afterwards. The result is the next RTCP interval in milliseconds.
int rtp_Session::DoSendCtrl() {
  SingleLock sourcesHold(&sources_lock);
  const Channel channel = CtrlChannel();
  uint64_t dropped = 0;
  while (Buffer* packet = ctrl_packets.Pop()) {
    if (!PumpPacket(channel, packet)) dropped += packet->length_;
    Buffer::Free(packet);
  }
  SingleLock sendersHold(&senders_lock);

  // One report block per remote source that has sent RTP; every one is stored and reported, the first 31
  // travel in the sender reports.
  std::vector<rtp_ReportBlockBytes> blocks;
  std::vector<uint8_t> block;
  for (auto& entry : sources) {
    if (IsLocalSource(entry.first)) continue;
    rtp_Source* source = entry.second;
    // A source with no block, or a block of the wrong size, is left out of both the stored reports
    // and the compounds.
    if (!source->FormatReportBlock(block, false) || block.size() != rtp_ReportBlock::kSize) continue;
    for (auto& sender : senders) {
      TRACE_LOG(TRACE_DEBUG3, "AddSenderReport(reporter = " << sender.first << ", reportee = " << entry.first << ")");
      // Each local sender is recorded as reporter of the same block, so the loss is notified once
      // per sender; with no senders, it is not notified at all.
      source->AddReport(sender.first, block.data());
      NotifyLossReport(entry.first, source->GetTxLoss(), source->GetRxLoss());
    }
    rtp_ReportBlockBytes bytes;
    // The size check above makes the copied length exactly rtp_ReportBlock::kSize.
    std::copy(block.begin(), block.end(), bytes.begin());
    blocks.push_back(bytes);
  }

  std::vector<uint8_t> compound;
  for (auto& entry : senders) {
    rtp_Sender* sender = entry.second;
    // The private items are refreshed before each compound is formatted, so every report carries
    // this pass's values.
    sender->SetPrivItem(RTCP_SDES_PRIV, "Protocol", GetTransportName());
    sender->SetPrivItem(RTCP_SDES_PRIV, "Latency", std::to_string(data_rtt.GetLatency()));
    sender->SetPrivItem(RTCP_SDES_PRIV, "DroppedCtrl",
                        std::to_string(static_cast<int32_t>(static_cast<uint32_t>(ctrl_bytes_dropped.GetTotal()))));
    sender->SetPrivItem(RTCP_SDES_PRIV, "DroppedData",
                        std::to_string(static_cast<int32_t>(static_cast<uint32_t>(data_bytes_dropped.GetTotal()))));
    sender->FormatCompound(RTCP_SR, blocks, compound);
    Buffer* packet = NewBuffer(static_cast<uint32_t>(compound.size()));
    std::copy(compound.begin(), compound.end(), packet->buffer_);
    packet->length_ = static_cast<uint32_t>(compound.size());
    if (PumpPacket(channel, packet))
      ctrl_bytes_sent.Add(packet->length_ + Overhead());
    else
      dropped += packet->length_ + Overhead();
    Buffer::Free(packet);
  }
  if (dropped != 0) ctrl_bytes_dropped.Add(static_cast<uint32_t>(dropped));

  // Senders that said goodbye in this pass are gone, with the reports they made about sources; whoever
  // waits in DestroySender hears of it.
  bool removed = false;
  // The sender object is deleted before erase, which returns the next iterator. Each source then
  // drops the reports that this SSRC made about it.
  for (auto it = senders.begin(); it != senders.end();) {
    if (!it->second->IsMarkedBye()) {
      ++it;
      continue;
    }
    const uint32_t ssrc = it->first;
    NQ_ALLOCATOR.Delete(it->second);
    it = senders.erase(it);
    removed = true;
    TRACE_LOG(TRACE_DEBUG1, "Destroyed sender " << ssrc);
    for (auto& entry : sources)
      if (entry.second->RemoveReporter(ssrc))
        TRACE_LOG(TRACE_DEBUG3, "RemoveReporter(source = " << entry.first << ", srcid = " << ssrc << ")");
  }
  // Waiters are set while senders_lock is still held, the lock under which DestroySender registers
  // and checks.
  if (removed)
    for (nq::platform::KernelEvent* waiter : sender_waiters) waiter->Set();

  // Seconds are truncated to whole milliseconds; for example, 2.5678 s becomes 2567.
  const double seconds = ComputeRtcpInterval(GetSourceCount(), GetActiveSourceCount(), kRtcpBandwidth,
                                             ctrl_bytes_sent.GetAverage());
  return static_cast<int>(seconds * 1000);
}

// Runs every 100 ms. It resends the layout when due, ages out silent sources, refreshes the rate
// figures of sources and senders, and keeps either the NAT mappings or the keepalives going.
int rtp_Session::DoPeriodicCheck() {
  {
    SingleLock lock(&layout_lock);
    const uint32_t sinceSent = layout_sent_timer.Elapsed();
    // Resends once kLayoutRepeatMs have passed since the last send, if the layout changed or no
    // layout has been received since that send; a receive timer older than the send timer means
    // none has.
    if (sinceSent >= kLayoutRepeatMs && (layout_changed || sinceSent < layout_received_timer.Elapsed()))
      SendCtrlPacketNow();
  }
  SingleLock sourcesHold(&sources_lock);
  // The owner may destroy a source from its report: each is looked up again before it is used.
  std::vector<uint32_t> ssrcs;
  // The keys are copied first, so the loop does not iterate the map while sources are marked or
  // removed.
  for (auto& entry : sources) ssrcs.push_back(entry.first);
  for (uint32_t ssrc : ssrcs) {
    rtp_Source* source = FindSource(ssrc);
    if (source == nullptr || source->IsMarkedBye()) continue;
    // A timed-out source is marked bye and dropped as a reporter, as OnBye does. Only live sources
    // get loss, kbps and fps updates.
    if (!source->IsAlive(kSourceTimeoutMs)) {
      TRACE_LOG(TRACE_DEBUG1, "Marked source " << ssrc << " for deletion (timed-out)");
      source->MarkBye();
      RemoveReporter(ssrc);
    } else {
      source->SampleLoss();
      source->UpdateKbps();
      source->UpdateFps();
    }
  }
  {
    SingleLock sendersHold(&senders_lock);
    for (auto& entry : senders) {
      entry.second->UpdateKbps();
      entry.second->UpdateFps();
    }
  }
  // The NAT path is taken only when both mappers exist. Because of the && short-circuit, the
  // control mapping is not refreshed when the data refresh fails, and either failure closes every
  // socket.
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
