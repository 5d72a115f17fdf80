// AudioConfigPlayer, AudioConfigRecorder and AudioConfigBuffer.
#include "audio/file/AudioConfigPlayer.h"

#include <algorithm>

#include "runtime/Trace.h"

using nq::audio::AudioFormat;

namespace {

// Spelled out in upper case for the trace lines of the constructor and EnablePlaying.
const char* BoolText(bool value) { return value ? "TRUE" : "FALSE"; }

// The start offset is skipped in blocks, so a header that claims a huge length costs no more memory
// than one block.
constexpr uint32_t kSkipBlockFrames = 4096;

}  // namespace

// When the reader fails, queue_ is never made, so IsInvalid answers true. When the staging queue
// fails, queue_ is left null as well, even though reader_ stays open.
AudioConfigPlayer::AudioConfigPlayer(std::string fileName, int msecOffset, bool loop) : loop_(loop) {
  reader_ = std::make_unique<WavAudioFileReader>(std::move(fileName));
  if (reader_->IsInvalid()) {
    reader_.reset();
    return;
  }
  const AudioFormat format = reader_->GetFormat();
  queue_ = std::make_unique<AudioQueue>(format);
  if (queue_->IsInvalid()) {
    queue_.reset();
    return;
  }
  const uint32_t fileFrames = reader_->FrameCount();
  if (msecOffset != 0 && fileFrames != 0) {
    // An offset beyond the end wraps around.
    uint32_t skip = format.FramesForMsec(static_cast<uint32_t>(msecOffset)) % fileFrames;
    AudioQueue scratch(format);
    while (skip > 0) {
      const uint32_t block = std::min(skip, kSkipBlockFrames);
      scratch.Clear();
      // A failed read ends the skip early. framesRead_ then counts only the frames actually
      // consumed, so Play still stops at the file's real end.
      if (reader_->Read(static_cast<int>(block), scratch) <= 0) break;
      framesRead_ += scratch.FrameCount();
      skip -= block;
    }
  }
  TRACE_LOG(TRACE_DEBUG2, "Opened AudioConfigPlayer(" << reader_->GetFileName() << ", " << msecOffset << ", "
                                                      << BoolText(loop) << ")");
}

AudioConfigPlayer::~AudioConfigPlayer() = default;

// On failure converter_ stays null, so the next call tries again. The caller then plays silence
// (Play) or nothing (PlayAll, PlayUpTo).
bool AudioConfigPlayer::MakeConverter(const AudioQueue& dst) {
  if (!converter_) {
    auto converter = std::make_unique<L16_Converter>(reader_->GetFormat(), dst.Format());
    if (converter->IsInvalid()) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to create converter, name = " << reader_->GetFileName());
      return false;
    }
    converter_ = std::move(converter);
    converterFormat_ = dst.Format();
    TRACE_LOG(TRACE_DEBUG2, "Created converter(Reader format = " << reader_->GetFormat().Name()
                                                                 << ", Playout format = " << dst.Format().Name() << ")");
  }
  // The converter serves the first destination's format for good; a destination in another format
  // would refuse every frame, which a looping file would repeat without end: it gets silence instead.
  return dst.Format() == converterFormat_;
}

// Needs converter_, so callers run MakeConverter first. The staged frame goes through queue_ in
// the file's format before Convert writes it into dst.
bool AudioConfigPlayer::PlayFrame(AudioQueue& dst) {
  const int got = reader_->Read(1, *queue_);
  if (got <= 0) {
    TRACE_LOG(TRACE_DEBUG2, "File reader error, n = " << got << ", blocksAvailable = "
                                                      << reader_->FrameCount() - framesRead_
                                                      << ", name = " << reader_->GetFileName());
    return false;
  }
  converter_->Convert(*queue_, dst);
  ++framesRead_;
  return true;
}

