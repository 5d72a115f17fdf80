// PacketMixer: packet-file and media-file playback into a mix, the mixer-list functions and the WAV mixdown.
#include "audio/codec/PacketMixer.h"

#include <algorithm>
#include <set>
#include <utility>

#include "audio/file/WavAudioFile.h"
#include "audio/media/ffmpegAudioPacketReader.h"
#include "audio/pktfile/compositePacketReader.h"
#include "audio/util/AudioUtilities.h"
#include "rtp/RtpPacketCheck.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;

namespace {

constexpr int kTracePlayback = 5;
// The mixdown's blocks: 10 ms of 16 kHz mono.
constexpr int64_t kMixdownStepMs = 10;
constexpr uint32_t kMixdownRate = 16000;

}  // namespace

PacketMixer::PacketMixer(std::string fileName, uint32_t ssrc) : fileName_(std::move(fileName)), ssrc_(ssrc) {
  if (IsPktFile(fileName_)) {
    reader_ = std::make_unique<pktPacketReader>(fileName_);
  } else if (IsNqmFile(fileName_)) {
    reader_ = std::make_unique<compositePacketReader>(fileName_, ssrc_);
  } else {
    reader_ = std::make_unique<ffmpegAudioPacketReader>(fileName_);
    media_ = true;
  }
  if (reader_->IsInvalid()) {
    TRACE_LOG(TRACE_WARNING, "Invalid packet reader, fileName = " << fileName_ << ", ssrc = " << ssrc_);
    reader_.reset();
    return;
  }
  int64_t duration = 0;
  if (!reader_->GetDuration(&first_, &last_, &duration)) {
    TRACE_LOG(TRACE_WARNING, "Invalid duration, fileName = " << fileName_ << ", ssrc = " << ssrc_);
    reader_.reset();
    return;
  }
  TRACE_LOG(kTracePlayback, "Opened packet mixer, fileName = " << fileName_ << ", duration = " << duration
                                << ", first = " << first_ << ", last = " << last_ << ", ssrc = " << ssrc_);
}

PacketMixer::~PacketMixer() = default;

void PacketMixer::Seek(int64_t offset) {
  if (reader_ != nullptr) reader_->SetPlaybackOffset(offset);
}

void PacketMixer::SetLoop(bool loop) {
  if (reader_ != nullptr) reader_->loopFile = loop;
}

void PacketMixer::MixInto(AudioMixer& target, int64_t now) {
  if (reader_ == nullptr) return;
  if (media_)
    MixMediaInto(target, now);
  else
    MixPacketsInto(target, now);
}

void PacketMixer::MixMediaInto(AudioMixer& target, int64_t now) {
  const uint32_t wanted = target.FrameCount();
  if (pcm_ == nullptr || pcm_->Format() != target.Format()) {
    pcm_ = std::make_unique<AudioQueue>(target.Format());
    TRACE_LOG(kTracePlayback, "Created AudioQueue(" << target.Format().Name() << ")");
  }
  AudioQueue* destination = pcm_.get();
  int32_t frames = 0;
  // The block spans [now, now + its duration): a packet starting inside it is needed for it. Asking only
  // for packets due at now would leave a gap of silence in every block that begins before a packet longer
  // than a block falls due.
  const int64_t blockEnd = now + static_cast<int64_t>(wanted) * 1000 / std::max<uint32_t>(1, target.Format().SampleRate());
  // Each due read decodes one packet; a false answer (not due yet, or the end of the file) ends the reading.
  while (pcm_->FrameCount() < wanted && reader_->ReadSamples(blockEnd, destination, &frames)) {
  }
  if (pcm_->FrameCount() < wanted) {
    const uint32_t missing = wanted - pcm_->FrameCount();
    pcm_->PushSilence(missing);
    TRACE_LOG(kTracePlayback, "Pushed " << missing << " blocks of silence");
  }
  AudioMixer contribution(target.Format());
  contribution.SetGain(GainFromPercent(volume_));
  pcm_->PopTo(std::min(wanted, pcm_->FrameCount()), contribution);
  target.Add(contribution);
}

void PacketMixer::MixPacketsInto(AudioMixer& target, int64_t now) {
  RTP_Packet packet(kRtpFixedHeaderBytes, nullptr, 0);
  for (int32_t taken = 0; taken < kMaxRecordsPerMix && NextPacket(packet, now); ++taken) {
    // A payload type without a decoder leaves none: the next packet tries again.
    if (decoder_ == nullptr) decoder_ = AudioDecoder::Create(packet.GetPayloadType(), target.Format());
    if (decoder_ != nullptr) decoder_->Push(static_cast<int>(packet.GetLength()), packet.GetBuffer());
  }
  if (decoder_ == nullptr) return;
  AudioMixer contribution(target.Format());
  decoder_->Pull(contribution, static_cast<int>(target.FrameCount()));
  target.Add(contribution);
}

