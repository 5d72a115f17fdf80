// WAV files: golden header bytes, round trips, hostile headers, 8-bit files, and cross-checks with sox.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/file/WavAudioFile.h"
#include "audio/AudioTestSupport.h"

using namespace nq::audio;

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the whole file as bytes.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  // The file is truncated on open, so each shorter rewrite in the truncation loop leaves no tail
  // from an earlier, longer file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

using audiotest::Samples;

// Appends exactly four characters, so tag must have at least four.
void Append(Bytes& bytes, const char* tag) { bytes.insert(bytes.end(), tag, tag + 4); }
// Little-endian, as WAV requires: Append16(0x1234) appends 0x34 then 0x12.
void Append16(Bytes& bytes, uint16_t v) { bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Append32(Bytes& bytes, uint32_t v) {
  bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// A file built field by field: fmt chunk of fmtSize bytes (extra bytes zero), optional chunks before data.
struct WavLayout {
  // The defaults describe an 8 kHz mono 16-bit PCM file. Mode 1 is the WAV PCM format tag, and
  // blockAlign 2 is one channel times two bytes.
  uint16_t mode = 1, channels = 1;
  uint32_t rate = 8000;
  uint16_t blockAlign = 2, bits = 16;
  uint32_t fmtSize = 16;
  Bytes before;  // whole chunks placed between fmt and data
  Bytes data;
  // 0xFFFFFFFF is the marker for "use data.size()", so a layout cannot declare that exact size.
  uint32_t dataSize = 0xFFFFFFFF;  // the data chunk's declared size; default: data.size()
};

Bytes Build(const WavLayout& s) {
  Bytes b;
  Append(b, "RIFF");
  Append32(b, 0);  // not checked by the reader
  Append(b, "WAVE");
  Append(b, "fmt ");
  Append32(b, s.fmtSize);
  Append16(b, s.mode);
  Append16(b, s.channels);
  Append32(b, s.rate);
  // Byte rate is rate × blockAlign, so the defaults give 8000 × 2 = 16000. With blockAlign 0 the
  // byte rate is 0 as well.
  Append32(b, s.rate * s.blockAlign);
  Append16(b, s.blockAlign);
  Append16(b, s.bits);
  // A fmtSize of 18 adds two zero bytes. The cap at 64 means a huge fmtSize such as 0xFFFFFFF0
  // adds only 48, so the file is shorter than the size it declares.
  for (uint32_t i = 16; i < s.fmtSize && i < 64; ++i) b.push_back(0);  // a larger size claims more than it has
  b.insert(b.end(), s.before.begin(), s.before.end());
  Append(b, "data");
  Append32(b, s.dataSize == 0xFFFFFFFF ? static_cast<uint32_t>(s.data.size()) : s.dataSize);
  b.insert(b.end(), s.data.begin(), s.data.end());
  return b;
}

using WavFileTest = audiotest::TempFileTest;

// The header as written at opening: 16 kHz mono 16-bit, lengths 36 and 0 (written by hand from the format).
const Bytes kOpeningHeader = {
    'R', 'I', 'F', 'F', 36, 0, 0, 0,     'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
    16,  0,   0,   0,   1,  0, 1, 0,     0x80, 0x3E, 0, 0,   0x00, 0x7D, 0, 0,
    2,   0,   16,  0,   'd', 'a', 't', 'a', 0,  0,   0,   0};

// Only a lowercase ".wav" suffix is accepted. A refused name must not leave a file behind.
TEST_F(WavFileTest, WriterOpensOnlyWavNames) {
  for (const char* name : {"a.WAV", "a.pcm", "a.wav.tmp"}) {
    const std::string path = Path(name);
    WavAudioFileWriter writer(path);
    EXPECT_TRUE(writer.IsInvalid()) << name;
    EXPECT_FALSE(Exists(path)) << name;
  }
  const std::string path = Path("opened.wav");
  WavAudioFileWriter writer(path);
  EXPECT_FALSE(writer.IsInvalid());
  EXPECT_EQ(writer.GetFileName(), path);
  // Flushes every C stdio output stream, so any header bytes held in a stdio buffer reach the file
  // while the writer is still open.
  std::fflush(nullptr);
  EXPECT_EQ(ReadFile(path), kOpeningHeader);
  // A path inside a directory that does not exist leaves the writer invalid.
  EXPECT_TRUE(WavAudioFileWriter(Path("dir/missing/x.wav")).IsInvalid());
}

TEST_F(WavFileTest, FinalHeaderAfterStereo48kWrites) {
  const std::string path = Path("stereo48.wav");
  const AudioFormat format(AUDIO_L16, 48000, 2);
  {
    WavAudioFileWriter writer(path);
    AudioQueue queue(format);
    const int16_t frames[] = {1, -1, 0x1234, -2};
    queue.PushFrames(2, frames);
    // Write does not consume the queue (checked on the next line), so the caller drops the frames
    // it has written.
    EXPECT_TRUE(writer.Write(queue));
    EXPECT_EQ(queue.FrameCount(), 2u);  // not consumed
    queue.ConsumeFrames(1);
    EXPECT_TRUE(writer.Write(queue));
    AudioQueue pcmu(AudioFormat(AUDIO_PCMU, 48000, 2));
    pcmu.PushSilence(4);
    // PCMU and 8-bit queues are refused; only L16 is written.
    EXPECT_FALSE(writer.Write(pcmu));
    AudioQueue l8(AudioFormat(AUDIO_L8, 48000, 2));
    l8.PushSilence(4);
    EXPECT_FALSE(writer.Write(l8));
  }
  // After the writer is destroyed, data length 12 is three 4-byte frames and the RIFF length 48 is
  // the opening 36 plus those 12.
  const Bytes expected = {
      'R', 'I', 'F', 'F', 48, 0, 0, 0,     'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16,  0,   0,   0,   1,  0, 2, 0,     0x80, 0xBB, 0, 0,   0x00, 0xEE, 0x02, 0,  // 48000, 192000
      4,   0,   16,  0,   'd', 'a', 't', 'a', 12, 0,   0,   0,
      1,   0,   0xFF, 0xFF, 0x34, 0x12, 0xFE, 0xFF,  // first write: two frames
      0x34, 0x12, 0xFE, 0xFF};                      // second write: the remaining frame
  EXPECT_EQ(ReadFile(path), expected);
}

TEST_F(WavFileTest, WriteThenReadRoundTrip) {
  const std::string path = Path("round.wav");
  const AudioFormat format(AUDIO_L16, 16000, 1);
  std::vector<int16_t> samples(500);
  // i × 131 − 32768 runs from −32768 upward across most of the 16-bit range.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 131 - 32768);
  {
    WavAudioFileWriter writer(path);
    AudioQueue queue(format);
    queue.PushFrames(500, samples.data());
    ASSERT_TRUE(writer.Write(queue));
  }
  WavAudioFileReader reader(path);
  ASSERT_FALSE(reader.IsInvalid());
  EXPECT_EQ(reader.FrameCount(), 500u);
  EXPECT_EQ(reader.Channels(), 1);
  EXPECT_EQ(reader.SampleRate(), 16000u);
  EXPECT_EQ(reader.GetFormat(), format);
  AudioQueue out(format);
  // Read returns bytes taken from the file: 300 mono 16-bit frames give 600.
  EXPECT_EQ(reader.Read(300, out), 600);
  // The last block is short: it is completed with silence.
  EXPECT_EQ(reader.Read(300, out), 400);
  // Only 200 frames remained for the second read, so it returned 400 bytes. The queue still grew
  // by 300 frames, 100 of them silence.
  ASSERT_EQ(out.FrameCount(), 600u);
  std::vector<int16_t> expected = samples;
  expected.resize(600, 0);
  EXPECT_EQ(Samples(out), expected);
  // At the end: 0 and nothing appended.
  EXPECT_EQ(reader.Read(10, out), 0);
  EXPECT_EQ(out.FrameCount(), 600u);
  // Reopen starts at the first frame again.
  reader.Reopen();
  AudioQueue again(format);
  EXPECT_EQ(reader.Read(2, again), 4);
  EXPECT_EQ(Samples(again), (std::vector<int16_t>{samples[0], samples[1]}));
}

TEST_F(WavFileTest, ReaderAcceptsLongFmtAndExtraChunks) {
  WavLayout layout;
  // A fmt chunk of 18 bytes forces the reader to skip the two bytes past the 16 it parses.
  layout.fmtSize = 18;
  Append(layout.before, "LIST");
  Append32(layout.before, 5);
  layout.before.insert(layout.before.end(), {'I', 'N', 'F', 'O', '!'});
  // Read as little-endian, these bytes decode to 1 and 32767.
  layout.data = {0x01, 0x00, 0xFF, 0x7F};
  const std::string path = Path("extra.wav");
  WriteFile(path, Build(layout));
  WavAudioFileReader reader(path);
  ASSERT_FALSE(reader.IsInvalid());
  EXPECT_EQ(reader.FrameCount(), 2u);
  AudioQueue out(reader.GetFormat());
  EXPECT_EQ(reader.Read(2, out), 4);
  EXPECT_EQ(Samples(out), (std::vector<int16_t>{1, 32767}));
}

TEST_F(WavFileTest, ReaderRejectsUnsupportedFiles) {
  struct Case {
    const char* what;
    WavLayout layout;
  } cases[] = {
      {"24-bit", [] { WavLayout s; s.bits = 24; s.blockAlign = 3; return s; }()},
      {"3 channels", [] { WavLayout s; s.channels = 3; return s; }()},
      {"0 channels", [] { WavLayout s; s.channels = 0; return s; }()},
      {"float", [] { WavLayout s; s.mode = 3; s.bits = 32; return s; }()},
      {"extensible", [] { WavLayout s; s.mode = 0xFFFE; s.fmtSize = 40; return s; }()},
      {"fmt too short", [] { WavLayout s; s.fmtSize = 14; return s; }()},
      {"fmt size past the end", [] { WavLayout s; s.fmtSize = 0xFFFFFFF0; return s; }()},
      {"chunk size past the end",
       [] { WavLayout s; Append(s.before, "junk"); Append32(s.before, 0xFFFFFFFF); s.before.push_back(0); return s; }()},
  };
  for (const Case& c : cases) {
    const std::string path = Path("bad.wav");
    Bytes bytes = Build(c.layout);
    // Cut to 60 bytes, so the declared fmt or chunk size runs past the end of the file.
    if (std::string(c.what) == "fmt size past the end" || std::string(c.what) == "chunk size past the end")
      bytes.resize(60);  // the file ends long before the declared size
    WriteFile(path, bytes);
    WavAudioFileReader reader(path);
    EXPECT_TRUE(reader.IsInvalid()) << c.what;
    AudioQueue out(AudioFormat(AUDIO_L16, 8000, 1));
    // The result is ignored. The call must only not crash on an invalid reader.
    reader.Read(1, out);  // must be harmless
  }
  // A good file under a name that does not end in ".wav" is refused.
  WavLayout good;
  good.data = {1, 0};
  const std::string other = Path("good.WAV");
  WriteFile(other, Build(good));
  // Refused because of the uppercase extension, not because of its content.
  EXPECT_TRUE(WavAudioFileReader(other).IsInvalid());
  EXPECT_TRUE(WavAudioFileReader(Path("absent.wav")).IsInvalid());
}

TEST_F(WavFileTest, EveryTruncatedHeaderFailsCleanly) {
  WavLayout layout;
  layout.fmtSize = 18;
  Append(layout.before, "LIST");
  Append32(layout.before, 2);
  layout.before.insert(layout.before.end(), {0, 0});
  layout.data = {1, 0, 2, 0};
  const Bytes whole = Build(layout);
  // Header bytes: RIFF 12 + fmt 8+18 + LIST 8+2 + data chunk header 8 = 56, so every prefix from 0
  // to 55 bytes is tried.
  const size_t headerEnd = whole.size() - layout.data.size();
  const std::string path = Path("cut.wav");
  for (size_t length = 0; length < headerEnd; ++length) {
    WriteFile(path, Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
    EXPECT_TRUE(WavAudioFileReader(path).IsInvalid()) << length;
  }
  // Corrupting any single byte of the header either still parses or fails cleanly.
  for (size_t at = 0; at < headerEnd; ++at)
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}}) {
      Bytes bytes = whole;
      bytes[at] = value;
      WriteFile(path, bytes);
      WavAudioFileReader reader(path);
      AudioQueue out(AudioFormat(AUDIO_L16, 8000, 2));
      // Nothing is asserted: whether the file parses or not, opening and reading it must not
      // crash.
      if (!reader.IsInvalid()) reader.Read(4, out);
    }
}

