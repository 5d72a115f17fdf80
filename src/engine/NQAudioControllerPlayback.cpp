// NQAudioController: local playback of WAV, packet and media files and of the loopback buffer.
#include "audio/codec/RxCodec.h"
#include "audio/codec/TxCodec.h"
#include "audio/file/AudioConfigPlayer.h"
#include "audio/util/AudioUtilities.h"
#include "engine/NQAudioController.h"
#include "runtime/Text.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

namespace {

constexpr char kTestSound[] = "audio_test.wav";

const char* BoolText(bool value) { return value ? "TRUE" : "FALSE"; }

// The files a packet-kind location plays: a composite or media file alone, else the two packet files of a
// recording folder.
std::vector<std::string> PlaybackFiles(const std::string& location) {
  if (IsNqmFile(location) || IsMediaFile(location)) return {location};
  return {TxPktFileName(location), RxPktFileName(location)};
}

// Adds a mixer for each file that opens (a file that does not is traced and passed over); true when the
// side then plays something.
bool AddSideMixers(PacketRecPlay& codec, const std::vector<std::string>& files, const char* side) {
  for (const std::string& file : files) {
    if (codec.AddMixer(file))
      TRACE_LOG(TRACE_DEBUG2, "Started " << side << " playback from " << file);
    else
      TRACE_LOG(TRACE_WARNING, "Unable to start " << side << " playback from " << file);
  }
  return codec.HasMixers();
}

// Moves one side's playback to msecOffset from the recording's start (clamped to its end, so a negative
// offset also plays from the end) at the wall-clock time now, and reports its duration and time shift [ms]
// to report when one is given. Answers whether it reported.
bool SeekSide(PacketRecPlay& codec, int32_t msecOffset, int64_t now, const char* side,
              NQAudioController::Callback* report) {
  const uint64_t duration = codec.Duration();
  const uint32_t offset = static_cast<uint32_t>(msecOffset);
  const uint32_t skip = duration <= offset ? static_cast<uint32_t>(duration) : offset;
  const int64_t shift = codec.Seek(skip, now);
  TRACE_LOG(TRACE_DEBUG2, side << " duration = " << duration << ", " << side << " offset = " << shift
                               << ", skip = " << skip);
  if (report == nullptr) return false;
  report->OnPlaybackProgress(static_cast<int64_t>(duration), shift);
  return true;
}

}  // namespace

bool NQAudioController::StartLocalPlayback(std::string location, int32_t msecOffset, bool loop) {
  TRACE_LOG(TRACE_DEBUG2, "StartLocalPlayback(location = " << location << ", msecOffset = " << msecOffset
                                                           << ", loop = " << BoolText(loop) << ")");
  const std::vector<std::string> files = PlaybackFiles(location);
  const int64_t now = GetTimeMs();
  bool reported = false;
  {
    SingleLock lock(&deviceMutex_);
    ResetLocalSources();  // every start ends a WAV playback, a microphone recording and the loopback buffer

    if (IsWavFile(location)) {
      player_.reset(NQ_ALLOCATOR.New<AudioConfigPlayer>(location, msecOffset, loop));
      if (!player_->IsInvalid()) return true;
      player_.reset();
      TRACE_LOG(TRACE_WARNING, "Unable to initialize player, absoluteFileName = " << location);
      if (location.find(kTestSound) == std::string::npos) return Refuse(WhyNotReadable(location));
      // The test sound that ships with the host, in the "sounds" folder beside its executable.
      const std::string substitute = GetSoundsFolder() + kTestSound;
      player_.reset(NQ_ALLOCATOR.New<AudioConfigPlayer>(substitute, msecOffset, loop));
      if (!player_->IsInvalid()) return true;
      player_.reset();
      TRACE_LOG(TRACE_WARNING, "Unable to initialize player, synthesizedFileName = " << substitute);
      return Refuse(WhyNotReadable(location));
    }

    if (IsPktFile(location)) {  // the send side only: the conference hears it, the local user does not
      if (!txCodec_) {
        TRACE_LOG(TRACE_WARNING, "Unable to start local playback");
        return Refuse(kNoCallAudio);
      }
      txCodec_->Close();
      if (!txCodec_->AddMixer(location) || !txCodec_->HasMixers()) {
        TRACE_LOG(TRACE_WARNING, "Unable to start local playback from " << location);
        return Refuse(WhyNotReadable(location));
      }
      txCodec_->SetLoop(loop);
      TRACE_LOG(TRACE_DEBUG2, "Started local playback from " << location);
      SeekSide(*txCodec_, msecOffset, now, "tx", nullptr);  // no progress report for this kind
      return true;
    }

    if (!txCodec_) {
      TRACE_LOG(TRACE_WARNING, "Unable to start tx playback");
      return Refuse(kNoCallAudio);
    }
    txCodec_->Close();
    if (!AddSideMixers(*txCodec_, files, "tx")) {
      TRACE_LOG(TRACE_WARNING, "Unable to start tx playback");
      return Refuse(WhyNotReadable(files.front()));
    }
    reported = SeekSide(*txCodec_, msecOffset, now, "tx", callback_.load());
  }

  SingleLock lock(&rxMutex_);
  if (!rxCodec_) {
    TRACE_LOG(TRACE_WARNING, "Unable to start rx playback");
    return Refuse(kNoCallAudio);
  }
  rxCodec_->Close();
  if (!AddSideMixers(*rxCodec_, files, "rx")) {
    TRACE_LOG(TRACE_WARNING, "Unable to start rx playback");
    return Refuse(WhyNotReadable(files.front()));
  }
  SeekSide(*rxCodec_, msecOffset, now, "rx", reported ? nullptr : callback_.load());
  return true;
}

