// NQAudioController: local recording (microphone WAV, packet files, WebM stream), the loopback buffer and
// conversion of recordings to WAV.
#include <filesystem>

#include "audio/codec/PacketMixer.h"
#include "audio/codec/RxCodec.h"
#include "audio/codec/TxCodec.h"
#include "audio/file/AudioConfigPlayer.h"
#include "audio/pktfile/HostCallbacks.h"
#include "audio/util/AudioUtilities.h"
#include "engine/NQAudioController.h"
#include "runtime/Trace.h"

namespace {

// The same file, also when named differently (relative, through links).
bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code error;
  return std::filesystem::equivalent(a, b, error);
}

bool Writes(PacketRecPlay* codec, const std::vector<std::string>& files) {
  if (codec == nullptr) return false;
  const std::string written = codec->WriterFileName();
  if (written.empty()) return false;
  for (const std::string& file : files)
    if (SameFile(file, written)) return true;
  return false;
}

// The folder a file goes into ("." for a bare name).
std::filesystem::path FolderOf(const std::string& file) {
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::string NQAudioController::WhyNotWritable(const std::string& file) {
  std::error_code error;
  if (!std::filesystem::is_directory(FolderOf(file), error)) return "folder does not exist";
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return "not a regular file";
  return "file cannot be written";
}

std::string NQAudioController::WhyNotReadable(const std::string& file) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    return std::filesystem::is_directory(FolderOf(file), error) ? "file does not exist" : "folder does not exist";
  }
  // Judged from the file's status, never by opening it: a pipe would block the opener.
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (!std::filesystem::is_regular_file(status)) return "not a regular file";
  using std::filesystem::perms;
  const perms readable = perms::owner_read | perms::group_read | perms::others_read;
  if ((status.permissions() & readable) == perms::none) return "file cannot be read";
  return "not a file that can be played";
}

bool NQAudioController::StartLocalRecording(std::string location, int32_t msecLength, std::string cfp) {
  TRACE_LOG(TRACE_DEBUG2, "StartLocalRecording(location = " << location << ", msecLength = " << msecLength
                                                            << ", cfp = " << cfp << ")");
  const bool webm = IsWebmFile(location);
  std::string reason;  // why the first side that failed did
  // A packet writer fails for its folder or file, or, writing through the host, for the host's part.
  auto writerFailure = [&](const std::string& name) {
    if (!IsNqmFile(name)) return WhyNotWritable(name);
    return GetAudioWriteCallback() == nullptr ? std::string("no write callback is set")
                                              : std::string("central file pointer is not a stream handle");
  };
  bool sendOk = false;
  {
    SingleLock lock(&deviceMutex_);
    ResetLocalSources();

    if (IsWavFile(location)) {  // the microphone alone; the codecs are not touched
      recorder_.reset(NQ_ALLOCATOR.New<AudioConfigRecorder>(location, msecLength));
      if (!recorder_->IsInvalid()) return true;
      recorder_.reset();
      TRACE_LOG(TRACE_WARNING, "Unable to initialize recorder");
      return Refuse(WhyNotWritable(location));
    }

    if (!txCodec_) {
      TRACE_LOG(TRACE_WARNING, "Unable to start tx recording");
      reason = kNoCallAudio;
    } else {
      txCodec_->Close();  // ends the send side's packet playback and recording
      if (webm) {
        // One frame writer takes both directions: without a receive side the recording is refused before the
        // writer starts, or a tick could hand the host a chunk of a recording answered false.
        bool receiveSide = false;
        {
          SingleLock rxLock(&rxMutex_);
          receiveSide = rxCodec_ != nullptr;
        }
        sendOk = receiveSide && StartFrameWriter(location);  // replaces a writer left from an earlier one
        if (!receiveSide) {
          StopFrameWriter();  // a start ends an earlier WebM recording, refused or not
          reason = kNoCallAudio;
        } else if (!sendOk) {
          TRACE_LOG(TRACE_WARNING, "Unable to start recording to " << location);
          reason = "no WebM callback is set";
        }
      } else {
        const std::string name = IsPktFile(location) || IsNqmFile(location) ? location : TxPktFileName(location);
        sendOk = txCodec_->OpenWriter(name, localSsrc_.load(), cfp);
        if (sendOk) {
          TRACE_LOG(TRACE_DEBUG2, "Started tx recording to " << name);
        } else {
          TRACE_LOG(TRACE_WARNING, "Unable to start tx recording to " << name);
          reason = writerFailure(name);
        }
      }
    }
  }

  bool receiveOk = false;
  {
    SingleLock lock(&rxMutex_);
    if (!rxCodec_) {
      TRACE_LOG(TRACE_WARNING, "Unable to start rx recording");
      if (reason.empty()) reason = kNoCallAudio;
    } else {
      rxCodec_->Close();
      if (IsPktFile(location) || webm) {
        receiveOk = true;  // the send side's file, or the frame writer, takes it all
      } else {
        // SSRC 0: the bridge's composite stream, the one stream the engine receives.
        const std::string name = IsNqmFile(location) ? location : RxPktFileName(location);
        receiveOk = rxCodec_->OpenWriter(name, 0, cfp);
        if (receiveOk) {
          TRACE_LOG(TRACE_DEBUG2, "Started rx recording to " << name);
        } else {
          TRACE_LOG(TRACE_WARNING, "Unable to start rx recording to " << name);
          if (reason.empty()) reason = writerFailure(name);
        }
      }
    }
  }

  // A WebM recording answered false must not keep streaming to the host.
  if (webm && sendOk && !receiveOk) {
    SingleLock lock(&deviceMutex_);
    StopFrameWriter();
  }
  return (sendOk && receiveOk) || Refuse(reason);
}

