// RTP session sources and statistics: creation and removal of remote sources, their descriptions and
// figures for the owner, the session totals, the averaged loss and jitter with the quality bars.
#include <iomanip>
#include <sstream>

#include "rtp/rtp_Sender.h"
#include "rtp/rtp_Session.h"
#include "rtp/rtp_Source.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

// Returns nullptr for an SSRC already present, and also when the table stays full after removing
// sources marked bye. Otherwise it returns the new source, which is owned by the sources map.
rtp_Source* rtp_Session::CreateSource(uint32_t ssrc) {
  SingleLock lock(&sources_lock);
  if (sources.count(ssrc) != 0) return nullptr;
  if (sources.size() >= kMaxSources) {
    // Sources that said goodbye or timed out have been reported gone to the owner already: they make room.
    for (auto it = sources.begin(); it != sources.end();) {
      if (!it->second->IsMarkedBye()) {
        ++it;
        continue;
      }
      NQ_ALLOCATOR.Delete(it->second);
      it = sources.erase(it);
    }
  }
  if (sources.size() >= kMaxSources) {
    // A bridge that invents SSRCs must grow neither the session nor the trace: one line per interval.
    ++ignored_sources;
    // The warning is traced the first time, when the timer is not yet running, and then at most
    // once per kIgnoredSourceTraceMs. For example, 50 rejected SSRCs within one interval give one
    // line that counts the ones ignored since the last line.
    if (!ignored_sources_timer.IsRunning() || ignored_sources_timer.Elapsed() >= kIgnoredSourceTraceMs) {
      TRACE_LOG(TRACE_WARNING, "Ignoring new source " << ssrc << ": " << kMaxSources << " sources kept, "
                                                      << ignored_sources << " new source(s) ignored");
      ignored_sources = 0;
      ignored_sources_timer.Start();
      ignored_sources_timer.Restart();
    }
    return nullptr;
  }
  rtp_Source* source = NQ_ALLOCATOR.New<rtp_Source>(ssrc);
  sources[ssrc] = source;
  TRACE_LOG(TRACE_DEBUG1, "Created source " << ssrc);
  return source;
}

// Returns false when the SSRC is unknown. Otherwise it frees the source and removes it from the
// map.
bool rtp_Session::DestroySource(uint32_t ssrc) {
  SingleLock lock(&sources_lock);
  auto it = sources.find(ssrc);
  if (it == sources.end()) return false;
  NQ_ALLOCATOR.Delete(it->second);
  sources.erase(it);
  TRACE_LOG(TRACE_DEBUG1, "Destroyed source " << ssrc);
  return true;
}

void rtp_Session::DestroyAllSources() {
  SingleLock lock(&sources_lock);
  for (auto& entry : sources) NQ_ALLOCATOR.Delete(entry.second);
  sources.clear();
}

rtp_Source* rtp_Session::FindSource(uint32_t ssrc) {
  SingleLock lock(&sources_lock);
  auto it = sources.find(ssrc);
  return it == sources.end() ? nullptr : it->second;
}

int rtp_Session::GetSourceCount() {
  SingleLock lock(&sources_lock);
  return static_cast<int>(sources.size());
}

// Only sources heard from within kSourceTimeoutMs are counted.
int rtp_Session::GetActiveSourceCount() {
  SingleLock lock(&sources_lock);
  int count = 0;
  for (auto& entry : sources)
    if (entry.second->IsAlive(kSourceTimeoutMs)) ++count;
  return count;
}

bool rtp_Session::IsSourceAlive(uint32_t ssrc) {
  SingleLock lock(&sources_lock);
  rtp_Source* source = FindSource(ssrc);
  return source != nullptr && source->IsAlive(kSourceTimeoutMs);
}

bool rtp_Session::IsLocalSource(uint32_t ssrc) {
  SingleLock lock(&senders_lock);
  return senders.count(ssrc) != 0;
}

// The result is built apart and then swapped in, so the caller's set is replaced entirely and not
// merged.
void rtp_Session::GetSources(std::set<uint32_t>& ssrcs) {
  SingleLock lock(&sources_lock);
  std::set<uint32_t> all;
  for (auto& entry : sources) all.insert(entry.first);
  ssrcs.swap(all);
}

// A source counts as local when a sender uses the same SSRC.
void rtp_Session::GetRemoteSources(std::set<uint32_t>& ssrcs) {
  SingleLock lock(&sources_lock);
  std::set<uint32_t> remote;
  for (auto& entry : sources)
    if (!IsLocalSource(entry.first)) remote.insert(entry.first);
  ssrcs.swap(remote);
}

void rtp_Session::GetLocalSources(std::set<uint32_t>& ssrcs) {
  SingleLock lock(&sources_lock);
  std::set<uint32_t> local;
  for (auto& entry : sources)
    if (IsLocalSource(entry.first)) local.insert(entry.first);
  ssrcs.swap(local);
}

