// PacketRecPlay: packet recording and playback mixers of the send and receive codecs.
#include "audio/codec/PacketRecPlay.h"

#include "audio/util/AudioUtilities.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

namespace {

constexpr int kTraceRecording = 5;

}  // namespace

// Derived destructors already call Close after dropping their decoder or encoder, so this is a
// second Close; resetting the already null writer does nothing.
PacketRecPlay::~PacketRecPlay() { Close(); }

// MixerListDuration is only asked about a non-empty list; an empty one answers 0.
uint64_t PacketRecPlay::Duration() { return mixers_.empty() ? 0 : MixerListDuration(mixers_); }

void PacketRecPlay::Close() {
  writer_.reset();
  ClearMixerList(mixers_);
}

bool PacketRecPlay::OpenWriter(const std::string& fileName, uint32_t ssrc, const std::string& cfp) {
  // The previous writer is released first, so a failed open leaves no recording running rather
  // than the old one.
  writer_.reset();
  std::unique_ptr<PacketWriter> writer;
  // Only the composite writer receives cfp; the plain writer gets an empty string in its place.
  if (IsNqmFile(fileName))
    writer = std::make_unique<compositePacketWriter>(fileName, ssrc, true, cfp);
  else
    writer = std::make_unique<PacketWriter>(fileName, ssrc, "");
  // A writer that failed to build is dropped on return, so writer_ stays null and no packets are
  // recorded.
  if (writer->IsInvalid()) {
    TRACE_LOG(TRACE_WARNING, "Unable to construct packet writer, fileName = " << fileName << ", ssrc = " << ssrc
                                 << ", cfp = " << cfp);
    return false;
  }
  writer_ = std::move(writer);
  TRACE_LOG(kTraceRecording, "Opened packet writer, fileName = " << fileName << ", ssrc = " << ssrc
                                 << ", cfp = " << cfp);
  return true;
}

bool PacketRecPlay::AddMixer(const std::string& fileName) { return AddPacketMixer(mixers_, fileName); }

int64_t PacketRecPlay::Seek(uint32_t ms, int64_t now) {
  if (mixers_.empty()) return 0;
  // Example: now 10000, ms 500 and first timestamp 2000 give offset 7500, so first timestamp plus
  // offset is 9500, which is now minus ms: the point 500 ms into the recording falls due at now.
  const int64_t offset = now - static_cast<int64_t>(ms) - static_cast<int64_t>(MixerListFirstTimestamp(mixers_));
  for (auto& mixer : mixers_) mixer->Seek(offset, now);
  return offset;
}

void PacketRecPlay::SetVolume(int percent) {
  for (auto& mixer : mixers_) mixer->SetVolume(percent);
}

void PacketRecPlay::SetLoop(bool loop) {
  for (auto& mixer : mixers_) mixer->SetLoop(loop);
}

void PacketRecPlay::MixPlayback(AudioMixer& mix) {
  for (auto& mixer : mixers_) mixer->MixInto(mix, GetTimeMs());
}
