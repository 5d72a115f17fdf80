// ByteQueue and AudioQueue: growth, whole-frame operations, partial frames, moves between queues.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "audio/queue/AudioQueue.h"

using namespace nq::audio;

namespace {

const AudioFormat kStereo16(AUDIO_L16, 16000, 2);  // 4 bytes per frame
const AudioFormat kMono16(AUDIO_L16, 16000, 1);

// Copies all Size() bytes from the front, including any partial frame.
std::vector<uint8_t> Bytes(const ByteQueue& queue) {
  return std::vector<uint8_t>(queue.Data(), queue.Data() + queue.Size());
}

// Bytes first, first+1, ... wrap modulo 256.
std::vector<uint8_t> Sequence(uint32_t count, uint8_t first = 1) {
  std::vector<uint8_t> bytes(count);
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Capacity grows as 2×capacity+2 until it covers the request: 7 steps through 2, 6 and 14, 15
// gives 30, and 1000 gives 62, 126, 254, 510 and 1022. Resize returns the previous size.
TEST(ByteQueue, GrowsAsTwiceCapacityPlusTwoAndNeverShrinks) {
  ByteQueue queue;
  EXPECT_EQ(queue.Data(), nullptr);
  EXPECT_EQ(queue.Capacity(), 0u);
  EXPECT_EQ(queue.Resize(7), 0u);
  EXPECT_EQ(queue.Capacity(), 14u);  // 0, 2, 6, 14
  EXPECT_EQ(queue.Resize(3), 7u);
  EXPECT_EQ(queue.Capacity(), 14u);
  queue.Resize(15);
  EXPECT_EQ(queue.Capacity(), 30u);
  queue.Resize(1000);
  EXPECT_EQ(queue.Capacity(), 1022u);
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.Capacity(), 1022u);
}

// Pop and Consume remove from the front, clipped to what is held, and return the count they
// actually removed.
TEST(ByteQueue, FifoOrderAndClippedRemovals) {
  ByteQueue queue;
  const auto data = Sequence(10);
  EXPECT_EQ(queue.Push(10, data.data()), 10u);
  EXPECT_EQ(queue.PushFill(3, 0xAA), 3u);
  uint8_t out[16] = {};
  EXPECT_EQ(queue.Pop(4, out), 4u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), Sequence(4));
  EXPECT_EQ(queue.Consume(2), 2u);
  EXPECT_EQ(Bytes(queue), (std::vector<uint8_t>{7, 8, 9, 10, 0xAA, 0xAA, 0xAA}));
  // DataAt offsets from the current front, so index 4 is the first fill byte.
  EXPECT_EQ(*queue.DataAt(4), 0xAA);
  EXPECT_EQ(queue.Pop(100, out), 7u);
  EXPECT_EQ(queue.Consume(5), 0u);
  EXPECT_EQ(queue.Pop(5, out), 0u);
}

// The source pointer lies inside the buffer that this push reallocates, yet the bytes must arrive
// intact.
TEST(ByteQueue, PushFromItsOwnStorageSurvivesGrowth) {
  ByteQueue queue;
  const auto data = Sequence(2);
  queue.Push(2, data.data());  // capacity 2: the next push reallocates
  queue.Push(2, queue.Data());
  EXPECT_EQ(Bytes(queue), (std::vector<uint8_t>{1, 2, 1, 2}));
}

// 16 + 0xFFFFFFFF bytes do not fit in 32 bits. The failed push throws and leaves the queue's size
// unchanged.
TEST(ByteQueue, GrowingPast32BitsRaisesOutOfMemory) {
  ByteQueue queue;
  queue.PushFill(16, 0);
  EXPECT_THROW(queue.PushFill(std::numeric_limits<uint32_t>::max(), 0), std::bad_alloc);
  EXPECT_EQ(queue.Size(), 16u);
}

// L16 stereo at 16 kHz is 4 bytes per frame, so 10 ms is 160 frames or 640 bytes.
TEST(AudioQueue, CountsAndSizes) {
  AudioQueue queue(kStereo16);
  EXPECT_FALSE(queue.IsInvalid());
  EXPECT_EQ(queue.BytesPerFrame(), 4u);
  EXPECT_EQ(queue.FramesForMsec(10), 160u);
  EXPECT_EQ(queue.BytesForMsec(10), 640u);
  EXPECT_EQ(queue.Format(), kStereo16);
  queue.PushSilence(3);
  EXPECT_EQ(queue.FrameCount(), 3u);
  EXPECT_EQ(queue.SampleCount(), 6u);
  EXPECT_EQ(Bytes(queue), std::vector<uint8_t>(12, 0));

  // A queue accepts every encoding, the unknown one included.
  for (AudioEncoding encoding : {AUDIO_L8, AUDIO_L16, AUDIO_L32, AUDIO_PCMU, AUDIO_SPEEX, AUDIO_UNKNOWN})
    EXPECT_FALSE(AudioQueue(AudioFormat(encoding, 8000, 1)).IsInvalid()) << encoding;
}