TEST_F(WavFileTest, FrameCountUsesStoredBlockAlign) {
  WavLayout layout;
  layout.blockAlign = 0;
  layout.data = {1, 0, 2, 0};
  const std::string path = Path("align0.wav");
  WriteFile(path, Build(layout));
  WavAudioFileReader zero(path);
  ASSERT_FALSE(zero.IsInvalid());
  // A stored block align of 0 gives a frame count of 0 rather than a division by zero.
  EXPECT_EQ(zero.FrameCount(), 0u);

  // A block align that disagrees is kept for FrameCount, while Read moves frames of the queue's size.
  layout.blockAlign = 4;
  WriteFile(path, Build(layout));
  WavAudioFileReader odd(path);
  // Four data bytes divided by the stored 4 give 1 frame.
  EXPECT_EQ(odd.FrameCount(), 1u);
  AudioQueue out(odd.GetFormat());
  // Read still moves two 2-byte mono frames: 4 bytes, decoding to 1 and 2.
  EXPECT_EQ(odd.Read(2, out), 4);
  EXPECT_EQ(Samples(out), (std::vector<int16_t>{1, 2}));
}

TEST_F(WavFileTest, EightBitSamplesAndSilentPadding) {
  WavLayout layout;
  layout.bits = 8;
  layout.blockAlign = 1;
  layout.data = {0, 128, 255};
  const std::string path = Path("eight.wav");
  WriteFile(path, Build(layout));
  WavAudioFileReader reader(path);
  ASSERT_FALSE(reader.IsInvalid());
  EXPECT_EQ(reader.FrameCount(), 3u);
  // 8-bit files are reported as 16-bit, so the queue format is L16.
  EXPECT_EQ(reader.GetFormat(), AudioFormat(AUDIO_L16, 8000, 1));
  AudioQueue out(reader.GetFormat());
  // Two 1-byte frames give a return value of 2.
  EXPECT_EQ(reader.Read(2, out), 2);
  // The short final read is padded with 8-bit silence (128), which reads as 0, not full scale.
  EXPECT_EQ(reader.Read(2, out), 1);
  // Conversion traced through these values: 0 → −32768, 128 → 0, 255 → 32512, which is (v − 128) ×
  // 256. The last 0 is the padded frame.
  EXPECT_EQ(Samples(out), (std::vector<int16_t>{-32768, 0, 32512, 0}));
  EXPECT_EQ(reader.Read(2, out), 0);
  EXPECT_EQ(out.FrameCount(), 4u);
}

