// The tracking allocator MemoryManager and its typed front end Allocator (New/Delete with file and line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "runtime/Mutex.h"

// Puts a record naming the allocating site in front of every block, keeps the live records in one list,
// checks a block's record when it is given back, and reports leaks and usage by site.
class MemoryManager {
 public:
  struct Record {
    uint32_t magic;     // kMagic while allocated, 0 once freed
    void* user;         // the user block, right after this record
    uint32_t size;      // bytes the caller asked for
    char file[256];     // the caller's source path, cut to 255 characters
    int32_t line;
    Record* prev;       // next newer record
    Record* next;       // next older record
  };
  static constexpr uint32_t kMagic = 0xABCD0123u;
  // The record is padded so that user blocks keep the platform's strictest alignment.
  static constexpr size_t kRecordSize =
      (sizeof(Record) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

  static MemoryManager& Instance();

  // Null when the heap is exhausted.
  void* Allocate(uint32_t size, const char* file, int line);
  // file and line name the caller, for the warning about a block that was not allocated here.
  void Deallocate(void* block, const char* file, int line);
  void ReportLeaks();
  void ReportUsage();

  // Number of live blocks (tests check that a test leaves none behind).
  size_t Count() const;

 private:
  MemoryManager();
  Record* head_ = nullptr;  // newest record; guarded by mutex_
  size_t count_ = 0;        // guarded by mutex_
  mutable Mutex mutex_;
};

// The allocation context of one site: made on the spot with the site's file and line.
class Allocator {
 public:
  Allocator(const char* file, int line) : manager_(MemoryManager::Instance()), file_(file), line_(line) {}

  // Raises std::bad_alloc when no memory is left; a constructor that throws gives the block back.
  template <typename T, typename... Args>
  T* New(Args&&... args) {
    void* block = manager_.Allocate(static_cast<uint32_t>(sizeof(T)), file_, line_);
    if (block == nullptr) throw std::bad_alloc();
    try {
      return new (block) T(std::forward<Args>(args)...);
    } catch (...) {
      manager_.Deallocate(block, file_, line_);
      throw;
    }
  }

  template <typename T>
  void Delete(T* object) {
    if (object == nullptr) return;
    // Deallocate wants the start of the block New made: the most-derived object.
    void* block = dynamic_cast_to_void(object);
    object->~T();
    manager_.Deallocate(block, file_, line_);
  }

 private:
  template <typename T>
  static void* dynamic_cast_to_void(T* object) {
    if constexpr (std::is_polymorphic_v<T>)
      return dynamic_cast<void*>(object);
    else
      return static_cast<void*>(object);
  }

  MemoryManager& manager_;
  const char* file_;
  int line_;
};

// The allocation context of the current source line: NQ_ALLOCATOR.New<T>(...), NQ_ALLOCATOR.Delete(p).
#define NQ_ALLOCATOR Allocator(__FILE__, __LINE__)
