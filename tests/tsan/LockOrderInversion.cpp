// Takes two Mutex objects in one order and then in the other. Run in a ThreadSanitizer build, the sanitizer
// must report the lock-order inversion; that it does shows that Mutex describes itself to the sanitizer.
#include <cstdio>

#include "runtime/Mutex.h"

int main() {
  Mutex first;
  Mutex second;
  {
    SingleLock a(&first);
    SingleLock b(&second);
  }
  {
    SingleLock b(&second);
    SingleLock a(&first);
    // Re-entry is no inversion.
    SingleLock again(&second);
  }
  std::puts("both orders taken");
  return 0;
}