TEST_F(WavFileTest, ReadRefusesWithoutFileOrIntoAnotherWidth) {
  WavLayout layout;
  layout.data = {1, 0};
  const std::string path = Path("refuse.wav");
  WriteFile(path, Build(layout));
  WavAudioFileReader reader(path);
  AudioQueue pcmu(AudioFormat(AUDIO_PCMU, 8000, 1));
  // A queue of a different sample width is refused with −1, and nothing is appended to it.
  EXPECT_EQ(reader.Read(1, pcmu), -1);
  EXPECT_TRUE(pcmu.IsEmpty());
  // The file becomes unreadable: Reopen leaves the reader without a file.
  WriteFile(path, Bytes{'R', 'I', 'F', 'X'});
  reader.Reopen();
  EXPECT_FALSE(reader.IsInvalid());  // the open flag keeps its earlier answer
  AudioQueue out(AudioFormat(AUDIO_L16, 8000, 1));
  // With no file open after the failed Reopen, Read returns −1.
  EXPECT_EQ(reader.Read(1, out), -1);
}

TEST_F(WavFileTest, ShortWriteStopsTheWriter) {
  // Files limited to 4 KiB: the header fits, a large block does not.
  audiotest::ScopedFileSizeLimit limit(4096);
  // The test is skipped where the limit cannot be set.
  if (!limit.Active()) GTEST_SKIP() << "cannot limit the file size";
  WavAudioFileWriter writer(Path("full.wav"));
  ASSERT_FALSE(writer.IsInvalid());
  AudioQueue big(AudioFormat(AUDIO_L16, 16000, 1));
  // 65536 frames of 16-bit mono is 131072 bytes, far beyond the 4096-byte limit.
  big.PushSilence(1 << 16);
  EXPECT_FALSE(writer.Write(big));
  AudioQueue small(AudioFormat(AUDIO_L16, 16000, 1));
  small.PushSilence(1);
  // Even a one-frame write fails, so after a short write the writer keeps refusing.
  EXPECT_FALSE(writer.Write(small));
}

