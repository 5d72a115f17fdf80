// RTP session remote layout and APP values: the layout map, the "NQRL" packet sent to and received from
// the bridge, and the "NQVI" four-value packet.
#include "rtp/ByteOrder.h"
#include "rtp/RtpPacketCheck.h"
#include "rtp/rtp_Session.h"
#include "runtime/Trace.h"

namespace {

constexpr size_t kAppHeader = 12;  // header, SSRC and name
constexpr size_t kReserve = 1400;

// Writes the APP header into the first 12 bytes of out (the name is there already).
void FinishAppPacket(std::vector<uint8_t>& out, uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = 204;
  nq::rtp::Put16(out.data() + 2, static_cast<uint16_t>(out.size() / 4 - 1));
  nq::rtp::Put32(out.data() + 4, ssrc);
}

void Append32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[4];
  nq::rtp::Put32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

std::vector<uint8_t> StartAppPacket(const char* name) {
  std::vector<uint8_t> out;
  out.reserve(kReserve);
  out.resize(8, 0);
  out.insert(out.end(), name, name + 4);
  return out;
}

}  // namespace

bool rtp_Session::UpdateLayoutMap(uint32_t ssrc, int window, std::map<uint32_t, int>& changes) {
  bool unchanged = false;
  bool cleared = false;
  for (auto& entry : layout_map) {
    if (entry.first == ssrc) {
      if (entry.second == window) {
        unchanged = true;
        TRACE_LOG(TRACE_DEBUG2, "UpdateLayoutMap() No Change.  layout entry [ " << ssrc << " ] = " << window);
      }
    } else if (window != 0 && entry.second == window) {
      entry.second = 0;
      TRACE_LOG(TRACE_DEBUG2, "UpdateLayoutMap(): Clearing " << entry.first << " to 0.");
      changes[entry.first] = 0;
      cleared = true;
    }
  }
  if (unchanged) return cleared;
  layout_map[ssrc] = window;
  layout_age[ssrc] = ++layout_clock;
  TRACE_LOG(TRACE_DEBUG2, "UpdateLayoutMap(): Setting layout entry [ " << ssrc << " ] = " << window);
  changes[ssrc] = window;
  // The map stays within what one layout packet can carry: the entry set longest ago goes first, one
  // without a window (0) before one that shows a stream.
  while (layout_map.size() > kMaxLayoutEntries) {
    auto victim = layout_age.end();
    for (int pass = 0; pass < 2 && victim == layout_age.end(); ++pass) {
      for (auto it = layout_age.begin(); it != layout_age.end(); ++it) {
        if (it->first == ssrc || (pass == 0 && layout_map[it->first] != 0)) continue;
        if (victim == layout_age.end() || it->second < victim->second) victim = it;
      }
    }
    layout_map.erase(victim->first);
    layout_age.erase(victim);
  }
  return true;
}

void rtp_Session::SetRemoteLayout(uint32_t ssrc, int window) {
  SingleLock lock(&layout_lock);
  TRACE_LOG(TRACE_DEBUG2, "SetRemoteLayout(): ssrc = " << ssrc << ", window = " << window);
  std::map<uint32_t, int> changes;
  if (UpdateLayoutMap(ssrc, window, changes)) layout_changed = true;
}

bool rtp_Session::ClearRemoteLayout(uint32_t ssrc) {
  SingleLock lock(&layout_lock);
  TRACE_LOG(TRACE_DEBUG2, "ClearRemoteLayout(): ssrc = " << ssrc);
  std::map<uint32_t, int> changes;
  const bool changed = UpdateLayoutMap(ssrc, 0, changes);
  if (changed) layout_changed = true;
  return changed;
}

bool rtp_Session::GetLayoutEntry(uint32_t ssrc, int& window) {
  SingleLock lock(&layout_lock);
  auto it = layout_map.find(ssrc);
  if (it == layout_map.end()) return false;
  window = it->second;
  return true;
}