bool rtp_Session::GetSourceSdesItem(uint32_t ssrc, int itemType, std::string& text) {
  SingleLock lock(&sources_lock);
  rtp_Source* source = FindSource(ssrc);
  return source != nullptr && source->GetSdesItem(itemType, text);
}

namespace {

bool PrivItem(rtp_Source* source, const char* name, std::string& text) {
  return source != nullptr && source->GetPrivItem(RTCP_SDES_PRIV, name, text);
}

// Reads one figure of a source as a float. It returns false, leaving out untouched, when the
// source is missing.
template <typename Get>
bool SourceValue(rtp_Source* source, Get get, float& out) {
  if (source == nullptr) return false;
  out = static_cast<float>(get(*source));
  return true;
}

}  // namespace

bool rtp_Session::GetSourceEncoding(uint32_t ssrc, std::string& text) {
  SingleLock lock(&sources_lock);
  return PrivItem(FindSource(ssrc), "Encoding", text);
}

bool rtp_Session::GetSourceProtocol(uint32_t ssrc, std::string& text) {
  SingleLock lock(&sources_lock);
  return PrivItem(FindSource(ssrc), "Protocol", text);
}

bool rtp_Session::GetSourceLatency(uint32_t ssrc, std::string& text) {
  SingleLock lock(&sources_lock);
  return PrivItem(FindSource(ssrc), "Latency", text);
}

bool rtp_Session::GetSourceDroppedCtrl(uint32_t ssrc, std::string& text) {
  SingleLock lock(&sources_lock);
  return PrivItem(FindSource(ssrc), "DroppedCtrl", text);
}

bool rtp_Session::GetSourceDroppedData(uint32_t ssrc, std::string& text) {
  SingleLock lock(&sources_lock);
  return PrivItem(FindSource(ssrc), "DroppedData", text);
}

bool rtp_Session::GetSourceNativeSize(uint32_t ssrc, std::string& text) {
  SingleLock lock(&sources_lock);
  return PrivItem(FindSource(ssrc), "NativeSize", text);
}

bool rtp_Session::GetSourceSampledLoss(uint32_t ssrc, float& loss) {
  SingleLock lock(&sources_lock);
  return SourceValue(FindSource(ssrc), [](const rtp_Source& s) { return s.GetSampledLoss(); }, loss);
}

bool rtp_Session::GetSourceFps(uint32_t ssrc, float& fps) {
  SingleLock lock(&sources_lock);
  return SourceValue(FindSource(ssrc), [](const rtp_Source& s) { return s.GetFps(); }, fps);
}

bool rtp_Session::GetSourceKbps(uint32_t ssrc, float& kbps) {
  SingleLock lock(&sources_lock);
  return SourceValue(FindSource(ssrc), [](const rtp_Source& s) { return s.GetKbps(); }, kbps);
}

bool rtp_Session::GetSourceRtt(uint32_t ssrc, float& rtt) {
  SingleLock lock(&sources_lock);
  return SourceValue(FindSource(ssrc), [](const rtp_Source& s) { return s.GetSmoothedRtt(); }, rtt);
}

bool rtp_Session::GetSourceRttDeviation(uint32_t ssrc, float& deviation) {
  SingleLock lock(&sources_lock);
  return SourceValue(FindSource(ssrc), [](const rtp_Source& s) { return s.GetRttDeviation(); }, deviation);
}

// A payload type of -1 means none is known, and it is reported as absent.
bool rtp_Session::GetSourcePayloadType(uint32_t ssrc, int& payloadType) {
  SingleLock lock(&sources_lock);
  rtp_Source* source = FindSource(ssrc);
  if (source == nullptr || source->GetPayloadType() == -1) return false;
  payloadType = source->GetPayloadType();
  return true;
}

bool rtp_Session::GetSourceTxLoss(uint32_t ssrc, int& loss) {
  SingleLock lock(&sources_lock);
  return Figure(FindSource(ssrc), &rtp_Participant::GetTxLoss, loss);
}

bool rtp_Session::GetSourceRxLoss(uint32_t ssrc, int& loss) {
  SingleLock lock(&sources_lock);
  return Figure(FindSource(ssrc), &rtp_Participant::GetRxLoss, loss);
}

bool rtp_Session::GetSourceTxJitter(uint32_t ssrc, int& jitter) {
  SingleLock lock(&sources_lock);
  return Figure(FindSource(ssrc), &rtp_Participant::GetTxJitter, jitter);
}

bool rtp_Session::GetSourceRxJitter(uint32_t ssrc, int& jitter) {
  SingleLock lock(&sources_lock);
  return Figure(FindSource(ssrc), &rtp_Participant::GetRxJitter, jitter);
}

double rtp_Session::GetDataBytesSent() {
  SingleLock lock(&sources_lock);
  return static_cast<double>(data_bytes_sent.GetTotal());
}

double rtp_Session::GetCtrlBytesSent() {
  SingleLock lock(&sources_lock);
  return static_cast<double>(ctrl_bytes_sent.GetTotal());
}

