// NQAudioController: network, meeting and per-stream statistics records.
#include "engine/NQAudioController.h"
#include "runtime/Trace.h"

namespace {

// A session rate, truncated toward zero; -1 when the session does not know the sender or source.
int32_t SessionRate(rtp_Session& session, bool (rtp_Session::*query)(uint32_t, float&), uint32_t id) {
  // Only the query's bool answer selects -1, not the value; a known sender reporting 0.7 kbps
  // truncates to 0, which looks the same as an idle one.
  float value = 0;
  return (session.*query)(id, value) ? static_cast<int32_t>(value) : -1;
}

}  // namespace

// Fills stats only with a session and a set-up bridge; on false, stats is left untouched and must
// not be read. The local SSRC is loaded once, so both upstream rates refer to the same sender even
// if localSsrc_ changes during the call.
bool NQAudioController::GetNetworkStatistics(NetworkStatistics& stats) {
  rtp_Session* session = session_.load();
  if (session == nullptr || !BridgeIsSetUp()) {
    TRACE_LOG(TRACE_DEBUG2, "GetNetworkStatistics() returning FALSE");
    return false;
  }
  const uint32_t localSsrc = localSsrc_.load();
  stats.dataBytesDropped = session->GetDataBytesDropped();
  stats.ctrlBytesDropped = session->GetCtrlBytesDropped();
  stats.protocol = session->GetTransportName();
  stats.upstreamFps = SessionRate(*session, &rtp_Session::GetSenderFps, localSsrc);
  stats.downstreamFps = SessionRate(*session, &rtp_Session::GetSourceFps, 0);  // the composite stream
  stats.upstreamKbps = SessionRate(*session, &rtp_Session::GetSenderKbps, localSsrc);
  stats.downstreamKbps = SessionRate(*session, &rtp_Session::GetSourceKbps, 0);
  stats.upstreamLatency = session->GetLatency();
  stats.downstreamLatency = session->GetLatency();  // the session has one latency figure
  // The four figures are zeroed first so none is read uninitialized; the averaging call fills them
  // and its return value becomes the bars figure.
  float downstreamLoss = 0, upstreamLoss = 0, downstreamJitter = 0, upstreamJitter = 0;
  stats.bars = session->GetAverageStatistics(downstreamLoss, upstreamLoss, downstreamJitter, upstreamJitter);
  // Loss and jitter are truncated toward zero like the rates: 2.8 becomes 2.
  stats.upstreamLoss = static_cast<int32_t>(upstreamLoss);
  stats.downstreamLoss = static_cast<int32_t>(downstreamLoss);
  stats.upstreamJitter = static_cast<int32_t>(upstreamJitter);
  stats.downstreamJitter = static_cast<int32_t>(downstreamJitter);
  TRACE_LOG(TRACE_DEBUG2, "GetNetworkStatistics() returning TRUE");
  return true;
}

// Fails and leaves stats untouched under the same conditions as GetNetworkStatistics.
bool NQAudioController::GetMeetingStatistics(MeetingStatistics& stats) {
  rtp_Session* session = session_.load();
  if (session == nullptr || !BridgeIsSetUp()) {
    TRACE_LOG(TRACE_DEBUG2, "GetMeetingStatistics() returning FALSE");
    return false;
  }
  stats.reserved = 0;
  // The byte total is held as a double and divided by 1000, so kilobytes are decimal and
  // truncated: 2,999 bytes report 2.
  const double bytesSent = session->GetCtrlBytesSent() + session->GetDataBytesSent();
  stats.kilobytesSent = static_cast<uint64_t>(bytesSent / 1000);
  TRACE_LOG(TRACE_DEBUG2, "GetMeetingStatistics() returning TRUE");
  return true;
}

// Builds into a local record and copies it to info only on success, so a refused stream leaves
// info as it was. The other getters' results are ignored, and each missing figure keeps whatever
// its getter left in the record.
bool NQAudioController::GetStreamInfo(uint32_t id, StreamInfo& info) {
  StreamInfo stream;
  stream.id = id;
  // A stream its peer has not described yet (no NAME or CNAME) is left out of the report.
  if (!GetSiteName(id, stream.siteName)) return false;
  if (!GetSiteID(id, stream.siteId)) return false;
  GetCodecName(id, stream.codecName);
  GetProtocol(id, stream.protocol);
  GetLatency(id, stream.latency);
  GetDroppedCtrl(id, stream.droppedCtrl);
  GetDroppedData(id, stream.droppedData);
  GetRxLoss(id, stream.rxLoss);
  GetTxLoss(id, stream.txLoss);
  GetRxJitter(id, stream.rxJitter);
  GetTxJitter(id, stream.txJitter);
  GetVolume(id, stream.volume);
  info = stream;
  return true;
}
