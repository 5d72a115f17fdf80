// VirtualAudioBackend: clock-paced capture and playout threads, the manual pump, WAV file ends and test hooks.
#include "audio/device/VirtualAudioBackend.h"

#include <algorithm>
#include <functional>

#include "audio/convert/AudioConverter.h"
#include "audio/device/AudioDeviceModuleImpl.h"
#include "audio/device/DeviceTrace.h"
#include "audio/file/WavAudioFile.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "runtime/Thread.h"

namespace nq::audio::device {
namespace {

// A late thread catches up by delivering the blocks it owes; after a longer stall it starts afresh instead of
// bursting the whole gap into the client.
constexpr int64_t kMaxLagMs = 200;

// Resolves kDefaultDeviceIndex to the configured default and rejects anything outside the list, a
// negative default included. For example, with two inputs and defaultIndex 1, the default index
// gives devices[1] and index 5 gives null.
const VirtualDeviceInfo* Find(const std::vector<VirtualDeviceInfo>& devices, int defaultIndex, uint16_t index) {
  const int wanted = index == kDefaultDeviceIndex ? defaultIndex : index;
  if (wanted < 0 || static_cast<size_t>(wanted) >= devices.size()) return nullptr;
  return &devices[static_cast<size_t>(wanted)];
}

// Copies the device's name and GUID only on success; on failure name and guid keep whatever the
// caller passed in.
bool Describe(const std::vector<VirtualDeviceInfo>& devices, int defaultIndex, uint16_t index, std::string& name,
              std::string& guid) {
  const VirtualDeviceInfo* device = Find(devices, defaultIndex, index);
  if (device == nullptr) return false;
  name = device->name;
  guid = device->guid;
  return true;
}

// Every virtual device has the same fixed format with zero latency, so only the device's existence
// is checked.
bool NativeFormat(const std::vector<VirtualDeviceInfo>& devices, int defaultIndex, uint16_t index,
                  DeviceStreamFormat& format) {
  if (Find(devices, defaultIndex, index) == nullptr) return false;
  format.sampleRate = VirtualAudioBackend::kSampleRate;
  format.channels = VirtualAudioBackend::kChannels;
  format.latencyMs = 0;
  return true;
}

// Declared here and defined at the end of the file; they answer null when the file cannot be used.
std::unique_ptr<VirtualSampleSource> OpenInputFile(const std::string& path);
std::unique_ptr<VirtualSampleSink> OpenOutputFile(const std::string& path);

}  // namespace

// Runs one direction's block every 10 ms of the clock source.
class VirtualAudioBackend::StreamThread final : public SimpleThread {
 public:
  StreamThread(const std::string& name, std::function<bool()> block) : block_(std::move(block)) { SetName(name); }
  // Terminates the thread in the destructor; Close ends a stream by resetting this object.
  ~StreamThread() override { Terminate(); }

 protected:
  // The first block falls due at once, on the first Tick.
  bool OnStart(void*) override {
    SetPriority(2);
    nextDueMs_ = nq::platform::MonotonicMs();
    return true;
  }

  // Delivers every block due by now and answers the milliseconds until the next one. For example,
  // with nextDueMs_ 970 and now 1000, it runs blocks for 970, 980, 990 and 1000 and answers 10
  // (1010 - 1000). At 250 ms late, it resets to now and delivers a single block.
  int Tick(bool) override {
    const int64_t now = nq::platform::MonotonicMs();
    if (now - nextDueMs_ > kMaxLagMs) {
      DEVICE_TRACE(kTraceWarning, GetName() << " is " << (now - nextDueMs_) << " ms late; skipping ahead");
      nextDueMs_ = now;
    }
    while (nextDueMs_ <= now) {
      // The block's result is ignored here; a stream without a sink just makes it return false.
      block_();
      nextDueMs_ += kBlockMs;
    }
    return static_cast<int>(nextDueMs_ - now);
  }

