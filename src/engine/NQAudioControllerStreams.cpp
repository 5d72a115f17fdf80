// NQAudioController: the streams the bridge composites and what the RTP session knows about each.
#include "engine/NQAudioController.h"

bool NQAudioController::GetStreams(std::set<uint32_t>& /*streams*/) { return false; }
bool NQAudioController::GetSiteName(uint32_t /*id*/, std::string& name) { name.clear(); return false; }
bool NQAudioController::GetSiteID(uint32_t /*id*/, std::string& site) { site.clear(); return false; }
bool NQAudioController::GetCodecName(uint32_t /*id*/, std::string& value) { value.clear(); return false; }
bool NQAudioController::GetProtocol(uint32_t /*id*/, std::string& value) { value.clear(); return false; }
bool NQAudioController::GetLatency(uint32_t /*id*/, std::string& value) { value.clear(); return false; }
bool NQAudioController::GetDroppedCtrl(uint32_t /*id*/, std::string& value) { value.clear(); return false; }
bool NQAudioController::GetDroppedData(uint32_t /*id*/, std::string& value) { value.clear(); return false; }
bool NQAudioController::SetVolume(uint32_t /*id*/, int32_t /*volume*/) { return false; }
bool NQAudioController::GetVolume(uint32_t /*id*/, int32_t& /*volume*/) { return false; }
bool NQAudioController::GetTxLoss(uint32_t /*id*/, int32_t& loss) { loss = -1; return false; }
bool NQAudioController::GetRxLoss(uint32_t /*id*/, int32_t& loss) { loss = -1; return false; }
bool NQAudioController::GetTxJitter(uint32_t /*id*/, int32_t& jitter) { jitter = -1; return false; }
bool NQAudioController::GetRxJitter(uint32_t /*id*/, int32_t& jitter) { jitter = -1; return false; }
