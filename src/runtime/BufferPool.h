// Buffer: one network packet of up to 8192 inline bytes (larger ones on the heap), created through the tracked allocator.
#pragma once

#include <cstdint>

class Buffer {
 public:
  static constexpr uint32_t kInlineCapacity = 8192;

  // Raises std::bad_alloc when a heap block for more than 8192 bytes cannot be had.
  explicit Buffer(uint32_t capacity);
  Buffer(const void* data, uint32_t size);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Releases the heap block (if any) and gives the Buffer back to the tracked allocator.
  // The only way to dispose of a Buffer made by NewBuffer.
  static void Free(Buffer* buffer);

  uint8_t storage_[kInlineCapacity];
  uint8_t* buffer_;    // storage_, or a heap block of capacity_ bytes
  uint32_t capacity_;  // [bytes] available at buffer_
  uint32_t length_;    // [bytes] in use from the start of buffer_

 private:
  ~Buffer() = default;
  friend class Allocator;
};

// A new tracked Buffer with the given capacity, tagged with the calling site.
Buffer* NewBufferAt(const uint32_t& capacity, const char* file, int line);
#define NewBuffer(capacity) NewBufferAt((capacity), __FILE__, __LINE__)
