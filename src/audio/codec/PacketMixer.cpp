// PacketMixer: packet-file and media-file playback into a mix, the mixer-list functions and the WAV mixdown.
#include "audio/codec/PacketMixer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/file/WavAudioFile.h"
#include "audio/media/ffmpegAudioPacketReader.h"
#include "audio/pktfile/compositePacketReader.h"
#include "audio/util/AudioUtilities.h"
#include "rtp/RtpPacketCheck.h"
#include "runtime/Thread.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;

namespace {

constexpr int kTracePlayback = 5;
// The mixdown's blocks: 10 ms of 16 kHz mono.
constexpr int64_t kMixdownStepMs = 10;
constexpr uint32_t kMixdownRate = 16000;
// [blocks] a stretch of the mixdown, decoded for every stream before it is summed and written, holds about
// kMixdownSetBlocks blocks of all the streams together (320 kB of 16-bit samples in each of the two sets),
// from 10 to 500 blocks per stream: memory stays bounded however many streams there are, and each hand-over
// between the two threads covers about as much decoding.
constexpr uint64_t kMixdownSetBlocks = 1000;
constexpr uint64_t kMixdownMinStretchBlocks = 10;
constexpr uint64_t kMixdownMaxStretchBlocks = 500;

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

void PacketMixer::Seek(int64_t offset, int64_t now) {
  if (reader_ != nullptr) reader_->SetPlaybackOffset(offset, now);
}

void PacketMixer::SetLoop(bool loop) {
  if (reader_ != nullptr) reader_->loopFile = loop;
}

void PacketMixer::MixInto(AudioMixer& target, int64_t now) {
  if (reader_ == nullptr) return;
  AudioQueue contribution(target.Format());
  const int32_t gain = AppendDue(contribution, target.FrameCount(), now);
  target.AddSamples(contribution, gain);
}

int32_t PacketMixer::AppendDue(AudioQueue& lane, uint32_t frames, int64_t now) {
  if (reader_ == nullptr) {
    lane.PushSilence(frames);
    return AudioMixer::kUnityGain;
  }
  return media_ ? AppendMedia(lane, frames, now) : AppendPackets(lane, frames, now);
}

int32_t PacketMixer::AppendMedia(AudioQueue& lane, uint32_t frames, int64_t now) {
  if (pcm_ == nullptr || pcm_->Format() != lane.Format()) {
    pcm_ = std::make_unique<AudioQueue>(lane.Format());
    TRACE_LOG(kTracePlayback, "Created AudioQueue(" << lane.Format().Name() << ")");
  }
  AudioQueue* destination = pcm_.get();
  int32_t decoded = 0;
  // The block spans [now, now + its duration): a packet starting inside it is needed for it. Asking only
  // for packets due at now would leave a gap of silence in every block that begins before a packet longer
  // than a block falls due.
  const int64_t blockEnd =
      now + static_cast<int64_t>(frames) * 1000 / std::max<uint32_t>(1, lane.Format().SampleRate());
  // Each due read decodes one packet; a false answer (not due yet, or the end of the file) ends the reading.
  while (pcm_->FrameCount() < frames && reader_->ReadSamples(blockEnd, destination, &decoded)) {
  }
  if (pcm_->FrameCount() < frames) {
    const uint32_t missing = frames - pcm_->FrameCount();
    pcm_->PushSilence(missing);
    TRACE_LOG(kTracePlayback, "Pushed " << missing << " blocks of silence");
  }
  pcm_->PopTo(frames, lane);
  return GainFromPercent(volume_);
}

int32_t PacketMixer::AppendPackets(AudioQueue& lane, uint32_t frames, int64_t now) {
  RTP_Packet packet(kRtpFixedHeaderBytes, nullptr, 0);
  for (int32_t taken = 0; taken < kMaxRecordsPerMix && NextPacket(packet, now); ++taken) {
    // A payload type without a decoder leaves none: the next packet tries again.
    if (decoder_ == nullptr) decoder_ = AudioDecoder::Create(packet.GetPayloadType(), lane.Format());
    if (decoder_ != nullptr) decoder_->Push(static_cast<int>(packet.GetLength()), packet.GetBuffer());
  }
  if (decoder_ == nullptr)
    lane.PushSilence(frames);
  else
    decoder_->Pull(lane, static_cast<int>(frames));
  return AudioMixer::kUnityGain;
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
    // Padding is not audio: it stays out of the payload. A padding count beyond the payload marks a
    // damaged record.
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

namespace {

// One mixer's 16-bit samples of a stretch and the gain its mixer gave them, applied when they are summed.
struct MixdownLane {
  explicit MixdownLane(const AudioFormat& format) : samples(format) {}
  AudioQueue samples;
  int32_t gain = AudioMixer::kUnityGain;
};

// The audio of one stretch of the mixdown: one lane per mixer, block b of a lane being its mixer's audio due
// at the stretch's first moment + b x the step, and the sum of the lanes added so far. The sum alone has an
// accumulator; it adds modulo 2^32 and clips once, when it is read out, so the order the lanes are added in
// changes no bit of it: each block comes out as a mix built block by block, adding every mixer's
// contribution, would hold.
struct MixdownSet {
  explicit MixdownSet(const AudioFormat& format, size_t mixers) : sum(format) {
    for (size_t m = 0; m < mixers; ++m) lanes.push_back(std::make_unique<MixdownLane>(format));
  }
  std::vector<std::unique_ptr<MixdownLane>> lanes;
  AudioMixer sum;
};

// Appends the stretch's blocks of every mixer whose index has the given parity to its lane.
void RenderLanes(PacketMixerList& mixers, MixdownSet& set, size_t parity, int64_t from, uint64_t blocks,
                 uint32_t frames) {
  for (size_t m = parity; m < mixers.size(); m += 2) {
    MixdownLane& lane = *set.lanes[m];
    for (uint64_t b = 0; b < blocks; ++b)
      lane.gain = mixers[m]->AppendDue(lane.samples, frames, from + static_cast<int64_t>(b) * kMixdownStepMs);
  }
}

// Adds the lanes of that parity (each scaled by the gain its mixer gave it) to the sum and empties them.
void AddLanes(MixdownSet& set, size_t parity) {
  for (size_t m = parity; m < set.lanes.size(); m += 2) {
    MixdownLane& lane = *set.lanes[m];
    set.sum.AddSamples(lane.samples, lane.gain);
    lane.samples.Clear();
  }
}

// Decodes the even-numbered mixers on a thread of its own, one stretch ahead of the calling thread at most,
// while the calling thread decodes the odd-numbered ones and writes. Stretch s uses set s % 2: the helper
// fills its lanes of the set, adds them to the set's sum, hands the set over, and waits for the caller to
// add its own lanes, read the sum out and give the set back. Each mixer is used by one thread only. The
// destructor stops the helper and joins it, on every path out of the mixdown.
class MixdownHelper {
 public:
  MixdownHelper(PacketMixerList& mixers, std::array<MixdownSet, 2>& sets, int64_t start, uint64_t stretchBlocks,
                uint64_t totalBlocks, uint32_t frames)
      : mixers_(mixers), sets_(sets), start_(start), stretchBlocks_(stretchBlocks),
        stretches_((totalBlocks + stretchBlocks - 1) / stretchBlocks), totalBlocks_(totalBlocks), frames_(frames) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      TRACE_LOG(TRACE_WARNING, "No mixdown helper thread, decoding on the calling thread: " << e.what());
    }
  }
  MixdownHelper(const MixdownHelper&) = delete;
  MixdownHelper& operator=(const MixdownHelper&) = delete;
  ~MixdownHelper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Returns once the helper's lanes of stretch s are in the sum (without a helper thread the caller renders
  // and adds them itself); false when the helper failed and ended.
  bool AwaitStretch(uint64_t s) {
    if (!thread_.joinable()) {
      RenderLanes(mixers_, sets_[s % 2], 0, StretchStart(s), StretchBlocks(s), frames_);
      AddLanes(sets_[s % 2], 0);
      return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || rendered_ > s; });
    return rendered_ > s;
  }
  // The caller has read stretch s's sum out and emptied its lanes: the helper may fill that set again.
  void ReleaseStretch(uint64_t s) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = s + 1;
    }
    changed_.notify_all();
  }

  // [wall-clock ms] the moment stretch s starts at, and [blocks] its length (the last may be short).
  int64_t StretchStart(uint64_t s) const {
    return start_ + static_cast<int64_t>(s * stretchBlocks_) * kMixdownStepMs;
  }
  uint64_t StretchBlocks(uint64_t s) const {
    return std::min(stretchBlocks_, totalBlocks_ - s * stretchBlocks_);
  }
  uint64_t Stretches() const { return stretches_; }

 private:
  void Run() {
    SetThreadName("Mixdown");
    try {
      RenderAll();
    } catch (const std::exception& e) {
      TRACE_LOG(TRACE_ERROR, "Mixdown helper failed: " << e.what());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
      }
      changed_.notify_all();
    }
  }

  void RenderAll() {
    for (uint64_t s = 0; s < stretches_; ++s) {
      {
        // Set s % 2 was last used by stretch s - 2: it must have been read out.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || released_ + 2 > s; });
        if (stop_) return;
      }
      RenderLanes(mixers_, sets_[s % 2], 0, StretchStart(s), StretchBlocks(s), frames_);
      AddLanes(sets_[s % 2], 0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        rendered_ = s + 1;
      }
      changed_.notify_all();
    }
  }

  PacketMixerList& mixers_;
  std::array<MixdownSet, 2>& sets_;  // a set is the helper's from a release to the next hand-over
  const int64_t start_;
  const uint64_t stretchBlocks_;
  const uint64_t stretches_;
  const uint64_t totalBlocks_;
  const uint32_t frames_;
  std::mutex mutex_;
  std::condition_variable changed_;  // rendered_, released_ or stop_ changed
  uint64_t rendered_ = 0;            // stretches the helper has filled; mutex_
  uint64_t released_ = 0;            // stretches the caller has summed; mutex_
  bool stop_ = false;                // mutex_
  bool failed_ = false;              // the helper ended on an error; mutex_
  std::thread thread_;               // last: started once the fields above exist
};

}  // namespace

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
  // The mixdown's one time base: the seeks and every block's due time count from this one reading of the
  // clock, so how long the set-up takes changes nothing in the file.
  const int64_t start = GetTimeMs();
  const int64_t offset = static_cast<int64_t>(static_cast<uint64_t>(start) - MixerListFirstTimestamp(mixers));
  for (auto& mixer : mixers) mixer->Seek(offset, start);

  auto writer = std::make_unique<WavAudioFileWriter>(wavFileName);
  if (writer->IsInvalid()) {
    TRACE_LOG(TRACE_WARNING, "Unable to open " << writer->GetFileName());
    ClearMixerList(mixers);
    return false;
  }
  const AudioFormat format(AUDIO_L16, kMixdownRate, 1);
  const uint32_t frames = format.FramesForMsec(kMixdownStepMs);
  std::array<MixdownSet, 2> sets{MixdownSet(format, mixers.size()), MixdownSet(format, mixers.size())};
  const uint64_t totalBlocks = (duration + kMixdownStepMs - 1) / kMixdownStepMs;
  const uint64_t stretchBlocks =
      std::clamp<uint64_t>(kMixdownSetBlocks / mixers.size(), kMixdownMinStretchBlocks, kMixdownMaxStretchBlocks);
  AudioQueue block(format);
  bool written = true;
  {
    MixdownHelper helper(mixers, sets, start, stretchBlocks, totalBlocks, frames);
    for (uint64_t s = 0; s < helper.Stretches() && written; ++s) {
      MixdownSet& set = sets[s % 2];
      RenderLanes(mixers, set, 1, helper.StretchStart(s), helper.StretchBlocks(s), frames);
      if (!helper.AwaitStretch(s)) {
        written = false;
        break;
      }
      AddLanes(set, 1);
      set.sum.MoveAllTo(block);
      helper.ReleaseStretch(s);
      written = writer->Write(block);
      block.Clear();
    }
  }
  ClearMixerList(mixers);
  writer.reset();
  if (!written) TRACE_LOG(TRACE_WARNING, "Unable to write " << wavFileName);
  return written;
}
