// ThreadSanitizer's settings for every test program, however it is started (ctest, scripts/load-test, by hand);
// TSAN_OPTIONS from the environment is read after them and may change any of them.
//   history_size=4, second_deadlock_stack=1: longer memory of old accesses, both stacks of a lock inversion.
//   suppressions: tests/tsan.supp.
//   intercept_tls_get_addr=0: the runtime's handling of a dlopen'd module's thread-local block guesses, from
//     the block's address, that glibc put a header with the block's extent in front of it. This glibc allocates
//     those blocks with plain malloc and no header, so a block that lands 16 bytes past a page boundary has
//     the bytes of the block before it read as its extent, and the runtime then resets the shadow of whatever
//     range they name: at best a wasted reset, at worst one so large that it dies ("ThreadSanitizer failed to
//     allocate ..."), as the engine tests could when a library touched its thread-local data at exit. The
//     blocks come from the intercepted malloc, so their shadow is kept right without that handling.
#if defined(NQ_TSAN)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "second_deadlock_stack=1:history_size=4:intercept_tls_get_addr=0:suppressions=" NQ_TSAN_SUPPRESSIONS;
}
#endif
