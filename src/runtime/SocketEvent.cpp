// Socket events over a zero-time-out readiness test of the platform layer.
#include "runtime/SocketEvent.h"

#include "platform/Sockets.h"

bool SocketEvent::IsReady(int condition) const {
  if (fd_ == -1) return false;
  // With a zero time-out the platform wait returns at once; only a positive result counts as
  // ready.
  return nq::platform::WaitSocket(fd_, condition, 0) > 0;
}

// Each kind passes the three pointers in its own order, so its descriptor lands in its own set.
bool SocketEvent::FillSockets(int* own, int* other1, int* other2) const {
  if (fd_ == -1) return false;
  *own = fd_;
  *other1 = -1;
  *other2 = -1;
  return true;
}

bool SocketReadEvent::IsSignalled() { return IsReady(nq::platform::kSocketReadable); }

bool SocketWriteEvent::IsSignalled() { return IsReady(nq::platform::kSocketWritable); }

bool SocketExceptEvent::IsSignalled() { return IsReady(nq::platform::kSocketException); }
