// NQAudioController: network, meeting and per-stream statistics records.
#include "engine/NQAudioController.h"

bool NQAudioController::GetNetworkStatistics(NetworkStatistics& /*stats*/) { return false; }
bool NQAudioController::GetMeetingStatistics(MeetingStatistics& /*stats*/) { return false; }
bool NQAudioController::GetStreamInfo(uint32_t /*id*/, StreamInfo& /*info*/) { return false; }
