// NQAudioController: the streams the bridge composites and what the RTP session knows about each.
//
// The getters run on the RTP session thread inside the conditions report, while it holds the session's
// sources_lock: they take no controller lock but sourcesMutex_, which no path holds while calling into the
// session, and the session's own queries take its locks again on that thread.
#include "audio/mixer/VolumeQuantizer.h"
#include "engine/NQAudioController.h"
#include "runtime/Trace.h"

namespace {

constexpr char kNoCompositing[] = "Audio compositing is not enabled";

// Percent to the bridge's mixing gain 0..512.
const LinearVolumeQuantizer streamVolumeQuantizer(0, 512);

using TextQuery = bool (*)(rtp_Session& session, uint32_t id, std::string& text);
using FigureQuery = bool (rtp_Session::*)(uint32_t id, int& value);

// One text a remote source sent (SDES or PRIV item): empty and false when there is no session, no such
// source, or the source has not sent the item. Senders are not looked at.
bool SourceText(rtp_Session* session, const char* operation, const char* word, uint32_t id, std::string& text,
                TextQuery query) {
  text.clear();
  if (session == nullptr || !query(*session, id, text)) {
    TRACE_LOG(TRACE_DEBUG2, operation << "(id = " << id << ") not found");
    return false;
  }
  TRACE_LOG(TRACE_DEBUG2, operation << "(id = " << id << ") returning <" << word << " = " << text << ">");
  return true;
}

// One loss or jitter figure of a local sender, else of a remote source; -1 and false when neither exists.
// A known sender or source without reports answers true with -1.
bool StreamFigure(rtp_Session* session, const char* operation, const char* word, uint32_t id, int32_t& value,
                  FigureQuery senderQuery, FigureQuery sourceQuery) {
  value = -1;
  if (session != nullptr && (session->*senderQuery)(id, value)) {
    TRACE_LOG(TRACE_DEBUG2, operation << "(sender id = " << id << ") returning <" << word << " = " << value << ">");
    return true;
  }
  value = -1;
  if (session != nullptr && (session->*sourceQuery)(id, value)) {
    TRACE_LOG(TRACE_DEBUG2, operation << "(source id = " << id << ") returning <" << word << " = " << value << ">");
    return true;
  }
  value = -1;
  TRACE_LOG(TRACE_DEBUG2, operation << "(id = " << id << ") not found");
  return false;
}

}  // namespace

bool NQAudioController::GetStreams(std::set<uint32_t>& streams) {
  TRACE_LOG(TRACE_DEBUG2, "GetStreams()");
  SingleLock lock(&sourcesMutex_);
  if (!BridgeIsCompositing()) {
    TRACE_LOG(TRACE_DEBUG2, kNoCompositing);
    return false;
  }
  if (remoteSources_.count(0) == 0) {
    TRACE_LOG(TRACE_DEBUG2, "Composite stream is not ready");
    return true;
  }
  streams.insert(remoteSources_.begin(), remoteSources_.end());
  streams.erase(0);  // the composite stream itself is no stream of a site
  TRACE_LOG(TRACE_DEBUG2, "GetStreams() returning TRUE <" << streams.size()
                                                         << (streams.size() == 1 ? " stream" : " streams") << ">");
  return true;
}

bool NQAudioController::GetSiteName(uint32_t id, std::string& name) {
  return SourceText(session_.load(), "GetSiteName", "name", id, name,
                    [](rtp_Session& s, uint32_t ssrc, std::string& text) { return s.GetSourceSdesItem(ssrc, 2, text); });
}

bool NQAudioController::GetSiteID(uint32_t id, std::string& site) {
  return SourceText(session_.load(), "GetSiteID", "site", id, site,
                    [](rtp_Session& s, uint32_t ssrc, std::string& text) { return s.GetSourceSdesItem(ssrc, 1, text); });
}

bool NQAudioController::GetCodecName(uint32_t id, std::string& value) {
  return SourceText(session_.load(), "GetCodecName", "value", id, value,
                    [](rtp_Session& s, uint32_t ssrc, std::string& text) { return s.GetSourceEncoding(ssrc, text); });
}

bool NQAudioController::GetProtocol(uint32_t id, std::string& value) {
  return SourceText(session_.load(), "GetProtocol", "value", id, value,
                    [](rtp_Session& s, uint32_t ssrc, std::string& text) { return s.GetSourceProtocol(ssrc, text); });
}

bool NQAudioController::GetLatency(uint32_t id, std::string& value) {
  return SourceText(session_.load(), "GetLatency", "value", id, value,
                    [](rtp_Session& s, uint32_t ssrc, std::string& text) { return s.GetSourceLatency(ssrc, text); });
}

bool NQAudioController::GetDroppedCtrl(uint32_t id, std::string& value) {
  return SourceText(
      session_.load(), "GetDroppedCtrl", "value", id, value,
      [](rtp_Session& s, uint32_t ssrc, std::string& text) { return s.GetSourceDroppedCtrl(ssrc, text); });
}

bool NQAudioController::GetDroppedData(uint32_t id, std::string& value) {
  return SourceText(
      session_.load(), "GetDroppedData", "value", id, value,
      [](rtp_Session& s, uint32_t ssrc, std::string& text) { return s.GetSourceDroppedData(ssrc, text); });
}

bool NQAudioController::SetVolume(uint32_t id, int32_t volume) {
  TRACE_LOG(TRACE_DEBUG2, "SetVolume(id = " << id << ", volume = " << volume << ")");
  if (!BridgeIsCompositing()) {
    TRACE_LOG(TRACE_DEBUG2, kNoCompositing);
    return Refuse(kNotMixing);
  }
  // No controller lock while the bridge answers: the session thread's conditions report must not wait
  // for it. The bridge's answer is not reported: the volume lives only in the bridge.
  BridgeModifyStream(id, streamVolumeQuantizer.FromPercent(volume));
  return true;
}

bool NQAudioController::GetVolume(uint32_t id, int32_t& volume) {
  SingleLock lock(&sourcesMutex_);
  if (!BridgeIsCompositing()) {
    TRACE_LOG(TRACE_DEBUG2, kNoCompositing);
    return false;
  }
  // The controller keeps no stream volume: what SetVolume sent lives in the bridge only.
  volume = 0;
  TRACE_LOG(TRACE_DEBUG2, "GetVolume(id = " << id << ") returning <volume = " << volume << ">");
  return true;
}

bool NQAudioController::GetTxLoss(uint32_t id, int32_t& loss) {
  return StreamFigure(session_.load(), "GetTxLoss", "loss", id, loss, &rtp_Session::GetSenderTxLoss,
                      &rtp_Session::GetSourceTxLoss);
}

bool NQAudioController::GetRxLoss(uint32_t id, int32_t& loss) {
  return StreamFigure(session_.load(), "GetRxLoss", "loss", id, loss, &rtp_Session::GetSenderRxLoss,
                      &rtp_Session::GetSourceRxLoss);
}

bool NQAudioController::GetTxJitter(uint32_t id, int32_t& jitter) {
  return StreamFigure(session_.load(), "GetTxJitter", "jitter", id, jitter, &rtp_Session::GetSenderTxJitter,
                      &rtp_Session::GetSourceTxJitter);
}

bool NQAudioController::GetRxJitter(uint32_t id, int32_t& jitter) {
  return StreamFigure(session_.load(), "GetRxJitter", "jitter", id, jitter, &rtp_Session::GetSenderRxJitter,
                      &rtp_Session::GetSourceRxJitter);
}
