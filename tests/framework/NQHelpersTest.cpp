// The framework's file and text functions: whole-file reads with their size bound, quote doubling and
// marker substitution.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "framework/NQHelpers.h"
#include "protocol/Vocabulary.h"

namespace {

namespace MediaTypes = nq::protocol::MediaTypes;

// A fresh directory per test, removed recursively with everything in it when the object dies;
// copies are forbidden so only one object ever removes it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing X characters in place, so the pattern must be a writable
    // array, not a literal.
    char pattern[] = "/tmp/nq_fw_XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = path_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReadWholeFile, ModesBoundsAndFailures) {
  nqtest::TraceCapture quiet(0);
  TempDir dir;
  // CRLF pairs and one lone CR, to show which line endings text mode changes.
  const std::string lines = dir.Write("lines.txt", "one\r\ntwo\r\nbare\rend\r\n");
  const std::string binary = dir.Write("bytes.bin", std::string("a\r\n\0b", 5));
  const std::string empty = dir.Write("empty", "");
  const std::string big = dir.Write("big", std::string(11, 'x'));
  struct Case {
    std::string path;
    nq::protocol::MediaType type;
    size_t maxBytes;
    bool ok;
    std::string out;  // "unchanged" stays when the read fails
  };
  // Text types, whatever their case, turn CRLF into LF but keep a lone CR; octet-stream keeps
  // every byte, NUL included; the bound is inclusive, so 11 bytes pass at 11 and fail at 10; a
  // directory fails.
  const std::vector<Case> cases = {
      {lines, MediaTypes::TextHtml, nq::kMaxWholeFileBytes, true, "one\ntwo\nbare\rend\n"},
      {lines, nq::protocol::MediaType("TEXT", "plain"), nq::kMaxWholeFileBytes, true, "one\ntwo\nbare\rend\n"},
      {lines, MediaTypes::ApplicationOctetStream, nq::kMaxWholeFileBytes, true, "one\r\ntwo\r\nbare\rend\r\n"},
      {binary, MediaTypes::ApplicationOctetStream, nq::kMaxWholeFileBytes, true, std::string("a\r\n\0b", 5)},
      {empty, MediaTypes::TextPlain, nq::kMaxWholeFileBytes, true, ""},
      {big, MediaTypes::TextPlain, 11, true, std::string(11, 'x')},
      {big, MediaTypes::TextPlain, 10, false, "unchanged"},  // larger than the bound: refused
      {dir.Path() + "/missing", MediaTypes::TextPlain, nq::kMaxWholeFileBytes, false, "unchanged"},
      {dir.Path(), MediaTypes::TextPlain, nq::kMaxWholeFileBytes, false, "unchanged"},
  };
  for (const Case& c : cases) {
    // Preset so a failed read can be seen to leave the output untouched.
    std::string out = "unchanged";
    EXPECT_EQ(nq::ReadWholeFile(c.path, out, c.type, c.maxBytes), c.ok) << c.path;
    EXPECT_EQ(out, c.out) << c.path;
  }
}

TEST(TextFunctions, DoubleSingleQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"}, {"o'k", "o''k"}, {"''", "''''"}, {"'", "''"}, {"", ""}};
  for (const auto& [in, expected] : cases) {
    std::string out = "junk";
    nq::DoubleSingleQuotes(in, out);
    EXPECT_EQ(out, expected);
    std::string same = in;
    // Input and output are the same string here, so the function must not read what it has already
    // written.
    nq::DoubleSingleQuotes(same, same);
    EXPECT_EQ(same, expected);
  }
}

TEST(TextFunctions, SubstituteMarkers) {
  struct Case {
    std::string in;
    std::string marker;
    std::vector<std::string> values;
    std::string out;
  };
  // Markers are numbered from 1: with two values %path3 stays, as do %path, %path0, %path10 and a
  // number too long to be an index; an inserted value is not scanned again.
  const std::vector<Case> cases = {
      {"x/%path1/%path2/%path3", "%path", {"a", "o'k"}, "x/a/o''k/%path3"},
      {"%path1%path2", "%path", {"a", "b"}, "ab"},
      {"x/%path/%path0/", "%path", {"a"}, "x/%path/%path0/"},
      {"%pa", "%path", {"a"}, "%pa"},      // shorter than the marker
      {"%path1", "%path", {}, "%path1"},   // no values
      {"%path1", "", {"a"}, "%path1"},     // no marker
      {"%path10", "%path", {"a"}, "%path10"},
      {"%path99999999999999999999999/", "%path", {"a"}, "%path99999999999999999999999/"},
      {"%path1%path1", "%path", {"%path1"}, "%path1%path1"},  // an inserted value is not scanned again
  };
  for (const Case& c : cases) {
    std::string out = "junk";
    nq::SubstituteMarkers(c.in, out, c.marker, c.values);
    EXPECT_EQ(out, c.out) << c.in;
    std::string same = c.in;
    // The same in-place call as above, input and output one string.
    nq::SubstituteMarkers(same, same, c.marker, c.values);
    EXPECT_EQ(same, c.out) << c.in;
  }
}

}  // namespace
