// Fuzz target: a TCP byte stream cut into preamble-framed packets, arriving in pieces of any size.
#include <algorithm>
#include <cstring>

#include "FuzzTarget.h"
#include "rtp/rtp_Queue.h"
#include "runtime/BufferPool.h"

namespace {
std::vector<std::string> Seeds() {
  using nq::fuzz::Bytes;
  return {Bytes({0x00, 0x04, 1, 2, 3, 4, 0x00, 0x01, 9}), Bytes({0x1F, 0xFE}), Bytes({0xFF, 0xFF, 0})};
}
}  // namespace

NQ_FUZZ_TARGET(tcp_framing, Seeds) {
  // The first byte chooses the piece size in which the stream arrives, as partial reads deliver it.
  if (size == 0) return;
  const size_t piece = 1 + data[0] % 16;
  ++data;
  --size;
  rtp_Buffer frame;
  size_t at = 0;
  while (at < size) {
    if (frame.IsIdle() || frame.GetPosition() < frame.GetPreambleSize()) {
      if (frame.IsIdle()) frame.SetPosition(0);
      const uint32_t need = frame.GetPreambleSize() - frame.GetPosition();
      const size_t n = std::min<size_t>({need, piece, size - at});
      std::memcpy(frame.GetFrame() + frame.GetPosition(), data + at, n);
      frame.SetPosition(frame.GetPosition() + static_cast<uint32_t>(n));
      at += n;
      if (frame.GetPosition() == frame.GetPreambleSize() && !frame.AcceptPreamble("data_socket")) return;
      if (frame.IsComplete()) frame.Reset();  // an empty packet
      continue;
    }
    const size_t n = std::min<size_t>({frame.GetFrameLength() - frame.GetPosition(), piece, size - at});
    std::memcpy(frame.GetFrame() + frame.GetPosition(), data + at, n);
    frame.SetPosition(frame.GetPosition() + static_cast<uint32_t>(n));
    at += n;
    if (frame.IsComplete()) frame.Reset();
  }
}
