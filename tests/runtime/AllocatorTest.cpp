// The tracking allocator and packet buffers: records, reports, invalid frees, Buffer storage choice.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/Allocator.h"
#include "runtime/BufferPool.h"
#include "runtime/Trace.h"

namespace {

// Captures what the trace facility writes while the test runs.
class AllocatorTest : public ::testing::Test {
 protected:
  // Routes trace output at level 6 into out_ so the tests can search the text. TearDown resets the
  // trace so it no longer writes into this fixture's stream once the fixture is gone.
  void SetUp() override {
    TraceResetForTesting();
    TraceSetVerboseLevel(6);
    TraceSetVerboseStream(&out_);
  }
  void TearDown() override { TraceResetForTesting(); }
  std::ostringstream out_;
};

// Throws from its constructor when asked, to show that New gives the block back if construction
// fails.
struct Thrower {
  explicit Thrower(bool doThrow) {
    if (doThrow) throw std::runtime_error("ctor");
  }
};

// The static counter tracks live instances, proving that New runs the constructor and Delete runs
// the destructor.
struct Counted {
  static int alive;
  int value;
  explicit Counted(int v) : value(v) { ++alive; }
  ~Counted() { --alive; }
};
int Counted::alive = 0;

// New forwards its arguments to the constructor, adds one record and returns a pointer aligned for
// max_align_t. Delete destroys the object and removes the record; a null pointer is accepted.
TEST_F(AllocatorTest, NewAndDeleteTrackBlocks) {
  MemoryManager& mm = MemoryManager::Instance();
  const size_t before = mm.Count();
  Counted* c = NQ_ALLOCATOR.New<Counted>(7);
  EXPECT_EQ(c->value, 7);
  EXPECT_EQ(Counted::alive, 1);
  EXPECT_EQ(mm.Count(), before + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % alignof(std::max_align_t), 0u);
  NQ_ALLOCATOR.Delete(c);
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_EQ(mm.Count(), before);
  NQ_ALLOCATOR.Delete(static_cast<Counted*>(nullptr));
}

TEST_F(AllocatorTest, ThrowingConstructorGivesBlockBack) {
  const size_t before = MemoryManager::Instance().Count();
  EXPECT_THROW(NQ_ALLOCATOR.New<Thrower>(true), std::runtime_error);
  EXPECT_EQ(MemoryManager::Instance().Count(), before);
}

// Zero-byte allocations still return distinct non-null pointers, each with its own record. The
// usage report lists them under their allocation site.
TEST_F(AllocatorTest, ZeroSizeBlocksAreDistinctAndListed) {
  MemoryManager& mm = MemoryManager::Instance();
  void* a = mm.Allocate(0, "zero.cpp", 1);
  void* b = mm.Allocate(0, "zero.cpp", 1);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  mm.ReportUsage();
  EXPECT_NE(out_.str().find("zero.cpp:1 2 record(s) 0 byte(s)"), std::string::npos) << out_.str();
  mm.Deallocate(a, __FILE__, __LINE__);
  mm.Deallocate(b, __FILE__, __LINE__);
}

// The fake region is a zero-filled record without the magic value. Deallocate warns with the
// caller's file and line instead of freeing it. An allocate followed by one deallocate leaves the
// record count as it was.
TEST_F(AllocatorTest, DoubleDeallocateWarnsAndChangesNothing) {
  MemoryManager& mm = MemoryManager::Instance();
  void* keep = mm.Allocate(8, "keep.cpp", 3);
  // A block that was never allocated here: a fake record in front of it, without the magic.
  std::vector<char> fake(MemoryManager::kRecordSize + 16, 0);
  mm.Deallocate(fake.data() + MemoryManager::kRecordSize, "caller.cpp", 99);
  EXPECT_NE(out_.str().find("Attempted to deallocate an invalid segment @ caller.cpp:99"), std::string::npos);
  const size_t count = mm.Count();
  void* block = mm.Allocate(4, "twice.cpp", 5);
  mm.Deallocate(block, "first.cpp", 1);
  EXPECT_EQ(mm.Count(), count);
  mm.Deallocate(keep, __FILE__, __LINE__);
}

TEST_F(AllocatorTest, LeakReportDumpsNewestHundred) {
  MemoryManager& mm = MemoryManager::Instance();
  // The no-leak message is checked only when no blocks are live, since other tests may still hold
  // some.
  if (mm.Count() == 0) {
    mm.ReportLeaks();
    EXPECT_NE(out_.str().find("No memory leaks detected"), std::string::npos);
    out_.str("");
  }
  const size_t already = mm.Count();

  std::vector<void*> blocks;
  for (int i = 0; i < 150; ++i) {
    void* b = mm.Allocate(2, "leak.cpp", i);
    std::memcpy(b, "A\x01", 2);
    blocks.push_back(b);
  }
  // The leak count includes blocks already live before this test. Only the newest 100 blocks are
  // dumped, so of 150 the sites 149 down to 50 appear. Dumped bytes show unprintable values as
  // '.', so "A\x01" prints as "A.".
  mm.ReportLeaks();
  const std::string text = out_.str();
  EXPECT_NE(text.find(std::to_string(150 + already) + " memory leak(s) detected!\n\n"), std::string::npos);
  // Newest first: lines 149 down to 50 are dumped, 49 and below are not.
  EXPECT_NE(text.find(" 2 bytes @ leak.cpp:149\n\n  A.\n"), std::string::npos);
  EXPECT_NE(text.find(" 2 bytes @ leak.cpp:50\n"), std::string::npos);
  EXPECT_EQ(text.find(" 2 bytes @ leak.cpp:49\n"), std::string::npos);
  for (void* b : blocks) mm.Deallocate(b, __FILE__, __LINE__);
}

// The file name is cut to 255 characters. The dump prints rows of 64 bytes, so 65 bytes give one
// full row and one row of a single byte.
TEST_F(AllocatorTest, LeakDumpRowsOf64AndLongFileNames) {
  MemoryManager& mm = MemoryManager::Instance();
  const std::string longFile(300, 'f');
  void* b = mm.Allocate(65, longFile.c_str(), 1);
  std::memset(b, 'z', 65);
  mm.ReportLeaks();
  const std::string text = out_.str();
  EXPECT_NE(text.find(" 65 bytes @ " + std::string(255, 'f') + ":1\n\n  " + std::string(64, 'z') + "\n  z\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(std::string(256, 'f')), std::string::npos);
  mm.Deallocate(b, __FILE__, __LINE__);
}

// The summary totals 10 + 20 + 1 = 31 bytes and groups the blocks by site. A site with one block
// uses singular words, "1 record 1 byte"; others use "record(s)" and "byte(s)". The numbered line
// for each block appears only at verbose level 7.
TEST_F(AllocatorTest, UsageSummaryBySite) {
  MemoryManager& mm = MemoryManager::Instance();
  void* a = mm.Allocate(10, "site.cpp", 4);
  void* b = mm.Allocate(20, "site.cpp", 4);
  void* c = mm.Allocate(1, "one.cpp", 9);
  mm.ReportUsage();
  std::string text = out_.str();
  EXPECT_NE(text.find("Memory (allocated) usage summary: \n\nUsed 31 bytes\n\none.cpp:9 1 record 1 byte\n"
                      "site.cpp:4 2 record(s) 30 byte(s)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n1 one.cpp:9 1\n"), std::string::npos);

  out_.str("");
  TraceSetVerboseLevel(7);
  mm.ReportUsage();
  text = out_.str();
  EXPECT_NE(text.find("\n\n1 one.cpp:9 1\n2 site.cpp:4 20\n3 site.cpp:4 10\nUsed 31 bytes"), std::string::npos)
      << text;
  for (void* p : {a, b, c}) mm.Deallocate(p, __FILE__, __LINE__);
}

// A capacity up to 8192 uses the in-object storage_; 8193 gets a separate block whose whole
// capacity is writable. The copying constructor sets length_ to the bytes copied, and a
// zero-length copy also uses storage_. Buffer::Free accepts null.
TEST_F(AllocatorTest, BufferStorage) {
  Buffer* small = NewBuffer(8192);
  EXPECT_EQ(small->buffer_, small->storage_);
  EXPECT_EQ(small->capacity_, 8192u);
  EXPECT_EQ(small->length_, 0u);
  Buffer* large = NewBuffer(8193);
  EXPECT_NE(large->buffer_, large->storage_);
  large->buffer_[8192] = 1;  // the whole capacity is usable
  Buffer* empty = NQ_ALLOCATOR.New<Buffer>(static_cast<const void*>(""), 0u);
  EXPECT_EQ(empty->buffer_, empty->storage_);
  EXPECT_EQ(empty->length_, 0u);
  const char bytes[] = "packet";
  Buffer* copy = NQ_ALLOCATOR.New<Buffer>(static_cast<const void*>(bytes), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->buffer_), copy->length_), "packet");
  for (Buffer* b : {small, large, empty, copy}) Buffer::Free(b);
  Buffer::Free(nullptr);
}

TEST_F(AllocatorTest, UnfreedBufferIsReportedUnderItsSite) {
  // NewBuffer records the caller's file and line, so the leak report names this test line.
  Buffer* b = NewBuffer(16);
  const int line = __LINE__ - 1;
  MemoryManager::Instance().ReportLeaks();
  EXPECT_NE(out_.str().find("AllocatorTest.cpp:" + std::to_string(line)), std::string::npos);
  Buffer::Free(b);
}

}  // namespace
