// The exports' helpers that tests reach directly: copying texts into the host's buffers.
#pragma once

#include <cstdint>
#include <string>

namespace nq::host {

// Longest error text AudioConnect keeps from a failed start.
constexpr size_t kMaxErrorLength = 4444;

// Copies text into the host's buffer of length bytes, always terminated, the rest zero-filled. True when
// the whole text fitted (its length is below length); a longer text is cut. False, touching nothing, for a
// null buffer or a zero length.
bool CopyToHost(const std::string& text, char* buffer, uint32_t length);

}  // namespace nq::host