bool NQAudioController::StopLocalRecording() {
  TRACE_LOG(TRACE_DEBUG2, "StopLocalRecording()");
  {
    SingleLock lock(&deviceMutex_);
    StopFrameWriter();
    if (txCodec_) txCodec_->Close();  // also ends packet-file playback on the codec
  }
  SingleLock lock(&rxMutex_);
  if (rxCodec_) rxCodec_->Close();
  return true;
}

bool NQAudioController::RecordToQueue(int32_t msecLength) {
  TRACE_LOG(TRACE_DEBUG2, "RecordToQueue(msecLength = " << msecLength << ")");
  SingleLock lock(&deviceMutex_);
  ResetLocalSources();
  loopbackBuffer_.reset(NQ_ALLOCATOR.New<AudioConfigBuffer>(msecLength));
  if (loopbackBuffer_->IsInvalid()) {
    loopbackBuffer_.reset();
    TRACE_LOG(TRACE_WARNING, "Unable to initialize buffer");
    return Refuse("the buffer cannot be made");
  }
  return true;
}

bool NQAudioController::ConvertLocalRecording(std::string location) {
  TRACE_LOG(TRACE_DEBUG2, "ConvertLocalRecording(location = " << location << ")");
  std::vector<std::string> files;
  std::string wavName;
  if (IsPktFile(location) || IsNqmFile(location) || IsMediaFile(location)) {
    files = {location};
    wavName = WavFileName(location);
  } else {
    files = {TxPktFileName(location), RxPktFileName(location)};
    wavName = WavFileName(location + "/audioCodec");
  }
  // A file still being written would be mixed only up to its last record, and read while it grows.
  bool recording = false;
  {
    SingleLock lock(&deviceMutex_);
    recording = Writes(txCodec_.get(), files);
  }
  if (!recording) {
    SingleLock lock(&rxMutex_);
    recording = Writes(rxCodec_.get(), files);
  }
  if (recording) {
    TRACE_LOG(TRACE_WARNING, "Unable to convert local recording while it is being recorded, location = " << location);
    return Refuse("the recording is still being written");
  }
  // The mix runs on the calling thread without any controller lock.
  if (!MixPacketFilesToWav(files, wavName)) {
    TRACE_LOG(TRACE_WARNING, "Unable to convert local recording, location = " << location);
    std::error_code error;
    for (const std::string& file : files)
      if (std::filesystem::exists(file, error)) return Refuse("the recording cannot be converted");
    return Refuse(WhyNotReadable(files.front()));
  }
  return true;
}

bool NQAudioController::DisableConfig() {
  TRACE_LOG(TRACE_DEBUG2, "DisableConfig()");
  SingleLock lock(&deviceMutex_);
  ResetLocalSources();
  return true;
}
