// Socket events: a dispatcher calls back when a socket descriptor is readable, writable or has an exception.
#pragma once

#include "runtime/Event.h"

// Watches one descriptor (-1 for none) by asking the system with a zero time-out whenever the dispatcher
// polls it; the test never blocks. The three kinds below say which condition.
class SocketEvent : public Event {
 public:
  explicit SocketEvent(int fd) : fd_(fd) {}
  ~SocketEvent() override = default;

  std::string GetName() const override { return "SocketEvent"; }
  uint32_t GetPollInterval() override { return 0; }
  bool GetSockets(int*, int*, int*) override { return false; }
  int GetFd() const { return fd_; }

 protected:
  // True when the descriptor is ready for the condition (platform readiness bits) right now.
  bool IsReady(int condition) const;
  // Stores the descriptor in its own place and -1 in the others; false for descriptor -1.
  bool FillSockets(int* own, int* other1, int* other2) const;

 private:
  const int fd_;
};

// Signalled while the socket has data or its peer closed the connection (it reads as 0 bytes then).
class SocketReadEvent : public SocketEvent {
 public:
  explicit SocketReadEvent(int fd) : SocketEvent(fd) {}
  std::string GetName() const override { return "SocketReadEvent"; }
  bool IsSignalled() override;
  uint32_t GetPollInterval() override { return 10; }
  bool GetSockets(int* read, int* write, int* except) override { return FillSockets(read, write, except); }
};

// Signalled while the socket has room to send: at every poll, for as long as it stays registered.
class SocketWriteEvent : public SocketEvent {
 public:
  explicit SocketWriteEvent(int fd) : SocketEvent(fd) {}
  std::string GetName() const override { return "SocketWriteEvent"; }
  bool IsSignalled() override;
  bool GetSockets(int* read, int* write, int* except) override { return FillSockets(write, read, except); }
};

// Signalled while urgent data or a pending error (such as a failed connect) waits on the socket.
class SocketExceptEvent : public SocketEvent {
 public:
  explicit SocketExceptEvent(int fd) : SocketEvent(fd) {}
  std::string GetName() const override { return "SocketExceptEvent"; }
  bool IsSignalled() override;
  bool GetSockets(int* read, int* write, int* except) override { return FillSockets(except, read, write); }
};