bool NQAudioController::StopLocalPlayback() {
  TRACE_LOG(TRACE_DEBUG2, "StopLocalPlayback()");
  {
    SingleLock lock(&deviceMutex_);
    if (txCodec_) txCodec_->Close();  // also ends a packet recording on the codec
  }
  SingleLock lock(&rxMutex_);
  if (rxCodec_) rxCodec_->Close();
  return true;
}

bool NQAudioController::SeekLocalPlayback(int32_t msecOffset) {
  TRACE_LOG(TRACE_DEBUG2, "SeekLocalPlayback(msecOffset = " << msecOffset << ")");
  const int64_t now = GetTimeMs();
  bool reported = false;
  {
    SingleLock lock(&deviceMutex_);
    if (!txCodec_ || !txCodec_->HasMixers()) {
      TRACE_LOG(TRACE_WARNING, "Unable to seek tx playback");
      return Refuse(kNothingPlaying);
    }
    reported = SeekSide(*txCodec_, msecOffset, now, "tx", callback_.load());
  }
  SingleLock lock(&rxMutex_);
  if (!rxCodec_ || !rxCodec_->HasMixers()) {
    TRACE_LOG(TRACE_WARNING, "Unable to seek rx playback");
    return Refuse(kNothingPlaying);
  }
  SeekSide(*rxCodec_, msecOffset, now, "rx", reported ? nullptr : callback_.load());
  return true;
}

bool NQAudioController::SetLocalPlaybackVolume(int32_t volume) {
  TRACE_LOG(TRACE_DEBUG2, "SetLocalPlaybackVolume(volume = " << volume << ")");
  {
    SingleLock lock(&deviceMutex_);
    if (!txCodec_ || !txCodec_->HasMixers()) {
      TRACE_LOG(TRACE_WARNING, "Unable to set tx playback volume");
      return Refuse(kNothingPlaying);
    }
    txCodec_->SetVolume(volume);
    TRACE_LOG(TRACE_DEBUG2, "tx playback volume = " << volume);
  }
  SingleLock lock(&rxMutex_);
  if (!rxCodec_ || !rxCodec_->HasMixers()) {
    TRACE_LOG(TRACE_WARNING, "Unable to set rx playback volume");
    return Refuse(kNothingPlaying);
  }
  rxCodec_->SetVolume(volume);
  TRACE_LOG(TRACE_DEBUG2, "rx playback volume = " << volume);
  return true;
}

bool NQAudioController::EnableLocalPlayback(bool enable) {
  TRACE_LOG(TRACE_DEBUG2, "EnableLocalPlayback(enable = " << BoolText(enable) << ")");
  SingleLock lock(&deviceMutex_);
  localPlaybackEnabled_.store(enable);
  return true;
}

bool NQAudioController::IsLocalPlaybackEnabled() {
  const bool enabled = localPlaybackEnabled_.load();
  TRACE_LOG(TRACE_DEBUG2, "IsLocalPlaybackEnabled() returning " << BoolText(enabled));
  return enabled;
}

bool NQAudioController::PlayFromQueue(bool loop) {
  TRACE_LOG(TRACE_DEBUG2, "PlayFromQueue(loop = " << BoolText(loop) << ")");
  SingleLock lock(&deviceMutex_);
  if (!loopbackBuffer_) {
    TRACE_LOG(TRACE_WARNING, "Uninitialized buffer");
    return Refuse("nothing has been recorded to play");
  }
  loopbackBuffer_->EnablePlaying(loop);
  return true;
}