 private:
  std::function<bool()> block_;
  int64_t nextDueMs_ = 0;  // [ms] on the monotonic clock; used on the thread only
};

// An unset variable gives an empty path, which means no file for that direction.
VirtualAudioOptions VirtualAudioOptions::FromEnvironment() {
  VirtualAudioOptions options;
  options.inputFile = nq::platform::GetEnvironmentVariable("NQVIRTUALINPUT").value_or("");
  options.outputFile = nq::platform::GetEnvironmentVariable("NQVIRTUALOUTPUT").value_or("");
  return options;
}

// Each buffer holds one block of interleaved samples; the fault table starts from the options and
// changes through SetFault.
VirtualAudioBackend::VirtualAudioBackend(VirtualAudioOptions options)
    : options_(std::move(options)),
      faults_(options_.faults),
      captureBlock_(kFramesPerBlock * kChannels),
      playoutBlock_(kFramesPerBlock * kChannels) {}

VirtualAudioBackend::~VirtualAudioBackend() { Terminate(); }

bool VirtualAudioBackend::Init() { return true; }

// The streams are closed first so no thread keeps running. Both stream mutexes are then taken
// together, so no block is using the file source or sink while they are destroyed.
void VirtualAudioBackend::Terminate() {
  CloseRecording();
  ClosePlayout();
  std::scoped_lock lock(capture_.mutex, playout_.mutex);
  fileSource_.reset();
  fileSink_.reset();  // completes the output file
}

// The counts are the sizes of the configured lists, whether or not Init was called.
int VirtualAudioBackend::RecordingDevices() { return static_cast<int>(options_.inputs.size()); }
int VirtualAudioBackend::PlayoutDevices() { return static_cast<int>(options_.outputs.size()); }

bool VirtualAudioBackend::RecordingDeviceName(uint16_t index, std::string& name, std::string& guid) {
  return Describe(options_.inputs, options_.defaultInput, index, name, guid);
}

bool VirtualAudioBackend::PlayoutDeviceName(uint16_t index, std::string& name, std::string& guid) {
  return Describe(options_.outputs, options_.defaultOutput, index, name, guid);
}

bool VirtualAudioBackend::RecordingFormat(uint16_t index, DeviceStreamFormat& format) {
  return NativeFormat(options_.inputs, options_.defaultInput, index, format);
}

bool VirtualAudioBackend::PlayoutFormat(uint16_t index, DeviceStreamFormat& format) {
  return NativeFormat(options_.outputs, options_.defaultOutput, index, format);
}

// deviceExists comes from the format lookup, which has already filled the caller's format. Any
// previous stream of the direction is closed even when the open then fails.
bool VirtualAudioBackend::Open(Stream& stream, bool deviceExists) {
  Close(stream);
  if (!deviceExists) return false;
  std::lock_guard<std::mutex> guard(stream.mutex);
  stream.open = true;
  return true;
}

// Refuses a stream that is not open, a null sink, or a second start (sink already set). prepare
// runs under the stream mutex, before a block can see the sink. In manual-pump mode no thread is
// made and Pump drives the blocks. If thread creation fails, the sink is cleared so a later start
// can succeed.
bool VirtualAudioBackend::Start(Stream& stream, Sink* sink, const char* threadName, bool (VirtualAudioBackend::*block)(),
                                void (VirtualAudioBackend::*prepare)()) {
  {
    std::lock_guard<std::mutex> guard(stream.mutex);
    if (!stream.open || sink == nullptr || stream.sink != nullptr) return false;
    (this->*prepare)();
    stream.sink = sink;
  }
  if (options_.manualPump) return true;
  stream.thread = std::make_unique<StreamThread>(threadName, [this, block] { return (this->*block)(); });
  if (stream.thread->Create(nullptr)) return true;
  stream.thread.reset();
  std::lock_guard<std::mutex> guard(stream.mutex);
  stream.sink = nullptr;
  return false;
}

// The thread goes first and the mutex is taken afterwards. Once the sink is null, any further
// block returns false without touching the client.
void VirtualAudioBackend::Close(Stream& stream) {
  stream.thread.reset();  // ends the thread after its current block
  std::lock_guard<std::mutex> guard(stream.mutex);
  stream.sink = nullptr;
  stream.open = false;
}

// RecordingFormat both checks the index and fills format.
bool VirtualAudioBackend::OpenRecording(uint16_t index, DeviceStreamFormat& format) {
  return Open(capture_, RecordingFormat(index, format));
}

bool VirtualAudioBackend::StartRecording(Sink* sink) {
  return Start(capture_, sink, "VirtualCapture", &VirtualAudioBackend::CaptureBlock,
               &VirtualAudioBackend::OpenInputFileOnce);
}

void VirtualAudioBackend::CloseRecording() { Close(capture_); }

bool VirtualAudioBackend::OpenPlayout(uint16_t index, DeviceStreamFormat& format) {
  return Open(playout_, PlayoutFormat(index, format));
}

bool VirtualAudioBackend::StartPlayout(Sink* sink) {
  return Start(playout_, sink, "VirtualPlayout", &VirtualAudioBackend::PlayoutBlock,
               &VirtualAudioBackend::OpenOutputFileOnce);
}

void VirtualAudioBackend::ClosePlayout() { Close(playout_); }

// An injected source takes precedence, and an empty path means silence. A failed open leaves
// fileSource_ null, so the next start tries again; an opened file stays across restarts.
void VirtualAudioBackend::OpenInputFileOnce() {
  if (options_.source == nullptr && !options_.inputFile.empty() && fileSource_ == nullptr)
    fileSource_ = OpenInputFile(options_.inputFile);
}

// One file from the first playout to Terminate, so that restarting playout does not truncate it.
void VirtualAudioBackend::OpenOutputFileOnce() {
  if (options_.sink == nullptr && !options_.outputFile.empty() && fileSink_ == nullptr)
    fileSink_ = OpenOutputFile(options_.outputFile);
}

// The injected object wins over the file; null when neither exists.
VirtualSampleSource* VirtualAudioBackend::Source() {
  return options_.source != nullptr ? options_.source.get() : fileSource_.get();
}

VirtualSampleSink* VirtualAudioBackend::OutputSink() {
  return options_.sink != nullptr ? options_.sink.get() : fileSink_.get();
}

// Runs under the capture mutex, so it never overlaps Close or Terminate. Without a source the
// client receives zeros. It answers false only when capture is not started.
bool VirtualAudioBackend::CaptureBlock() {
  std::lock_guard<std::mutex> guard(capture_.mutex);
  if (capture_.sink == nullptr) return false;
  if (VirtualSampleSource* source = Source())
    source->Read(captureBlock_.data(), kFramesPerBlock);
  else
    std::fill(captureBlock_.begin(), captureBlock_.end(), int16_t{0});
  capture_.sink->OnCapture(captureBlock_.data(), kFramesPerBlock);
  ++capturedBlocks_;
  return true;
}

// The client fills the block before it is copied to the output. The event is set after the mutex
// is released, so a woken waiter sees the updated count.
bool VirtualAudioBackend::PlayoutBlock() {
  {
    std::lock_guard<std::mutex> guard(playout_.mutex);
    if (playout_.sink == nullptr) return false;
    playout_.sink->OnPlayout(playoutBlock_.data(), kFramesPerBlock);
    if (VirtualSampleSink* sink = OutputSink()) sink->Write(playoutBlock_.data(), kFramesPerBlock);
    ++playedBlocks_;
  }
  blockPlayed_.Set();
  return true;
}

// Answers 0, 1 or 2: one for each started direction that moved a block.
int VirtualAudioBackend::Pump() {
  int moved = CaptureBlock() ? 1 : 0;
  if (PlayoutBlock()) ++moved;
  return moved;
}

// The deadline is fixed at entry, so the wait stays bounded by timeoutMs however many wake-ups
// occur. The count is rechecked after each wake.
bool VirtualAudioBackend::WaitForPlayedBlocks(uint64_t count, int64_t timeoutMs) {
  const int64_t deadlineMs = nq::platform::MonotonicMs() + timeoutMs;
  while (playedBlocks_ < count) {
    const int64_t leftMs = deadlineMs - nq::platform::MonotonicMs();
    if (leftMs <= 0) return false;
    blockPlayed_.Wait(leftMs);
  }
  return true;
}

// A result replaces any earlier one for the call; nullopt removes it.
void VirtualAudioBackend::SetFault(AudioDeviceCall call, std::optional<int32_t> result) {
  std::lock_guard<std::mutex> guard(faultMutex_);
  if (result)
    faults_[call] = *result;
  else
    faults_.erase(call);
}

std::optional<int32_t> VirtualAudioBackend::InjectedResult(AudioDeviceCall call) const {
  std::lock_guard<std::mutex> guard(faultMutex_);
  auto it = faults_.find(call);
  if (it == faults_.end()) return std::nullopt;
  return it->second;
}

// Every Create while this object lives is counted, even when failCreate makes it answer null. Each
// module gets its own backend built from a copy of the options, and backend_ points at the most
// recent one, which the module owns.
ScopedVirtualAudioDevice::ScopedVirtualAudioDevice(VirtualAudioOptions options, bool failCreate) {
  AudioDeviceModuleImpl::SetCreateHookForTesting(
      [this, options = std::move(options), failCreate](int32_t id, AudioLayer) -> AudioDeviceModule* {
        ++created_;
        if (failCreate) return nullptr;
        auto backend = std::make_unique<VirtualAudioBackend>(options);
        backend_ = backend.get();
        return new AudioDeviceModuleImpl(id, std::move(backend));
      });
}

// Clearing the hook sends Create back to the real back ends.
ScopedVirtualAudioDevice::~ScopedVirtualAudioDevice() { AudioDeviceModuleImpl::SetCreateHookForTesting(nullptr); }

namespace {

const nq::audio::AudioFormat kVirtualFormat(nq::audio::AUDIO_L16, VirtualAudioBackend::kSampleRate,
                                            VirtualAudioBackend::kChannels);

// Reads a WAV file in a loop, converted to the virtual format.
class WavFileSource final : public VirtualSampleSource {
 public:
  // The source is valid only when the file and its format are readable and, if the format differs
  // from the virtual one, a converter for it could be built.
  explicit WavFileSource(const std::string& path)
      : reader_(path), file_(L16_AudioFormat(reader_.GetFormat())), ready_(kVirtualFormat) {
    if (reader_.IsInvalid() || reader_.GetFormat().IsInvalid()) return;
    if (reader_.GetFormat() != kVirtualFormat) {
      converter_ = std::make_unique<L16_Converter>(reader_.GetFormat(), kVirtualFormat);
      if (converter_->IsInvalid()) return;
    }
    valid_ = true;
  }

