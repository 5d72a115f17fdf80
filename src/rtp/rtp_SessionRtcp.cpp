// RTP session handling of received RTCP: sender and receiver reports (sources, report blocks, loss and
// amplitude), source descriptions, goodbyes and the system's own APP packets.
#include <string>
#include <vector>

#include "rtp/ByteOrder.h"
#include "rtp/RtcpFormat.h"
#include "rtp/rtp_Sender.h"
#include "rtp/rtp_Session.h"
#include "rtp/rtp_Source.h"
#include "runtime/Trace.h"

namespace {

// The SSRC of the bridge's NAT packets: never a member.
constexpr uint32_t kNatSsrc = 0xFFFFFFFF;
// RTCP report blocks are 24 bytes. In a sender report they start after 28 bytes (header plus
// sender info); in a receiver report, after 8.
constexpr uint32_t kReportBlockSize = 24;

// Count is the 5-bit report or chunk count, 0 to 31. Size turns the length field, counted in
// 32-bit words minus one, into bytes; for example, a length of 6 gives 28.
uint32_t Count(const uint8_t* packet) { return packet[0] & 0x1F; }
uint32_t Size(const uint8_t* packet) { return (static_cast<uint32_t>(nq::rtp::Get16(packet + 2)) + 1) * 4; }

}  // namespace

// Finds or creates the source of the report's sender; false when it cannot be created.
bool rtp_Session::FindReporter(uint32_t reporter, rtp_Source*& source) {
  // The NAT SSRC returns true with source left null, so every caller must accept a null source.
  // Creating a new source notifies the owner and forces an RTCP update under senders_lock, taken
  // after the caller's sources_lock.
  source = FindSource(reporter);
  if (source != nullptr || reporter == kNatSsrc) return true;
  source = CreateSource(reporter);
  if (source == nullptr) {
    TRACE_LOG(TRACE_DEBUG3, "Unable to create source " << reporter);
    return false;
  }
  NotifySourceCreated(reporter);
  SingleLock lock(&senders_lock);
  ForceRtcpUpdate();
  return true;
}

// Blocks about a local sender are stored on that sender and also passed to the reporter's source.
// Blocks about a known remote source are stored on that source. Unknown reportees are skipped.
bool rtp_Session::AddSenderReport(const uint8_t* packet, bool /*flag*/) {
  SingleLock lock(&sources_lock);
  const uint32_t reporter = nq::rtp::Get32(packet + 4);
  rtp_Source* source = nullptr;
  if (!FindReporter(reporter, source)) return false;
  const uint32_t size = Size(packet);
  if (source != nullptr) source->OnSenderReport(packet, size);
  SingleLock sendersHold(&senders_lock);
  // The loop reads only blocks wholly inside the stated size. For example, with a count of 3 and a
  // size of 76, i=0 needs 52 bytes and i=1 needs 76, so both are read; i=2 needs 100 and stops the
  // loop.
  for (uint32_t i = 0; i < Count(packet) && 28 + (i + 1) * kReportBlockSize <= size; ++i) {
    const uint8_t* block = packet + 28 + i * kReportBlockSize;
    const uint32_t reportee = nq::rtp::Get32(block);
    rtp_Participant* about = FindSender(reportee);
    const bool local = about != nullptr;
    if (about == nullptr) about = FindSource(reportee);
    if (about == nullptr) continue;
    TRACE_LOG(TRACE_DEBUG3, "AddSenderReport(reporter = " << reporter << ", reportee = " << reportee << ")");
    about->AddReport(reporter, block);
    NotifyLossReport(reportee, about->GetTxLoss(), about->GetRxLoss());
    if (local && source != nullptr) source->OnReportBlock(block);
  }
  return true;
}

bool rtp_Session::AddReceiverReport(const uint8_t* packet) {
  SingleLock lock(&sources_lock);
  const uint32_t reporter = nq::rtp::Get32(packet + 4);
  rtp_Source* source = nullptr;
  if (!FindReporter(reporter, source)) return false;
  const uint32_t size = Size(packet);
  std::vector<uint16_t> amplitudes;
  // A failed read clears any partial amplitudes, so none is paired with the wrong block. Amplitude
  // i belongs to report block i.
  if (!ReadAmplitudeExtension(packet, size, amplitudes)) amplitudes.clear();
  SingleLock sendersHold(&senders_lock);
  for (uint32_t i = 0; i < Count(packet) && 8 + (i + 1) * kReportBlockSize <= size; ++i) {
    const uint8_t* block = packet + 8 + i * kReportBlockSize;
    const uint32_t reportee = nq::rtp::Get32(block);
    if (i < amplitudes.size()) NotifyAmplitude(reportee, amplitudes[i]);
    // A local sender as reportee takes the block as its own report, and the reporter's source sees
    // the block too.
    rtp_Sender* sender = FindSender(reportee);
    if (sender != nullptr) {
      TRACE_LOG(TRACE_DEBUG3, "AddReceiverReport(reporter = " << reporter << ", reportee = " << reportee << ")");
      sender->SetOwnReport(reporter, block);
      NotifyLossReport(reportee, sender->GetTxLoss(), sender->GetRxLoss());
      if (source != nullptr) source->OnReportBlock(block);
      continue;
    }
    rtp_Source* reportee_source = FindSource(reportee);
    if (reportee_source == nullptr) continue;
    TRACE_LOG(TRACE_DEBUG3, "AddReceiverReport(reporter = " << reporter << ", reportee = " << reportee << ")");
    reportee_source->SetOwnReport(reporter, block);
    NotifyLossReport(reportee, reportee_source->GetTxLoss(), reportee_source->GetRxLoss());
    // Another member hears this one: it stays alive even when none of its data reaches us.
    if (source != nullptr && reportee_source->GetTxLoss() != -1) reportee_source->MarkDataActivity();
  }
  return true;
}

