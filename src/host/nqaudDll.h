// The exports' helpers that tests reach directly: copying texts into the host's buffers.
#pragma once

#include <cstdint>
#include <string>

class nqaudDllEventLoop;

namespace nq::host {

// Longest error text AudioConnect keeps from a failed start.
constexpr size_t kMaxErrorLength = 4444;

// Copies text into the host's buffer of length bytes, always terminated, the rest zero-filled. True when
// the whole text fitted (its length is below length); a longer text is cut. False, touching nothing, for a
// null buffer or a zero length.
bool CopyToHost(const std::string& text, char* buffer, uint32_t length);

// Makes the event loop AudioConnect starts (allocated through the tracked allocator). Tests substitute a
// loop whose protocol object is a fake; null restores the engine's.
using EventLoopFactory = nqaudDllEventLoop* (*)();
void SetEventLoopFactory(EventLoopFactory factory);

}  // namespace nq::host