  bool IsInvalid() const { return !valid_; }

  void Read(int16_t* samples, uint32_t frames) override {
    // Two empty reads in a row (an empty file, or one that went away) give silence instead of a busy loop.
    int emptyReads = 0;
    // missing is in output frames; wanted scales it to the file's rate, and the +1 offsets
    // rounding down. For example, a file at twice the virtual rate missing 100 frames asks for
    // 201.
    while (ready_.FrameCount() < frames && emptyReads < 2) {
      const uint64_t missing = frames - ready_.FrameCount();
      const auto wanted = static_cast<uint32_t>(missing * file_.Format().SampleRate() / kVirtualFormat.SampleRate() + 1);
      // An empty read means the end of the file: reopen it and start over from frame 0, so the
      // input loops.
      if (ReadFile(wanted) == 0) {
        ++emptyReads;
        reader_.Reopen();
        position_ = 0;
        continue;
      }
      emptyReads = 0;
      if (converter_ != nullptr)
        converter_->Convert(file_, ready_);
      else
        ready_.MoveAllFrom(file_);
    }
    // Whatever could not be read is padded with silence, so the caller always gets exactly frames
    // frames.
    if (ready_.FrameCount() < frames) ready_.PushSilence(frames - ready_.FrameCount());
    ready_.PopFrames(frames, samples);
  }

