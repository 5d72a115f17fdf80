// A module with thread-local data, loaded with dlopen: its block for each thread is allocated on first use.
extern "C" __attribute__((visibility("default"))) long* Counter() {
  static thread_local long counter = 0;
  return &counter;
}
