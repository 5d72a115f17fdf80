// RTP session senders: creation with fresh SSRCs, goodbyes, descriptions, bit rates, packet hand-over
// and their statistics.
#include <algorithm>

#include "platform/Clock.h"
#include "platform/KernelEvent.h"
#include "rtp/rtp_Sender.h"
#include "rtp/rtp_Session.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace {

// How long DestroySender waits for the session thread to send the goodbye and remove the sender.
constexpr int64_t kDestroySenderWaitMs = 10000;

}  // namespace

// The getter is passed as a member pointer, so one routine serves all four loss and jitter
// queries. A negative figure becomes -1, and others are truncated toward zero, so 3.9 gives 3. A
// null participant returns false and leaves out unchanged.
bool rtp_Session::Figure(const rtp_Participant* participant, float (rtp_Participant::*get)() const, int& out) {
  if (participant == nullptr) return false;
  const float value = (participant->*get)();
  out = value < 0 ? -1 : static_cast<int>(value);
  return true;
}

// Takes no lock itself; every caller in these files holds senders_lock when it calls.
void rtp_Session::ForceRtcpUpdate() {
  ctrl_interval = 0;
  TRACE_LOG(TRACE_DEBUG3, "Force an RTCP update");
}

// Returns null for an SSRC already present. The sender is allocated here and deleted only in
// DoSendCtrl.
rtp_Sender* rtp_Session::AddSender(uint32_t ssrc) {
  SingleLock lock(&senders_lock);
  if (senders.count(ssrc) != 0) return nullptr;
  rtp_Sender* sender = NQ_ALLOCATOR.New<rtp_Sender>(ssrc);
  senders[ssrc] = sender;
  TRACE_LOG(TRACE_DEBUG1, "Created sender " << ssrc);
  return sender;
}

// Redraws until the SSRC is unused among the senders; sources are not checked.
uint32_t rtp_Session::NewSsrc() {
  SingleLock lock(&senders_lock);
  uint32_t ssrc = rtp_Sender::DrawSsrc();
  while (senders.count(ssrc) != 0) ssrc = rtp_Sender::DrawSsrc();
  return ssrc;
}

uint32_t rtp_Session::CreateSender(std::string name, std::string email) {
  // Holding senders_lock across the draw and the insert keeps the drawn SSRC free until AddSender
  // claims it.
  SingleLock lock(&senders_lock);
  const uint32_t ssrc = NewSsrc();
  rtp_Sender* sender = AddSender(ssrc);
  if (!sender->SetSdesItem(RTCP_SDES_NAME, name, false))
    TRACE_LOG(TRACE_DEBUG2, "Unable to set name for sender " << ssrc);
  if (!sender->SetSdesItem(RTCP_SDES_CNAME, email, false))
    TRACE_LOG(TRACE_DEBUG2, "Unable to set email for sender " << ssrc);
  ForceRtcpUpdate();
  return ssrc;
}

// Takes no lock; callers hold senders_lock.
rtp_Sender* rtp_Session::FindSender(uint32_t ssrc) {
  auto it = senders.find(ssrc);
  return it == senders.end() ? nullptr : it->second;
}

int rtp_Session::GetSenderCount() {
  SingleLock lock(&senders_lock);
  return static_cast<int>(senders.size());
}

// Only marks the sender; DoSendCtrl sends its last report and removes it.
bool rtp_Session::MarkSenderForDeletion(uint32_t ssrc) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  if (sender == nullptr) return false;
  TRACE_LOG(TRACE_DEBUG1, "Marked sender " << ssrc << " for deletion");
  sender->MarkBye();
  ForceRtcpUpdate();
  return true;
}

void rtp_Session::MarkAllSendersForDeletion() {
  SingleLock lock(&senders_lock);
  for (auto& entry : senders) {
    TRACE_LOG(TRACE_DEBUG1, "Marked sender " << entry.first << " for deletion");
    entry.second->MarkBye();
  }
  ForceRtcpUpdate();
}

