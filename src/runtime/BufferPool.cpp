// Buffer construction and release.
#include "runtime/BufferPool.h"

#include <cstring>

#include "runtime/Allocator.h"

namespace {
uint8_t* Storage(Buffer& b, uint32_t capacity) {
  // A failed heap allocation throws: a null buffer_ would be written through by every user.
  return capacity <= Buffer::kInlineCapacity ? b.storage_ : new uint8_t[capacity];
}
}  // namespace

Buffer::Buffer(uint32_t capacity) : buffer_(Storage(*this, capacity)), capacity_(capacity), length_(0) {}

Buffer::Buffer(const void* data, uint32_t size) : buffer_(Storage(*this, size)), capacity_(size), length_(size) {
  if (size != 0) std::memcpy(buffer_, data, size);
}

void Buffer::Free(Buffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->buffer_ != buffer->storage_) delete[] buffer->buffer_;
  buffer->buffer_ = nullptr;
  MemoryManager::Instance().Deallocate(buffer, __FILE__, __LINE__);
}

Buffer* NewBufferAt(const uint32_t& capacity, const char* file, int line) {
  return Allocator(file, line).New<Buffer>(capacity);
}
