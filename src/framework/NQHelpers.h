// The framework's file and text functions: whole-file reads, quote doubling and marker substitution.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "protocol/MediaType.h"

namespace nq {

// Files the framework reads into memory in one piece are bounded by this size.
constexpr size_t kMaxWholeFileBytes = 16u * 1024u * 1024u;

// Reads the file at path into out: text mode (CR LF -> LF) for a "text" media type, bytes otherwise.
// False, out unchanged, when the file cannot be opened, cannot be read or is larger than maxBytes.
bool ReadWholeFile(const std::string& path, std::string& out, protocol::MediaType mediaType,
                   size_t maxBytes = kMaxWholeFileBytes);
// Every "'" becomes "''". in and out may be the same object.
void DoubleSingleQuotes(const std::string& in, std::string& out);
// Replaces each marker followed by a number N (1..values.size()) by values[N - 1] with its single
// quotes doubled; other markers stay. in and out may be the same object.
void SubstituteMarkers(const std::string& in, std::string& out, const std::string& marker,
                       const std::vector<std::string>& values);

}  // namespace nq