// Marks the sender, runs the RTCP pass itself when no session thread runs, then waits up to
// kDestroySenderWaitMs for the sender to leave the map. Returns false on an unknown SSRC or a
// timeout.
bool rtp_Session::DestroySender(uint32_t ssrc) {
  TRACE_LOG(TRACE_DEBUG2, "Destroying Sender " << ssrc);
  if (!MarkSenderForDeletion(ssrc)) return false;
  // The RTCP pass writes the session's sockets and send buffers, which belong to the session thread:
  // only when no thread runs may the caller run it itself.
  if (IsTerminated()) DoSendCtrl();
  // The session thread sets every registered event after a pass that removed senders; a removal between
  // the look-up and the wait stays pending in the event, so none is missed.
  nq::platform::KernelEvent removed(false, false);
  const int64_t endMs = nq::platform::MonotonicMs() + kDestroySenderWaitMs;
  bool gone = false;
  for (;;) {
    {
      SingleLock lock(&senders_lock);
      gone = senders.count(ssrc) == 0;
      if (gone || nq::platform::MonotonicMs() >= endMs) {
        // The event lives on this stack frame, so it must leave the waiter list before return, or
        // a later pass would set a destroyed object.
        sender_waiters.erase(std::remove(sender_waiters.begin(), sender_waiters.end(), &removed), sender_waiters.end());
        break;
      }
      if (std::find(sender_waiters.begin(), sender_waiters.end(), &removed) == sender_waiters.end())
        sender_waiters.push_back(&removed);
    }
    TRACE_LOG(TRACE_DEBUG2, "Waiting for sender " << ssrc << " to be gone...");
    // Clamped at zero so a passed deadline never gives a negative wait; the next check then ends
    // the loop.
    removed.Wait(std::max<int64_t>(endMs - nq::platform::MonotonicMs(), 0));
  }
  if (!gone) {
    TRACE_LOG(TRACE_WARNING, "Sender " << ssrc << " is not gone after " << kDestroySenderWaitMs << " ms");
    return false;
  }
  TRACE_LOG(TRACE_DEBUG2, "Sender " << ssrc << " is gone.");
  return true;
}

bool rtp_Session::UpdateSenderInfo(uint32_t ssrc, std::string note, std::string encoding, std::string nativeSize,
                                   std::string tool) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  // The chain stops at the first failure, and the items set before it stay set.
  const bool ok = sender != nullptr && sender->SetSdesItem(RTCP_SDES_NOTE, note, false) &&
                  sender->SetPrivItem(RTCP_SDES_PRIV, "Encoding", encoding) &&
                  sender->SetPrivItem(RTCP_SDES_PRIV, "NativeSize", nativeSize) &&
                  sender->SetSdesItem(RTCP_SDES_TOOL, tool, false);
  if (!ok) {
    TRACE_LOG(TRACE_WARNING, "UpdateSenderInfo failed.");
    return false;
  }
  // Same effect as ForceRtcpUpdate, without its trace.
  ctrl_interval = 0;
  TRACE_LOG(TRACE_DEBUG3,
            "UpdateSenderInfo: " << ssrc << "," << note << "," << encoding << "," << nativeSize << "," << tool);
  return true;
}

bool rtp_Session::SetSenderSdesItem(uint32_t ssrc, int itemType, std::string text) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  return sender != nullptr && sender->SetSdesItem(itemType, text, false);
}

bool rtp_Session::SetSenderEncoding(uint32_t ssrc, std::string text) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  return sender != nullptr && sender->SetPrivItem(RTCP_SDES_PRIV, "Encoding", text);
}

bool rtp_Session::SetSenderNativeSize(uint32_t ssrc, std::string text) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  return sender != nullptr && sender->SetPrivItem(RTCP_SDES_PRIV, "NativeSize", text);
}

