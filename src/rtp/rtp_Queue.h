// The bounded packet queue rtp_Queue, the TCP framing rtp_TcpPreamble and the framing state rtp_Buffer.
#pragma once

#include <cstdint>
#include <deque>

#include "runtime/BufferPool.h"

// First-in first-out queue of packet Buffers with a byte total. The queue owns each Buffer it holds.
// Not locked: the session's senders_lock guards it.
class rtp_Queue {
 public:
  static constexpr uint32_t kDataBound = 10000;
  static constexpr uint32_t kCtrlBound = 200;

  explicit rtp_Queue(uint32_t bound) : bound_(bound) {}
  virtual ~rtp_Queue() { Clear(); }
  rtp_Queue(const rtp_Queue&) = delete;
  rtp_Queue& operator=(const rtp_Queue&) = delete;

  // More packets than the bound: callers test this before Push, so a queue holds at most bound + 1.
  virtual bool IsFull() const { return packets_.size() > bound_; }
  virtual int GetCount() const { return static_cast<int>(packets_.size()); }
  virtual int GetBytes() const { return bytes_; }
  // Takes the Buffer; always true.
  virtual bool Push(Buffer* packet);
  // The oldest Buffer with its ownership; null when empty.
  virtual Buffer* Pop();
  // Frees every queued Buffer.
  virtual void Clear();

 private:
  uint32_t bound_;
  std::deque<Buffer*> packets_;  // oldest first, owned
  int bytes_ = 0;
};

// The framing of every packet on a TCP data or control connection: a 2-byte big-endian length, then that
// many bytes of packet (after encryption). A frame is at most 8192 bytes.
struct rtp_TcpPreamble {
  static constexpr uint32_t kSize = 2;
  static constexpr uint32_t kMaxFrame = 8192;
  static constexpr uint32_t kMaxPacket = kMaxFrame - kSize;  // 8190
};

// The framing state of one direction of one TCP connection: one frame (preamble and packet) and how much
// of it has been written to or read from the socket. Used only on the session thread.
class rtp_Buffer {
 public:
  rtp_Buffer() = default;
  virtual ~rtp_Buffer() { Reset(); }
  rtp_Buffer(const rtp_Buffer&) = delete;
  rtp_Buffer& operator=(const rtp_Buffer&) = delete;

  // Frames length bytes of data for sending. False, leaving the buffer unchanged, when length does not fit
  // in 16 bits; false and reset when it exceeds 8190.
  virtual bool SetFrame(const uint8_t* data, uint32_t length);
  // Idle again: no frame, position 0, the owned packet (if any) freed.
  virtual void Reset();

  // Receiving: once the 2-byte preamble has been read into the frame, takes the packet length from it.
  // A packet that would not fit the frame is refused with a level-2 trace line naming socketName
  // ("data_socket" or "ctrl_socket") and leaves the buffer as it was.
  bool AcceptPreamble(const char* socketName);

  uint8_t* GetFrame() { return frame_; }
  const uint8_t* GetFrame() const { return frame_; }
  uint32_t GetFrameLength() const { return frameLength_; }
  uint32_t GetPreambleSize() const { return preambleSize_; }
  uint32_t GetPosition() const { return position_; }
  void SetPosition(uint32_t position) { position_ = position; }
  bool IsIdle() const { return frameLength_ == 0; }
  bool IsComplete() const { return frameLength_ != 0 && position_ == frameLength_; }

  // The packet being assembled on a receive side; the buffer owns it until TakePacket.
  void SetPacket(Buffer* packet);
  Buffer* GetPacket() const { return packet_; }
  Buffer* TakePacket();

 private:
  Buffer* packet_ = nullptr;                  // owned
  uint32_t preambleSize_ = rtp_TcpPreamble::kSize;
  uint32_t frameLength_ = 0;                  // [bytes] preamble included; 0 when idle
  uint32_t position_ = 0;                     // [bytes] of the frame transferred
  uint8_t frame_[rtp_TcpPreamble::kMaxFrame] = {};
};