// Stops once dst holds n frames, whatever it held before the call, so frames already in dst count
// toward n.
void AudioConfigPlayer::Play(unsigned n, AudioQueue& dst) {
  if (IsInvalid()) return;
  const bool ready = MakeConverter(dst);
  while (ready && dst.FrameCount() < n) {
    if (framesRead_ < reader_->FrameCount()) {
      if (!PlayFrame(dst)) break;
    } else if (loop_ && reader_->FrameCount() != 0) {
      // A file without frames is never restarted: it would restart endlessly within this call.
      TRACE_LOG(TRACE_DEBUG2, "File reader reset, name = " << reader_->GetFileName());
      // After a restart, playback begins at frame 0: the constructor's start offset is not skipped
      // again. If the reopen fails, the next PlayFrame fails and the loop ends in silence.
      reader_->Reopen();
      framesRead_ = 0;
    } else {
      TRACE_LOG(7, "File reader eof, name = " << reader_->GetFileName());
      break;
    }
  }
  // For example, with n = 480 and 300 frames in dst, 180 frames of silence are appended.
  if (dst.FrameCount() < n) dst.PushSilence(n - dst.FrameCount());
}

void AudioConfigPlayer::PlayAll(AudioQueue& dst) {
  if (IsInvalid() || !MakeConverter(dst)) return;
  while (framesRead_ < reader_->FrameCount())
    if (!PlayFrame(dst)) break;
}

// The loop tests dst's growth only before each frame, so one converter output can carry the count
// past n.
uint32_t AudioConfigPlayer::PlayUpTo(unsigned n, AudioQueue& dst) {
  if (IsInvalid() || !MakeConverter(dst)) return 0;
  const uint32_t before = dst.FrameCount();
  while (dst.FrameCount() - before < n && framesRead_ < reader_->FrameCount())
    if (!PlayFrame(dst)) break;
  return dst.FrameCount() - before;
}

AudioConfigRecorder::AudioConfigRecorder(std::string fileName, int msecLength) : msecLength_(msecLength) {
  writer_ = std::make_unique<WavAudioFileWriter>(fileName);
  if (writer_->IsInvalid()) {
    writer_.reset();
    return;
  }
  TRACE_LOG(TRACE_DEBUG2, "Opened AudioConfigRecorder(" << fileName << ", " << msecLength << ")");
}

AudioConfigRecorder::~AudioConfigRecorder() = default;

// A failed write leaves both src and framesWritten_ unchanged.
bool AudioConfigRecorder::Record(AudioQueue& src) {
  if (IsInvalid()) return false;
  if (framesWritten_ < 0) {
    framesWritten_ = 0;
    TRACE_LOG(TRACE_DEBUG2, "Recording format = " << src.Format().Name());
  }
  if (msecLength_ != 0) {
    const uint32_t limit = src.FramesForMsec(static_cast<uint32_t>(msecLength_));
    const uint32_t written = static_cast<uint32_t>(framesWritten_);
    // For example, with a limit of 48000 frames and 47800 written, room is 200. A 480-frame block
    // then loses its 280 oldest frames. Once room reaches 0, every block is emptied and an empty
    // write follows.
    const uint32_t room = written >= limit ? 0 : limit - written;
    if (src.FrameCount() > room) {
      TRACE_LOG(TRACE_DEBUG2, "blocksAvailable = " << room);
      // The newest frames of the block are the ones kept.
      src.ConsumeFrames(src.FrameCount() - room);
    }
  }
  if (!writer_->Write(src)) return false;
  framesWritten_ += static_cast<int32_t>(src.FrameCount());
  src.Clear();
  return true;
}

AudioConfigBuffer::AudioConfigBuffer(int msecLength) : msecLength_(msecLength) {
  TRACE_LOG(TRACE_DEBUG2, "Opened AudioConfigBuffer(" << msecLength << ")");
}

AudioConfigBuffer::~AudioConfigBuffer() = default;

