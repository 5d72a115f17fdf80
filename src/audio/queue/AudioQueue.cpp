// ByteQueue and AudioQueue: growth, front removal and frame arithmetic.
#include "audio/queue/AudioQueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {
// The 32-bit size limit, held in 64 bits so that sums and products can be tested against it before
// they are narrowed back to uint32_t.
constexpr uint64_t kMaxBytes = std::numeric_limits<uint32_t>::max();
}

ByteQueue::~ByteQueue() { std::free(data_); }

// Growth runs c → 2c + 2 until the request fits, so from an empty queue a request of 10 bytes goes
// 0 → 2 → 6 → 14. The capacity is capped at kMaxBytes, so a request near 4 GiB gets exactly that
// limit. A smaller request only lowers size_, and the block is kept.
uint32_t ByteQueue::Resize(uint32_t bytes) {
  const uint32_t old = size_;
  if (bytes > capacity_) {
    uint64_t capacity = capacity_;
    while (capacity < bytes) capacity = 2 * capacity + 2;
    capacity = std::min(capacity, kMaxBytes);
    // realloc leaves the old block in place when it fails, so on bad_alloc data_ and capacity_
    // still describe the unchanged contents.
    void* block = std::realloc(data_, static_cast<size_t>(capacity));
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(block);
    capacity_ = static_cast<uint32_t>(capacity);
  }
  size_ = bytes;
  return old;
}

void ByteQueue::Append(uint32_t bytes, const void* source) {
  if (bytes == 0) return;
  // The sum is tested in 64 bits before Resize, so size_ + bytes cannot wrap around to a small
  // size.
  if (static_cast<uint64_t>(size_) + bytes > kMaxBytes) throw std::bad_alloc();
  const uint8_t* from = static_cast<const uint8_t*>(source);
  // A source inside our own block moves when the block is reallocated: keep its offset instead.
  const bool inside = data_ != nullptr && from >= data_ && from < data_ + capacity_;
  const size_t offset = inside ? static_cast<size_t>(from - data_) : 0;
  // Resize answers the old size, which is exactly where the new bytes start.
  const uint32_t end = Resize(size_ + bytes);
  std::memmove(data_ + end, inside ? data_ + offset : from, bytes);
}

// The remaining bytes are shifted down so the front stays at offset 0. Its cost grows with what is
// left, not with what is removed.
void ByteQueue::RemoveFront(uint32_t bytes) {
  if (bytes == 0) return;
  std::memmove(data_, data_ + bytes, size_ - bytes);
  Resize(size_ - bytes);
}

uint32_t ByteQueue::Push(uint32_t bytes, const void* source) {
  Append(bytes, source);
  return bytes;
}

uint32_t ByteQueue::PushFill(uint32_t bytes, uint8_t value) {
  if (bytes == 0) return 0;
  if (static_cast<uint64_t>(size_) + bytes > kMaxBytes) throw std::bad_alloc();
  const uint32_t end = Resize(size_ + bytes);
  std::memset(data_ + end, value, bytes);
  return bytes;
}

// Over-requests are clamped: Consume(100) on 40 bytes removes and answers 40.
uint32_t ByteQueue::Consume(uint32_t bytes) {
  const uint32_t k = std::min(bytes, size_);
  RemoveFront(k);
  return k;
}

// The bytes are copied out before Consume removes them. In AudioQueue that Consume is the
// frame-rounding override.
uint32_t ByteQueue::Pop(uint32_t bytes, void* destination) {
  const uint32_t k = std::min(bytes, size_);
  if (k != 0) std::memcpy(destination, data_, k);
  return Consume(k);
}

// Only the size drops to 0; the block and its capacity stay for reuse.
void ByteQueue::Clear() { Resize(0); }

// With 4 bytes per frame, 2^30 frames make 2^32 bytes, one past the limit, so it throws instead of
// wrapping to 0.
uint32_t AudioQueue::FramesToBytes(uint32_t frames) const {
  const uint64_t bytes = static_cast<uint64_t>(frames) * BytesPerFrame();
  if (bytes > kMaxBytes) throw std::bad_alloc();
  return static_cast<uint32_t>(bytes);
}

// Counted from bits, so a partial sample is dropped: 10 bytes of 12-bit samples are 80 / 12 = 6.
uint32_t AudioQueue::SampleCount() const {
  const uint32_t bits = format_.BitsPerSample();
  return bits == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(Size()) * 8 / bits);
}

