// Lays the heap out so that this thread's block for a dlopen'd module's thread-local data lands 16 bytes past
// a page boundary, right after a block holding two numbers that name a range of many terabytes. A
// ThreadSanitizer runtime that reads those numbers as the block's header tries to reset that range's shadow
// and dies; with the test programs' sanitizer settings the block is used like any other and the program ends
// normally. Exit 77 (skipped) when the heap could not be laid out that way.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main() {
  void* module = dlopen(NQ_TLS_MODULE_PATH, RTLD_NOW);
  if (module == nullptr) {
    std::printf("dlopen: %s\n", dlerror());
    return 1;
  }
  auto counter = reinterpret_cast<long* (*)()>(dlsym(module, "Counter"));
  if (counter == nullptr) return 1;
  // Blocks of this size come from the same size class as the module's block, handed out last-freed first.
  std::vector<void*> blocks;
  for (int i = 0; i < 100000; ++i) {
    void* block = std::malloc(sizeof(long));
    blocks.push_back(block);
    const uintptr_t at = reinterpret_cast<uintptr_t>(block);
    if (i == 0 || at % 4096 != 16 || reinterpret_cast<uintptr_t>(blocks[i - 1]) != at - 16) continue;
    uintptr_t* before = static_cast<uintptr_t*>(blocks[i - 1]);
    before[0] = 0x7b0000100000 - 0x100000000;  // read as the size
    before[1] = 0x100000000;                    // read as the start
    std::free(block);
    blocks.pop_back();
    *counter() = 1;
    const bool laidOut = reinterpret_cast<uintptr_t>(counter()) == at;
    std::printf("thread-local block at %p (%s)\n", static_cast<void*>(counter()),
                laidOut ? "after the two numbers" : "elsewhere");
    for (void* b : blocks) std::free(b);
    return laidOut ? 0 : 77;
  }
  std::printf("no block 16 bytes past a page boundary\n");
  for (void* b : blocks) std::free(b);
  return 77;
}