// playing_ is only reported by IsPlaying; Play does not check it.
void AudioConfigBuffer::EnablePlaying(bool loop) {
  TRACE_LOG(TRACE_DEBUG2, "EnablePlaying(" << BoolText(loop) << ")");
  playing_ = true;
  playPosition_ = 0;
  loop_ = loop;
}

// The recording keeps the format of the first block recorded.
bool AudioConfigBuffer::Record(AudioQueue& src) {
  if (!queue_) {
    auto queue = std::make_unique<AudioQueue>(src.Format());
    if (queue->IsInvalid()) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to create queue(Recording format = " << src.Format().Name() << ")");
      return false;
    }
    queue_ = std::move(queue);
    TRACE_LOG(TRACE_DEBUG2, "Recording format = " << src.Format().Name());
  }
  if (msecLength_ != 0) {
    const uint32_t limit = src.FramesForMsec(static_cast<uint32_t>(msecLength_));
    const uint32_t recorded = queue_->FrameCount();
    const uint32_t room = recorded >= limit ? 0 : limit - recorded;
    if (src.FrameCount() > room) {
      TRACE_LOG(TRACE_DEBUG2, "blocksAvailable = " << room);
      // Like a ring: the oldest recorded frames make way. A block longer than the whole limit also
      // loses its own oldest frames, so the recording never holds more than the limit.
      const uint32_t excess = src.FrameCount() - room;
      const uint32_t dropped = queue_->ConsumeFrames(excess);
      if (excess > dropped) src.ConsumeFrames(excess - dropped);
    }
  }
  queue_->PushFrom(src.FrameCount(), src);
  src.Clear();
  return true;
}

bool AudioConfigBuffer::Play(unsigned n, AudioQueue& dst) {
  if (dst.FrameCount() >= n) return true;
  const uint32_t need = n - dst.FrameCount();
  if (!queue_) {
    dst.PushSilence(need);
    return true;
  }
  // The whole recording is converted once into dst's format and replaces queue_, so later calls in
  // the same format skip this step. A failed converter keeps the recording and gives silence.
  if (queue_->Format() != dst.Format()) {
    L16_Converter converter(queue_->Format(), dst.Format());
    if (converter.IsInvalid()) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to create converter(Recording format = "
                                  << queue_->Format().Name() << ", Playout format = " << dst.Format().Name() << ")");
      dst.PushSilence(need);
      return false;
    }
    AudioQueue scratch(queue_->Format());
    scratch.MoveAllFrom(*queue_);
    queue_ = std::make_unique<AudioQueue>(dst.Format());
    if (queue_->IsInvalid()) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to create queue(Playout format = " << dst.Format().Name() << ")");
      // The recording is gone at this point; later Plays give silence until the next Record makes
      // a new queue.
      queue_.reset();
      dst.PushSilence(need);
      return false;
    }
    TRACE_LOG(TRACE_DEBUG2, "Playout format = " << dst.Format().Name());
    converter.Convert(scratch, *queue_);
  }
  const uint32_t frames = queue_->FrameCount();
  // For example, with 1000 frames recorded, playPosition_ at 900 and need 480: take 100, then 380
  // frames of silence, and the position ends at 1000.
  const uint32_t available = playPosition_ >= frames ? 0 : frames - playPosition_;
  const uint32_t take = std::min(available, need);
  // DataAt takes a byte offset, so the frame position is scaled by the frame size.
  if (take != 0) dst.PushFrames(take, queue_->DataAt(playPosition_ * queue_->BytesPerFrame()));
  playPosition_ += take;
  if (take < need) {
    TRACE_LOG(TRACE_DEBUG2, "blocksAvailable = " << available);
    dst.PushSilence(need - take);
  }
  // Without loop the position stays at the end, so every later Play pads with silence only.
  if (loop_ && playPosition_ >= frames) {
    TRACE_LOG(TRACE_DEBUG2, "Reset queue");
    playPosition_ = 0;
  }
  return true;
}