uint32_t AudioQueue::FrameCount() const {
  const uint32_t bpf = BytesPerFrame();
  return bpf == 0 ? 0 : Size() / bpf;
}

uint32_t AudioQueue::PushFrames(uint32_t frames, const void* samples) {
  if (BytesPerFrame() == 0) return 0;
  // Append either adds every byte or throws, so the requested count is the answer.
  Append(FramesToBytes(frames), samples);
  return frames;
}

uint32_t AudioQueue::PushSilence(uint32_t frames) {
  if (BytesPerFrame() == 0) return 0;
  ByteQueue::PushFill(FramesToBytes(frames), 0);
  return frames;
}

// Rounded down to whole frames: with 4 bytes per frame, 10 bytes push 2 frames and answer 8. The
// last 2 source bytes are not read.
uint32_t AudioQueue::Push(uint32_t bytes, const void* source) {
  const uint32_t bpf = BytesPerFrame();
  return bpf == 0 ? 0 : PushFrames(bytes / bpf, source) * bpf;
}

uint32_t AudioQueue::PushSilenceBytes(uint32_t bytes) {
  const uint32_t bpf = BytesPerFrame();
  return bpf == 0 ? 0 : PushSilence(bytes / bpf) * bpf;
}

uint32_t AudioQueue::ConsumeFrames(uint32_t frames) {
  const uint32_t bpf = BytesPerFrame();
  if (bpf == 0) return 0;
  // When the request passes the end, the clamp is Size() itself. So with 10 bytes held and 4 per
  // frame, asking for 5 frames removes all 10 bytes, including the partial frame, and answers 2.
  const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(frames) * bpf, Size()));
  RemoveFront(bytes);
  return bytes / bpf;
}

uint32_t AudioQueue::Consume(uint32_t bytes) {
  const uint32_t bpf = BytesPerFrame();
  return bpf == 0 ? 0 : ConsumeFrames(bytes / bpf) * bpf;
}

uint32_t AudioQueue::PopFrames(uint32_t frames, void* destination) {
  const uint32_t bpf = BytesPerFrame();
  if (bpf == 0) return 0;
  // A trailing partial frame is copied out too, but only whole frames are removed.
  const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(frames) * bpf, Size()));
  if (bytes != 0) std::memcpy(destination, Data(), bytes);
  // With 10 bytes held and 4 per frame, asking for 5 frames copies all 10 bytes, but Consume(10)
  // rounds down to 2 frames. So 8 bytes are removed and 2 frames are answered.
  return Consume(bytes) / bpf;
}

uint32_t AudioQueue::Pop(uint32_t bytes, void* destination) {
  const uint32_t bpf = BytesPerFrame();
  return bpf == 0 ? 0 : PopFrames(bytes / bpf, destination) * bpf;
}

// Queue-to-queue copies also stop at the bytes the source holds, so queues of different frame sizes
// never read past the source's data.
uint32_t AudioQueue::PushFrom(uint32_t frames, const AudioQueue& source) {
  const uint32_t bpf = BytesPerFrame();
  if (bpf == 0) return 0;
  // The Size() / bpf term counts in this queue's frame size. For a 10-byte source of 2-byte frames
  // (5 frames) into 4-byte frames, k = min(frames, 5, 2) = 2, reading 8 of the 10 bytes.
  const uint32_t k = std::min({frames, source.FrameCount(), source.Size() / bpf});
  return k == 0 ? 0 : PushFrames(k, source.Data());
}

uint32_t AudioQueue::PopTo(uint32_t frames, AudioQueue& destination) {
  const uint32_t destinationBpf = destination.BytesPerFrame();
  if (destinationBpf == 0) return 0;
  const uint32_t k = std::min({frames, FrameCount(), Size() / destinationBpf});
  if (k == 0) return 0;
  const uint32_t moved = destination.PushFrames(k, Data());
  // The frames the destination took are removed here counted in this queue's own frame size.
  return ConsumeFrames(moved);
}

AudioQueue& AudioQueue::MoveAllTo(AudioQueue& destination) {
  // Bounded by PopTo, so only what fits the limits there moves. The destination is returned for
  // chaining.
  PopTo(FrameCount(), destination);
  return destination;
}

AudioQueue& AudioQueue::MoveAllFrom(AudioQueue& source) {
  source.PopTo(source.FrameCount(), *this);
  return *this;
}