// Walks each chunk's SSRC and items. Changes go to known sources, and the owner is told when a
// name, the CNAME or the native size changed. A chunk with no room for its SSRC and at least one
// more byte fails the whole packet, though earlier chunks are already applied.
bool rtp_Session::OnSdes(const uint8_t* packet) {
  SingleLock lock(&sources_lock);
  const uint32_t chunks = Count(packet);
  // Offsets from the packet start; nothing at or beyond end is read.
  const uint32_t end = Size(packet);
  uint32_t chunk = 4;
  for (uint32_t n = 0; n < chunks; ++n) {
    // The position is checked before anything of the chunk is read.
    if (chunk + 4 >= end) {
      TRACE_LOG(TRACE_DEBUG2, "Invalid SDES packet, count = " << (chunks - n - 1));
      return false;
    }
    const uint32_t ssrc = nq::rtp::Get32(packet + chunk);
    rtp_Source* source = FindSource(ssrc);
    if (source == nullptr && ssrc != kNatSsrc) TRACE_LOG(TRACE_DEBUG2, "Unable to find source " << ssrc);
    // The values before this chunk, used both to detect a change and to keep an empty CNAME from
    // replacing a stored one.
    const std::string savedName = source != nullptr ? source->GetSdesText(RTCP_SDES_NAME) : std::string();
    const std::string savedCname = source != nullptr ? source->GetSdesText(RTCP_SDES_CNAME) : std::string();
    uint32_t item = chunk + 4;
    uint32_t stop = item;
    for (;;) {
      // An item's type and length bytes are read only while they lie inside the packet.
      if (item >= end || packet[item] == RTCP_SDES_END) {
        stop = item;
        break;
      }
      if (item + 1 >= end) {
        stop = end;
        break;
      }
      const uint32_t next = item + 2 + packet[item + 1];
      // An item reaching to or past end stops the walk, so an item ending exactly at end is not
      // applied.
      if (next >= end) {
        stop = next;
        break;
      }
      if (source != nullptr) {
        const int itemType = packet[item];
        const std::string text(reinterpret_cast<const char*>(packet + item + 2), packet[item + 1]);
        if (itemType == RTCP_SDES_CNAME && text.empty() && !savedCname.empty())
          TRACE_LOG(TRACE_DEBUG2, "Empty cname, saved_cname = " << savedCname << ", ssrc = " << ssrc);
        else
          source->SetSdesItem(itemType, text, true);
      }
      item = next;
    }
    // Past the null item and its padding: the first 32-bit boundary after stop, counted from the chunk.
    chunk += 4 * ((stop - chunk) / 4) + 4;
    if (source == nullptr) continue;
    const std::string name = source->GetSdesText(RTCP_SDES_NAME);
    const std::string cname = source->GetSdesText(RTCP_SDES_CNAME);
    // A rejected or missing callback sets the pending flag, so the next SDES for this source
    // retries even without a change.
    if (name == savedName && cname == savedCname && !source->IsNativeSizeChanged()) continue;
    if (callback != nullptr && callback->OnSourceChanged(ssrc, name.c_str(), cname.c_str(), IsLocalSource(ssrc))) {
      source->SetNativeSizeChanged(false);
    } else {
      TRACE_LOG(TRACE_WARNING, "OnSourceChanged handling postponed, name = "
                                   << name << ", saved_name = " << savedName << ", cname = " << cname
                                   << ", saved_cname = " << savedCname << ", ssrc = " << ssrc);
      source->SetNativeSizeChanged(true);
    }
  }
  return true;
}

bool rtp_Session::OnBye(const uint8_t* packet) {
  SingleLock lock(&sources_lock);
  const uint32_t size = Size(packet);
  // The bound keeps each 4-byte SSRC, read at 4 + 4i, inside the stated size.
  for (uint32_t i = 0; i < Count(packet) && 8 + i * 4 <= size; ++i) {
    const uint32_t ssrc = nq::rtp::Get32(packet + 4 + i * 4);
    rtp_Source* source = FindSource(ssrc);
    if (source == nullptr) continue;
    TRACE_LOG(TRACE_DEBUG1, "Marked source " << ssrc << " for deletion (goodbye packet)");
    source->MarkBye();
    // The owner may destroy the source from here on.
    RemoveReporter(ssrc);
  }
  return true;
}

// Only the two system APP names are handled; any other name returns false.
bool rtp_Session::OnApp(const uint8_t* packet) {
  const uint32_t size = Size(packet);
  if (IsAppPacket("NQRL", packet, size)) return OnRemoteLayout(packet, size);
  if (IsAppPacket("NQVI", packet, size)) return OnAppValues(packet, size);
  return false;
}