bool PacketMixer::NextPacket(RTP_Packet& out, int64_t now) {
  if (reader_ == nullptr) return false;
  uint8_t buffer[kRecordBufferBytes];
  for (int32_t skipped = 0; skipped < kMaxRecordsPerMix; ++skipped) {
    int32_t size = 0;
    int32_t TS = 0;
    if (!reader_->GetNextPacket(buffer, &size, &TS, now)) return false;
    // Send-side records are written before the session's sender stamps the version: 0 stands for 2.
    if (size > 0 && (buffer[0] & 0xC0) == 0) buffer[0] |= 0x80;
    // The record is file content: its RTP header must lie inside it before the payload is located.
    if (size < 0 || size > kRecordBufferBytes || !IsValidRtpPacket(buffer, static_cast<uint32_t>(size))) {
      TRACE_LOG(TRACE_WARNING, "Skipped invalid packet record, size = " << size << ", fileName = " << fileName_);
      continue;
    }
    const RTP_Packet record(static_cast<uint32_t>(size), buffer, 0);
    // Padding is not audio: it stays out of the payload. A padding count beyond the payload (the header
    // check counts CSRCs and extension as payload) marks a damaged record.
    if (record.GetPaddingCount() > record.GetPayloadLength()) {
      TRACE_LOG(TRACE_WARNING, "Skipped packet record whose padding exceeds its payload, size = " << size
                                   << ", fileName = " << fileName_);
      continue;
    }
    const uint32_t payloadBytes = record.GetPayloadLength() - record.GetPaddingCount();
    out.SetPadding(false);
    out.SetExtension(false);
    out.SetMarker(false);
    out.SetPayloadType(record.GetPayloadType());
    out.SetTimestamp(static_cast<uint32_t>(TS));
    out.SetPayload(payloadBytes, record.GetPayload());
    return true;
  }
  return false;
}

bool AddPacketMixer(PacketMixerList& list, const std::string& fileName) {
  std::set<uint32_t> ssrcs;
  if (IsNqmFile(fileName))
    compositePacketReader::GetSourceList(compositePacketReader::kAudioSources, ssrcs, fileName);
  else
    ssrcs.insert(0xFFFFFFFFu);
  for (uint32_t ssrc : ssrcs) {
    auto mixer = std::make_unique<PacketMixer>(fileName, ssrc);
    if (mixer->IsInvalid()) {
      TRACE_LOG(TRACE_WARNING, "Unable to construct packet mixer, fileName = " << fileName << ", ssrc = " << ssrc);
      return false;
    }
    list.push_back(std::move(mixer));
    TRACE_LOG(kTracePlayback, "Added packet mixer, size = " << list.size());
  }
  return true;
}

uint64_t MixerListFirstTimestamp(const PacketMixerList& list) {
  uint64_t first = UINT64_MAX;
  for (const auto& mixer : list) first = std::min(first, static_cast<uint64_t>(mixer->FirstTimestamp()));
  return list.empty() ? 0 : first;
}

uint64_t MixerListLastTimestamp(const PacketMixerList& list) {
  uint64_t last = 0;
  for (const auto& mixer : list) last = std::max(last, static_cast<uint64_t>(mixer->LastTimestamp()));
  return last;
}

uint64_t MixerListDuration(const PacketMixerList& list) {
  const uint64_t first = MixerListFirstTimestamp(list);
  const uint64_t last = MixerListLastTimestamp(list);
  return last > first ? last - first : 0;
}

void ClearMixerList(PacketMixerList& list) {
  while (!list.empty()) list.pop_back();
}

bool MixPacketFilesToWav(const std::vector<std::string>& files, const std::string& wavFileName) {
  PacketMixerList mixers;
  for (const std::string& file : files) AddPacketMixer(mixers, file);
  if (mixers.empty()) {
    TRACE_LOG(TRACE_WARNING, "Empty packet mixer list");
    return false;
  }
  const uint64_t duration = MixerListDuration(mixers);
  if (duration > kMaxMixdownMs) {
    TRACE_LOG(TRACE_WARNING, "Mixdown span of " << duration << " ms exceeds what a WAV file holds, fileName = "
                                 << wavFileName);
    ClearMixerList(mixers);
    return false;
  }
  const int64_t start = GetTimeMs();
  const int64_t offset = static_cast<int64_t>(static_cast<uint64_t>(start) - MixerListFirstTimestamp(mixers));
  for (auto& mixer : mixers) mixer->Seek(offset);

  auto writer = std::make_unique<WavAudioFileWriter>(wavFileName);
  if (writer->IsInvalid()) {
    TRACE_LOG(TRACE_WARNING, "Unable to open " << writer->GetFileName());
    ClearMixerList(mixers);
    return false;
  }
  const AudioFormat format(AUDIO_L16, kMixdownRate, 1);
  AudioQueue block(format);
  AudioMixer mix(format);
  bool written = true;
  for (uint64_t t = 0; t < duration && written; t += kMixdownStepMs) {
    block.PushSilence(format.FramesForMsec(kMixdownStepMs));
    mix.MoveAllFrom(block);
    for (auto& mixer : mixers) mixer->MixInto(mix, start + static_cast<int64_t>(t));
    mix.MoveAllTo(block);
    written = writer->Write(block);
    block.Clear();
  }
  ClearMixerList(mixers);
  writer.reset();
  if (!written) TRACE_LOG(TRACE_WARNING, "Unable to write " << wavFileName);
  return written;
}