bool rtp_Session::SetSenderBitrate(uint32_t ssrc, double bitrate) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  if (sender == nullptr) return false;
  sender->SetBitrate(bitrate);
  return true;
}

bool rtp_Session::DisableSenderAutoSequence(uint32_t ssrc) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  if (sender == nullptr) return false;
  sender->DisableAutoSequence();
  return true;
}

// Returns the queued length, or 0 when the packet was not queued; in that case it is not freed
// here. The length is read before the hand-over, and the signal wakes the data loop.
int rtp_Session::SendDataPacket(uint32_t ssrc, Buffer* packet) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  if (sender == nullptr) {
    TRACE_LOG(TRACE_DEBUG2, "Dropping data packet: sender not found");
    return 0;
  }
  const int length = static_cast<int>(packet->length_);
  if (!sender->QueueData(packet)) {
    TRACE_LOG(TRACE_DEBUG2, "Dropping data packet: queue full");
    return 0;
  }
  send_signal.Set();
  return length;
}

// Control packets raise no signal and leave with the next control pass.
int rtp_Session::SendCtrlPacket(uint32_t ssrc, Buffer* packet) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  if (sender == nullptr) {
    TRACE_LOG(TRACE_DEBUG2, "Dropping ctrl packet: sender not found");
    return 0;
  }
  const int length = static_cast<int>(packet->length_);
  if (!sender->QueueCtrl(packet)) {
    TRACE_LOG(TRACE_DEBUG2, "Dropping ctrl packet: queue full");
    return 0;
  }
  return length;
}

int rtp_Session::GetSenderReporterCount(uint32_t ssrc) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  return sender == nullptr ? 0 : sender->GetReporterCount();
}

bool rtp_Session::GetSenderFps(uint32_t ssrc, float& fps) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  if (sender == nullptr) return false;
  fps = static_cast<float>(sender->GetFps());
  return true;
}

bool rtp_Session::GetSenderKbps(uint32_t ssrc, float& kbps) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  if (sender == nullptr) return false;
  kbps = static_cast<float>(sender->GetKbps());
  return true;
}


// Through Figure, negative figures come back as -1.
bool rtp_Session::GetSenderTxLoss(uint32_t ssrc, int& loss) {
  SingleLock lock(&senders_lock);
  return Figure(FindSender(ssrc), &rtp_Participant::GetTxLoss, loss);
}

bool rtp_Session::GetSenderRxLoss(uint32_t ssrc, int& loss) {
  SingleLock lock(&senders_lock);
  return Figure(FindSender(ssrc), &rtp_Participant::GetRxLoss, loss);
}

bool rtp_Session::GetSenderTxJitter(uint32_t ssrc, int& jitter) {
  SingleLock lock(&senders_lock);
  return Figure(FindSender(ssrc), &rtp_Participant::GetTxJitter, jitter);
}

bool rtp_Session::GetSenderRxJitter(uint32_t ssrc, int& jitter) {
  SingleLock lock(&senders_lock);
  return Figure(FindSender(ssrc), &rtp_Participant::GetRxJitter, jitter);
}

// An unknown SSRC gives 0, the same as an empty queue.
int rtp_Session::GetSenderDataQueueCount(uint32_t ssrc) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  return sender == nullptr ? 0 : sender->GetDataQueueCount();
}

int rtp_Session::GetSenderCtrlQueueCount(uint32_t ssrc) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  return sender == nullptr ? 0 : sender->GetCtrlQueueCount();
}

int rtp_Session::GetSenderDataQueueBytes(uint32_t ssrc) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  return sender == nullptr ? 0 : sender->GetDataQueueBytes();
}

int rtp_Session::GetSenderCtrlQueueBytes(uint32_t ssrc) {
  SingleLock lock(&senders_lock);
  rtp_Sender* sender = FindSender(ssrc);
  return sender == nullptr ? 0 : sender->GetCtrlQueueBytes();
}