TEST_F(WavFileTest, DumpText) {
  WavLayout layout;
  layout.channels = 2;
  layout.blockAlign = 4;
  layout.data = {1, 0, 0xFF, 0xFF, 2, 0, 3, 0};
  const std::string path = Path("dump.wav"), text = Path("dump.txt");
  WriteFile(path, Build(layout));
  WavAudioFileReader reader(path);
  // The fields traced: ulLen1 0 is the RIFF size Build leaves at zero, ulBps 32000 is 8000 × 4,
  // and ulLen3 8 counts the data bytes. After the fields comes one line per frame, with its
  // channels separated by a comma.
  ASSERT_TRUE(reader.DumpText(text, true));
  const Bytes got = ReadFile(text);
  EXPECT_EQ(std::string(got.begin(), got.end()),
            "ulLen1 = 0\nulLen2 = 16\nuMode = 1\nuNumber = 2\nulFs = 8000\nulBps = 32000\nuBytes = 4\n"
            "uBits = 16\nulLen3 = 8\n1,-1\n2,3\n");
  // An unwritable path makes DumpText return false.
  EXPECT_FALSE(reader.DumpText(Path("no/such/dir.txt"), false));
}

// Cross-checks with sox, an implementation we did not write:
//   sox --i -r/-c/-b/-s <file>   reads a file written here;
//   sox -t raw -r 8000 -e signed -b 16 -c 2 -L in.raw out.wav   writes a file read here.
TEST_F(WavFileTest, AgreesWithSox) {
  // The test is skipped where sox is not installed.
  if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox not installed";
  const std::string path = Path("forsox.wav");
  {
    WavAudioFileWriter writer(path);
    AudioQueue queue(AudioFormat(AUDIO_L16, 32000, 2));
    queue.PushSilence(321);
    ASSERT_TRUE(writer.Write(queue));
  }
  // Runs sox --i with one option and returns all of its standard output. If popen fails, the
  // result is an empty string.
  auto soxInfo = [&](const char* option) {
    const std::string command = std::string("sox --i ") + option + " " + path;
    std::string result;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[128];
      while (fgets(buffer, sizeof buffer, pipe)) result += buffer;
      pclose(pipe);
    }
    return result;
  };
  EXPECT_EQ(soxInfo("-r"), "32000\n");
  EXPECT_EQ(soxInfo("-c"), "2\n");
  EXPECT_EQ(soxInfo("-b"), "16\n");
  // 321 is the number of frames written, with two channels each.
  EXPECT_EQ(soxInfo("-s"), "321\n");

  const std::string raw = Path("in.raw"), fromSox = Path("fromsox.wav");
  Bytes samples;
  // The values run from −30000 to 29700, all within int16. Interleaved as two channels, the 200
  // samples make 100 frames.
  for (int i = 0; i < 200; ++i) Append16(samples, static_cast<uint16_t>(i * 300 - 30000));
  WriteFile(raw, samples);
  const std::string command = "sox -t raw -r 8000 -e signed -b 16 -c 2 -L " + raw + " " + fromSox;
  ASSERT_EQ(std::system(command.c_str()), 0);
  WavAudioFileReader reader(fromSox);
  ASSERT_FALSE(reader.IsInvalid());
  EXPECT_EQ(reader.FrameCount(), 100u);
  AudioQueue out(reader.GetFormat());
  // 100 stereo 16-bit frames are 400 bytes.
  EXPECT_EQ(reader.Read(100, out), 400);
  const auto got = Samples(out);
  // ASSERT stops at the first mismatch and reports its index.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], static_cast<int16_t>(i * 300 - 30000)) << i;
}

}  // namespace
