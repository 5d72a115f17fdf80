// ByteQueue and AudioQueue: the growable first-in first-out sample containers of the audio library.
#pragma once

#include <cstdint>

#include "audio/format/AudioFormat.h"

// A first-in first-out byte buffer in one contiguous heap block whose front is always at offset 0,
// so Data() can be handed straight to codecs and devices. Capacity grows as 2c + 2 and never shrinks,
// so a queue filled and drained every block stops allocating after the first blocks.
// No lock: one thread at a time, under its owner's lock.
class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  virtual ~ByteQueue();

  virtual uint32_t Size() const { return size_; }
  virtual bool IsEmpty() const { return Size() == 0; }
  virtual const uint8_t* Data() const { return data_; }
  virtual uint8_t* Data() { return data_; }
  virtual const uint8_t* DataAt(uint32_t offsetBytes) const { return data_ + offsetBytes; }
  virtual uint8_t* DataAt(uint32_t offsetBytes) { return data_ + offsetBytes; }
  // Each returns the bytes added or removed. Growing raises std::bad_alloc when no memory is left
  // or the size would pass 32 bits.
  virtual uint32_t Push(uint32_t bytes, const void* source);
  virtual uint32_t PushFill(uint32_t bytes, uint8_t value);
  virtual uint32_t Pop(uint32_t bytes, void* destination);
  virtual uint32_t Consume(uint32_t bytes);
  virtual void Clear();
  // Sets the size and returns the old one; bytes that growing exposes are not initialised.
  virtual uint32_t Resize(uint32_t bytes);

  uint32_t Capacity() const { return capacity_; }

 protected:
  // Appends bytes copied from source, which may lie inside this queue's own block.
  void Append(uint32_t bytes, const void* source);
  // Removes bytes (at most Size()) from the front.
  void RemoveFront(uint32_t bytes);

 private:
  uint8_t* data_ = nullptr;  // owned, null until something is stored
  uint32_t capacity_ = 0;    // [bytes] allocated
  uint32_t size_ = 0;        // [bytes] held, from data_
};

// A ByteQueue of samples in one AudioFormat, counted in whole frames. Queue-to-queue operations copy raw
// bytes: both queues are expected to hold the same format (conversions are the converters' work).
// A format with 0 bytes per frame holds no frames: every frame operation on it does nothing.
class AudioQueue : public ByteQueue {
 public:
  explicit AudioQueue(const nq::audio::AudioFormat& format) : format_(format) {}

  // Byte forms, rounded down to whole frames (PushFill is not rounded).
  uint32_t Push(uint32_t bytes, const void* source) override;
  uint32_t Pop(uint32_t bytes, void* destination) override;
  uint32_t Consume(uint32_t bytes) override;

  virtual bool IsInvalid() const { return format_.BitsPerSample() % 8 != 0; }
  virtual uint32_t SampleCount() const;
  virtual uint32_t FrameCount() const;
  virtual uint32_t BytesPerFrame() const { return format_.BytesPerFrame(); }
  virtual uint32_t FramesForMsec(uint32_t durationMs) const { return format_.FramesForMsec(durationMs); }
  virtual uint32_t BytesForMsec(uint32_t durationMs) const { return FramesForMsec(durationMs) * BytesPerFrame(); }
  virtual nq::audio::AudioFormat Format() const { return format_; }

  // Frame forms; each returns the frames added or removed.
  // Appends up to frames frames copied from source, which keeps them.
  virtual uint32_t PushFrom(uint32_t frames, const AudioQueue& source);
  virtual uint32_t PushFrames(uint32_t frames, const void* samples);
  // Zero bytes: silence for linear PCM only.
  virtual uint32_t PushSilence(uint32_t frames);
  virtual uint32_t PushSilenceBytes(uint32_t bytes);
  // Moves up to frames frames into destination.
  virtual uint32_t PopTo(uint32_t frames, AudioQueue& destination);
  virtual uint32_t PopFrames(uint32_t frames, void* destination);
  virtual uint32_t ConsumeFrames(uint32_t frames);
  virtual AudioQueue& MoveAllTo(AudioQueue& destination);
  virtual AudioQueue& MoveAllFrom(AudioQueue& source);

 protected:
  // frames × bytes per frame; std::bad_alloc when that passes 32 bits.
  uint32_t FramesToBytes(uint32_t frames) const;

 private:
  const nq::audio::AudioFormat format_;
};
