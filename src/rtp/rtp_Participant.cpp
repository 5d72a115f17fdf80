// Per-SSRC participant state: SDES and private items, reporters, meters and flags.
#include "rtp/rtp_Participant.h"

#include <cstring>

#include "rtp/RtcpFormat.h"
#include "runtime/Trace.h"

namespace {

// SetPrivItem refuses keys longer than this many bytes.
constexpr size_t kMaxPrivKeySize = 255;  // the length byte and the prefix together

// A received text ends at its first zero byte, as the peers write C strings.
std::string UpToZero(const std::string& text) { return text.substr(0, text.find('\0')); }

}  // namespace

rtp_Participant::rtp_Participant(uint32_t ssrc) : ssrc_(ssrc) {}

bool rtp_Participant::SetPrivItem(int type, const std::string& name, const std::string& value) {
  const std::string key = MakePrivItemKey(type, name);
  if (key.size() > kMaxPrivKeySize) return false;
  privItems_[key] = value;
  return true;
}

bool rtp_Participant::SetSdesItem(int type, const std::string& text, bool raw) {
  if (raw && type == RTCP_SDES_PRIV) {
    // The content is a prefix length L, L prefix bytes and the value. A length that runs past the content
    // names no key: the item is refused rather than read beyond its end.
    if (text.empty()) return false;
    // The length byte counts only the prefix, so the key is that byte plus L bytes: for a length
    // byte of 3 followed by "abcXYZ", the key is the first 4 bytes and the value is "XYZ", each
    // cut at a zero byte.
    const size_t keySize = static_cast<uint8_t>(text[0]) + size_t{1};
    if (keySize > text.size()) {
      TRACE_LOG(TRACE_DEBUG2, "Invalid private item for SSRC " << ssrc_ << ": prefix length " << keySize - 1
                                                               << ", item length " << text.size());
      return false;
    }
    const std::string key = UpToZero(text.substr(0, keySize));
    const std::string value = UpToZero(text.substr(keySize));
    // A native-size item raises the flag only when its key is new or its value differs from the
    // stored one; nothing here clears it, only SetNativeSizeChanged.
    if (key.find("NativeSize") != std::string::npos) {
      auto it = privItems_.find(key);
      if (it == privItems_.end() || it->second != value) nativeSizeChanged_ = true;
    }
    privItems_[key] = value;
    return true;
  }
  // PRIV without raw, END and any type outside CNAME to NOTE are refused; a repeated type replaces
  // the earlier text.
  if (type < RTCP_SDES_CNAME || type > RTCP_SDES_NOTE) return false;
  sdesItems_[type] = text;
  return true;
}

bool rtp_Participant::GetPrivItem(int type, const std::string& name, std::string& value) const {
  auto it = privItems_.find(MakePrivItemKey(type, name));
  if (it == privItems_.end()) return false;
  value = it->second;
  return true;
}

std::string rtp_Participant::GetSdesText(int type) const {
  auto it = sdesItems_.find(type);
  return it == sdesItems_.end() ? std::string() : it->second;
}

bool rtp_Participant::GetSdesItem(int type, std::string& text) const {
  auto it = sdesItems_.find(type);
  if (it == sdesItems_.end()) return false;
  text = it->second;
  return true;
}

// The sum is taken in double over the reporters whose getter gives something other than -1: values
// 2, -1 and 4 give 3, and all -1 or no reporters give -1. The lock is held through the getters.
float rtp_Participant::MeanOverReporters(float (rtp_Reporter::*get)() const) const {
  SingleLock lock(&reportersLock_);
  double sum = 0;
  int known = 0;
  for (const auto& [reporterSsrc, reporter] : reporters_) {
    const float value = (reporter.*get)();
    if (value == -1.0f) continue;
    sum += value;
    ++known;
  }
  return known == 0 ? -1.0f : static_cast<float>(sum / known);
}

float rtp_Participant::GetRxLoss() const { return MeanOverReporters(&rtp_Reporter::GetLoss); }

float rtp_Participant::GetRxJitter() const { return MeanOverReporters(&rtp_Reporter::GetJitter); }

void rtp_Participant::AddReport(uint32_t reporterSsrc, const uint8_t* block) {
  SingleLock lock(&reportersLock_);
  auto it = reporters_.find(reporterSsrc);
  if (it != reporters_.end()) {
    it->second.AddBlock(block);
    return;
  }
  // A new reporter is default-constructed by operator[] before its first block is added, and only
  // its creation is traced, with the reportee SSRC that AddBlock returns.
  const uint32_t reportee = reporters_[reporterSsrc].AddBlock(block);
  TRACE_LOG(TRACE_DEBUG1, "Created rtp_Reporter(reporter = " << reporterSsrc << ", reportee = " << reportee << ")");
}

// The own report is not guarded by reportersLock_.
void rtp_Participant::SetOwnReport(uint32_t /*reporterSsrc*/, const uint8_t* block) { ownReport_.AddBlock(block); }

bool rtp_Participant::RemoveReporter(uint32_t reporterSsrc) {
  SingleLock lock(&reportersLock_);
  return reporters_.erase(reporterSsrc) != 0;
}

int rtp_Participant::GetReporterCount() const {
  SingleLock lock(&reportersLock_);
  return static_cast<int>(reporters_.size());
}

void rtp_Participant::FormatSdes(std::vector<uint8_t>& out) const { FormatSdesPacket(ssrc_, sdesItems_, privItems_, out); }