void rtp_Session::FormatRemoteLayout(std::vector<uint8_t>& out) {
  SingleLock lock(&layout_lock);
  out.clear();
  if (layout_map.empty()) return;
  out = StartAppPacket("NQRL");
  for (const auto& entry : layout_map) {
    Append32(out, static_cast<uint32_t>(entry.second));
    Append32(out, entry.first);
    TRACE_LOG(TRACE_DEBUG2, "FormatRemoteLayout(): first = " << entry.first << ", second = " << entry.second);
  }
  FinishAppPacket(out, app_ssrc);
}

bool rtp_Session::SendCtrlPacketNow() {
  SingleLock lock(&layout_lock);
  std::vector<uint8_t> bytes;
  FormatRemoteLayout(bytes);
  if (bytes.empty()) return true;
  Buffer* packet = NewBuffer(static_cast<uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), packet->buffer_);
  packet->length_ = static_cast<uint32_t>(bytes.size());
  if (TracesPackets()) {
    TRACE_LOG(kTracePackets, "Sending ctrl packet " << static_cast<const void*>(packet) << ":");
    TRACE_LOG(kTracePackets, FormatRtcpPacket(packet->buffer_, packet->length_));
  }
  // A frame still being written must not be overwritten; the next check tries again.
  const bool sent = ctrl_socket.IsOpen() && !ctrl_connecting && ctrl_send_buffer.IsIdle() &&
                    QueueCtrlPacket(packet, false);
  Buffer::Free(packet);
  if (!sent) {
    TRACE_LOG(TRACE_DEBUG1, "Dropping ctrl packet: Socket send error");
    return false;
  }
  layout_sent_timer.Restart();
  layout_changed = false;
  return true;
}

bool rtp_Session::OnRemoteLayout(const uint8_t* packet, uint32_t size) {
  if (size < 8 || nq::rtp::Get32(packet + 4) == app_ssrc) return false;
  // The changes are collected under layout_lock and reported after it is released, in the order they
  // were made: the owner is never called with layout_lock held.
  std::vector<std::pair<uint32_t, int>> reports;
  {
    SingleLock lock(&layout_lock);
    for (uint32_t offset = kAppHeader; offset + 8 <= size; offset += 8) {
      const int window = static_cast<int>(nq::rtp::Get32(packet + offset));
      const uint32_t ssrc = nq::rtp::Get32(packet + offset + 4);
      TRACE_LOG(TRACE_DEBUG2, "OnRemoteLayout(): ssrc = " << ssrc << ", window = " << window);
      std::map<uint32_t, int> changes;
      if (UpdateLayoutMap(ssrc, window, changes)) reports.insert(reports.end(), changes.begin(), changes.end());
      layout_received_timer.Restart();
    }
  }
  for (const auto& change : reports) NotifyRemoteLayout(change.first, change.second);
  return true;
}

bool rtp_Session::SendAppValues(int v1, int v2, int v3, int v4) {
  std::vector<uint8_t> bytes = StartAppPacket("NQVI");
  for (int value : {v1, v2, v3, v4}) Append32(bytes, static_cast<uint32_t>(value));
  FinishAppPacket(bytes, app_ssrc);
  Buffer* packet = NewBuffer(static_cast<uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), packet->buffer_);
  packet->length_ = static_cast<uint32_t>(bytes.size());
  // The sockets belong to the session thread: the control pump sends the packet at its next pass.
  PostCtrlPacket(packet);
  ForceRtcpUpdate();
  return true;
}

bool rtp_Session::OnAppValues(const uint8_t* packet, uint32_t size) {
  if (size < 28) return false;
  NotifyAppValues(static_cast<int>(nq::rtp::Get32(packet + 12)), static_cast<int>(nq::rtp::Get32(packet + 16)),
                  static_cast<int>(nq::rtp::Get32(packet + 20)), static_cast<int>(nq::rtp::Get32(packet + 24)));
  return true;
}