 private:
  // Appends up to frames frames to file_ and answers how many. It stops at the frame count of the header,
  // so that the loop joins without the silence the reader puts after a short last read.
  uint32_t ReadFile(uint32_t frames) {
    // For example, with 1000 frames in the header, position 900 and 442 asked for, it reads 100.
    const uint32_t total = reader_.FrameCount();
    const uint32_t count = std::min(frames, total > position_ ? total - position_ : 0);
    if (count == 0 || reader_.Read(static_cast<int>(count), file_) <= 0) return 0;
    position_ += count;
    return count;
  }

  WavAudioFileReader reader_;
  AudioQueue file_;   // read, not yet converted (the file's rate and channels)
  AudioQueue ready_;  // converted, not yet handed out
  std::unique_ptr<L16_Converter> converter_;  // null when the file is in the virtual format already
  uint32_t position_ = 0;  // [frames] read since the file was (re)opened
  bool valid_ = false;
};

// Writes the playout into a WAV file, complete when the sink is destroyed.
class WavFileSink final : public VirtualSampleSink {
 public:
  explicit WavFileSink(const std::string& path) : writer_(path), block_(kVirtualFormat) {}

  bool IsInvalid() const { return writer_.IsInvalid(); }

  // The block queue is refilled for each call. Only the first failed write is traced; later
  // failures are dropped silently.
  void Write(const int16_t* samples, uint32_t frames) override {
    block_.Clear();
    block_.PushFrames(frames, samples);
    if (!writer_.Write(block_) && !failed_) {
      failed_ = true;
      DEVICE_TRACE(kTraceError, "Unable to write the virtual output file " << writer_.GetFileName());
    }
  }

 private:
  WavAudioFileWriter writer_;
  AudioQueue block_;
  bool failed_ = false;  // traced once
};

// Null makes capture fall back to silence.
std::unique_ptr<VirtualSampleSource> OpenInputFile(const std::string& path) {
  auto source = std::make_unique<WavFileSource>(path);
  if (!source->IsInvalid()) return source;
  DEVICE_TRACE(kTraceError, "Unable to read the virtual input file " << path << "; capturing silence");
  return nullptr;
}

// Null makes playout go nowhere.
std::unique_ptr<VirtualSampleSink> OpenOutputFile(const std::string& path) {
  auto sink = std::make_unique<WavFileSink>(path);
  if (!sink->IsInvalid()) return sink;
  DEVICE_TRACE(kTraceError, "Unable to create the virtual output file " << path << "; discarding playout");
  return nullptr;
}

}  // namespace
}  // namespace nq::audio::device