// Byte pushes and consumes round down to whole frames: 5 bytes become 4 and 7 become 4.
TEST(AudioQueue, ByteFormsDropTrailingPartialFrame) {
  AudioQueue queue(kStereo16);
  const auto data = Sequence(9);
  EXPECT_EQ(queue.Push(5, data.data()), 4u);
  EXPECT_EQ(queue.Size(), 4u);
  EXPECT_EQ(queue.PushSilenceBytes(7), 4u);
  EXPECT_EQ(queue.Size(), 8u);
  // PushFill is a byte operation: all 5 bytes go in, and FrameCount ignores the partial frame.
  EXPECT_EQ(queue.PushFill(5, 0x11), 5u);
  EXPECT_EQ(queue.Size(), 13u);
  EXPECT_EQ(queue.FrameCount(), 3u);
  EXPECT_EQ(queue.Consume(7), 4u);
  EXPECT_EQ(queue.Size(), 9u);
}

// PopFrames copies the 6 bytes held, partial tail included, but reports and removes only the one
// whole frame. The destination must therefore have room for the tail.
TEST(AudioQueue, PopFramesCopiesPartialTailButRemovesWholeFrames) {
  AudioQueue queue(kStereo16);
  const auto data = Sequence(4);
  queue.PushFrames(1, data.data());
  queue.PushFill(2, 0x55);  // 1.5 frames
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(queue.PopFrames(2, out), 1u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 2, 3, 4, 0x55, 0x55, 0xEE, 0xEE}));
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(queue.FrameCount(), 0u);
}

// On an empty queue every removal returns 0. The move calls return the queue they were called on,
// which allows chaining.
TEST(AudioQueue, OperationsOnEmptyQueueDoNothing) {
  AudioQueue queue(kMono16);
  AudioQueue other(kMono16);
  uint8_t out[4];
  EXPECT_EQ(queue.ConsumeFrames(3), 0u);
  EXPECT_EQ(queue.Pop(4, out), 0u);
  EXPECT_EQ(queue.PopFrames(2, out), 0u);
  EXPECT_EQ(queue.PopTo(5, other), 0u);
  EXPECT_EQ(&queue.MoveAllTo(other), &other);
  EXPECT_EQ(&queue.MoveAllFrom(other), &queue);
  EXPECT_EQ(other.PushFrom(4, queue), 0u);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_TRUE(other.IsEmpty());
}

TEST(AudioQueue, MovesBetweenQueues) {
  AudioQueue source(kMono16);
  AudioQueue destination(kMono16);
  const int16_t samples[] = {1, -2, 3, -4, 5};
  source.PushFrames(5, samples);

  // PushFrom copies only what the source holds and leaves it unchanged.
  EXPECT_EQ(destination.PushFrom(9, source), 5u);
  EXPECT_EQ(source.FrameCount(), 5u);
  destination.Clear();

  EXPECT_EQ(source.PopTo(2, destination), 2u);
  EXPECT_EQ(source.FrameCount(), 3u);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(source.Data())[0], 3);
  EXPECT_EQ(source.PopTo(7, destination), 3u);
  EXPECT_EQ(destination.FrameCount(), 5u);
  EXPECT_EQ(std::memcmp(destination.Data(), samples, sizeof samples), 0);

  source.MoveAllFrom(destination);
  EXPECT_TRUE(destination.IsEmpty());
  EXPECT_EQ(source.FrameCount(), 5u);
  source.MoveAllTo(destination);
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_EQ(std::memcmp(destination.Data(), samples, sizeof samples), 0);
}

// A default format has 0 bytes per frame, so every frame operation and every byte push stores
// nothing.
TEST(AudioQueue, ZeroBytesPerFrameHoldsNothing) {
  AudioQueue queue(AudioFormat{});
  const uint8_t data[4] = {};
  EXPECT_EQ(queue.PushFrames(3, data), 0u);
  EXPECT_EQ(queue.Push(4, data), 0u);
  EXPECT_EQ(queue.PushSilence(4), 0u);
  EXPECT_EQ(queue.FrameCount(), 0u);
  EXPECT_EQ(queue.SampleCount(), 0u);
  EXPECT_EQ(queue.ConsumeFrames(1), 0u);
}

TEST(AudioQueue, FrameCountPast32BitBytesRaisesOutOfMemory) {
  AudioQueue queue(AudioFormat(AUDIO_L32, 48000, 2));
  // L32 stereo is 8 bytes per frame, and 0x20000000 × 8 = 2^32 bytes does not fit in 32 bits.
  EXPECT_THROW(queue.PushSilence(0x20000000), std::bad_alloc);
  EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
