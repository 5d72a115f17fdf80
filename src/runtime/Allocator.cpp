// MemoryManager: tracked blocks, the leak report and the usage summary.
#include "runtime/Allocator.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "runtime/Trace.h"

// The first call creates the instance, and C++ runs the initialisation of a local static only
// once, even when threads call concurrently.
MemoryManager& MemoryManager::Instance() {
  // Never destroyed: blocks may be given back by static destructors of other files.
  static MemoryManager* instance = new MemoryManager();
  return *instance;
}

MemoryManager::MemoryManager() {
  TRACE_LOG(TRACE_DEBUG1, "Opened MemoryManager(sizeof(Record) = " << kRecordSize << ")");
}

// One malloc holds the record and the user block; the caller gets the address kRecordSize bytes
// in, and Deallocate subtracts the same amount to find the record.
void* MemoryManager::Allocate(uint32_t size, const char* file, int line) {
  void* raw = std::malloc(kRecordSize + size);
  if (raw == nullptr) return nullptr;
  Record* record = static_cast<Record*>(raw);
  record->magic = kMagic;
  record->user = static_cast<char*>(raw) + kRecordSize;
  record->size = size;
  // A null file is stored as an empty string. strncpy leaves no terminator when the path fills the
  // array, so the next line adds one.
  std::strncpy(record->file, file ? file : "", sizeof record->file - 1);
  record->file[sizeof record->file - 1] = '\0';
  record->line = line;
  // Only the list link needs the mutex. New records go in at the head, so the list runs from
  // newest to oldest.
  SingleLock lock(&mutex_);
  record->prev = nullptr;
  record->next = head_;
  if (head_ != nullptr) head_->prev = record;
  head_ = record;
  ++count_;
  return record->user;
}

void MemoryManager::Deallocate(void* block, const char* file, int line) {
  if (block == nullptr) return;
  Record* record = reinterpret_cast<Record*>(static_cast<char*>(block) - kRecordSize);
  SingleLock lock(&mutex_);
  // A block whose record lacks kMagic or does not point back to it was not handed out by Allocate,
  // or was already given back, so it is left alone.
  if (record->magic != kMagic || record->user != block) {
    TRACE_LOG(TRACE_WARNING, "Attempted to deallocate an invalid segment @ " << (file ? file : "") << ":" << line);
    return;
  }
  record->magic = 0;
  if (record->prev != nullptr) record->prev->next = record->next;
  if (record->next != nullptr) record->next->prev = record->prev;
  if (head_ == record) head_ = record->next;
  --count_;
  // The record is already unlinked, so free runs outside the mutex.
  lock.Unlock();
  std::free(record);
}

size_t MemoryManager::Count() const {
  SingleLock lock(&mutex_);
  return count_;
}

void MemoryManager::ReportLeaks() {
  SingleLock lock(&mutex_);
  if (head_ == nullptr) {
    TRACE_LOG(TRACE_DEBUG1, "No memory leaks detected");
    return;
  }
  std::ostringstream dump;
  int dumped = 0;
  // At most 100 blocks are dumped, newest first, while count_ still gives the full number. Bytes
  // print 64 to a row, with unprintable bytes shown as '.', so "a\0b" prints "a.b".
  for (Record* r = head_; r != nullptr && dumped < 100; r = r->next, ++dumped) {
    dump << r->user << " " << r->size << " bytes @ " << r->file << ":" << r->line << "\n";
    const unsigned char* bytes = static_cast<const unsigned char*>(r->user);
    for (uint32_t i = 0; i < r->size; ++i) {
      if (i % 64 == 0) dump << "\n  ";
      dump << (bytes[i] >= ' ' && bytes[i] <= '~' ? static_cast<char>(bytes[i]) : '.');
    }
    dump << "\n";
  }
  TRACE_LOG(TRACE_DEBUG1, count_ << " memory leak(s) detected!\n\n" << dump.str());
}

void MemoryManager::ReportUsage() {
  SingleLock lock(&mutex_);
  std::ostringstream summary;
  // std::map orders the sites as strings, so "a.cpp:10" lists before "a.cpp:9".
  std::map<std::string, std::pair<uint32_t, uint32_t>> sites;  // site -> (records, bytes)
  uint32_t total = 0;
  const bool perBlock = TraceGetVerboseLevel() > 6;
  uint32_t position = 0;
  for (Record* r = head_; r != nullptr; r = r->next) {
    const std::string site = std::string(r->file) + ":" + std::to_string(r->line);
    total += r->size;
    auto& entry = sites[site];
    entry.first += 1;
    entry.second += r->size;
    if (perBlock) summary << ++position << " " << site << " " << r->size << "\n";
  }
  summary << "Used " << total << " bytes\n\n";
  for (const auto& [site, entry] : sites) {
    summary << site << " " << entry.first << (entry.first == 1 ? " record " : " record(s) ") << entry.second
            << (entry.second == 1 ? " byte" : " byte(s)") << "\n";
  }
  summary << "\n";
  TRACE_LOG(TRACE_DEBUG1, "Memory (allocated) usage summary: \n\n" << summary.str() << "\n");
}