// The total is cut to its low 32 bits before becoming an int, so 2^32 + 5 dropped bytes read as 5.
int rtp_Session::GetDataBytesDropped() {
  SingleLock lock(&sources_lock);
  return static_cast<int>(static_cast<uint32_t>(data_bytes_dropped.GetTotal()));
}

int rtp_Session::GetCtrlBytesDropped() {
  SingleLock lock(&sources_lock);
  return static_cast<int>(static_cast<uint32_t>(ctrl_bytes_dropped.GetTotal()));
}

std::string rtp_Session::GetTransportName() { return tcp ? "tcp" : "udp"; }

int rtp_Session::GetLatency() {
  SingleLock lock(&sources_lock);
  return data_rtt.GetLatency();
}

// Returns the data socket's IP TTL, falls back to the control socket's, and returns -1 when
// neither can be read.
int rtp_Session::GetSocketOption() {
  SingleLock lock(&sources_lock);
  int ttl = -1;
  if (data_socket.GetOption(Socket::kOptionTtl, &ttl, Socket::kLevelIp)) return ttl;
  if (ctrl_socket.GetOption(Socket::kOptionTtl, &ttl, Socket::kLevelIp)) return ttl;
  return -1;
}

// Averages the known loss and jitter figures over all senders, plus the downstream figures of
// source SSRC 0. A figure of -1 is unknown and skipped, and an index with no known figure averages
// to 0. The return value is the RTT bars for a loss figure.
int rtp_Session::GetAverageStatistics(float& downstreamLoss, float& upstreamLoss, float& downstreamJitter,
                                      float& upstreamJitter) {
  // 0 downstream loss, 1 downstream jitter, 2 upstream loss, 3 upstream jitter.
  double sums[4] = {0, 0, 0, 0};
  int counts[4] = {0, 0, 0, 0};
  bool composite = false;
  auto describe = [](const char* kind, uint32_t ssrc, const float values[4]) {
    static const char* names[4] = {"[downstream_loss = ", "[downstream_jitter = ", "[upstream_loss = ",
                                   "[upstream_jitter = "};
    std::ostringstream line;
    line << kind << "(" << ssrc << ") = ";
    for (int i = 0; i < 4; ++i) {
      line << names[i];
      if (values[i] == -1)
        line << "???]";
      else
        line << values[i] << "]";
    }
    return line.str();
  };
  {
    SingleLock lock(&senders_lock);
    for (auto& entry : senders) {
      const rtp_Sender* sender = entry.second;
      // Sender receive figures fill the downstream slots and sender transmit figures fill the
      // upstream slots, in the order given in the comment above.
      const float values[4] = {sender->GetRxLoss(), sender->GetRxJitter(), sender->GetTxLoss(), sender->GetTxJitter()};
      for (int i = 0; i < 4; ++i) {
        if (values[i] == -1) continue;
        sums[i] += values[i];
        ++counts[i];
      }
      TRACE_LOG(TRACE_DEBUG3, describe("sender", entry.first, values));
    }
  }
  {
    SingleLock lock(&sources_lock);
    for (auto& entry : sources) {
      const rtp_Source* source = entry.second;
      const float values[4] = {source->GetRxLoss(), source->GetRxJitter(), source->GetTxLoss(), source->GetTxJitter()};
      TRACE_LOG(TRACE_DEBUG3, describe("source", entry.first, values));
      // Through the bridge, SSRC 0 is the mixed stream: only its downstream figures count.
      if (entry.first != 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (values[i] == -1) continue;
        sums[i] += values[i];
        ++counts[i];
        if (i == 0) composite = true;
      }
    }
  }
  auto average = [&](int i) { return counts[i] == 0 ? 0.0f : static_cast<float>(sums[i] / counts[i]); };
  downstreamLoss = average(0);
  downstreamJitter = average(1);
  upstreamLoss = average(2);
  upstreamJitter = average(3);
  SingleLock lock(&sources_lock);
  // When SSRC 0 gave a downstream loss, the bars use the mean of the upstream and downstream loss.
  // For example, 2 and 4 give 3. Otherwise they use downstream loss alone.
  const float loss = composite ? (upstreamLoss + downstreamLoss) * 0.5f : downstreamLoss;
  return data_rtt.GetBars(loss);
}

void rtp_Session::NotifySourceCreated(uint32_t ssrc) {
  if (callback != nullptr) callback->OnSourceCreated(ssrc, IsLocalSource(ssrc));
}

// The owner is told first. Then every sender is asked to drop this SSRC as a reporter, and each
// removal is traced with both ids in eight-digit hex.
void rtp_Session::RemoveReporter(uint32_t ssrc) {
  if (callback != nullptr) callback->OnSourceDestroyed(ssrc, IsLocalSource(ssrc));
  SingleLock lock(&senders_lock);
  for (auto& entry : senders) {
    if (!entry.second->RemoveReporter(ssrc)) continue;
    TRACE_LOG(TRACE_DEBUG3, "RemoveReporter(sender = " << std::hex << std::setw(8) << std::setfill('0')
                                                        << entry.first << ", srcid = " << std::setw(8) << ssrc << ")");
  }
}
