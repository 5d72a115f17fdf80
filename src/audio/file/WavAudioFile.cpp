// WAV files: header writing and parsing, sample reading and writing.
#include "audio/file/WavAudioFile.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <string>

#include "audio/util/AudioUtilities.h"
#include "platform/Files.h"
#include "runtime/Trace.h"

using nq::audio::AudioFormat;
using nq::audio::AUDIO_L16;

namespace {

// Little-endian, as WAV stores numbers, on any host: 0x1234 becomes the bytes 34 12.
void Put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// Little-endian on any host, lowest byte first.
void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// WAV samples are little-endian; on little-endian hosts this compiles to nothing.
void SwapIfBigEndian(int16_t* samples, size_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < count; ++i) {
      const uint16_t v = static_cast<uint16_t>(samples[i]);
      samples[i] = static_cast<int16_t>(static_cast<uint16_t>((v >> 8) | (v << 8)));
    }
  } else {
    (void)samples;
    (void)count;
  }
}

// Mono, 16 kHz, 16-bit PCM with an empty data chunk. ulLen1 36 is the 44-byte header minus the 8
// bytes of the RIFF tag and its length, and ulBps is 16000 × 2 bytes. Write replaces the format
// fields with each block's format.
wavFileHdr_t DefaultHeader() {
  wavFileHdr_t header{};
  std::memcpy(header.acRiff, "RIFF", 4);
  header.ulLen1 = 36;
  std::memcpy(header.acWave, "WAVE", 4);
  std::memcpy(header.acFmt, "fmt ", 4);
  header.ulLen2 = 16;
  header.uMode = 1;
  header.uNumber = 1;
  header.ulFs = 16000;
  header.ulBps = 32000;
  header.uBytes = 2;
  header.uBits = 16;
  std::memcpy(header.acData, "data", 4);
  header.ulLen3 = 0;
  return header;
}

// Field readers of the header parser: each traces "Unable to read header." and the field on a short read.
bool ReadTag(std::FILE* file, char (&tag)[4], const char* field) {
  if (std::fread(tag, 1, 4, file) != 4) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to read header." << field);
    return false;
  }
  return true;
}

// Assembles the bytes least significant first, independent of host order: 80 BB 00 00 gives 48000.
template <typename T>
bool ReadNumber(std::FILE* file, T& value, const char* field) {
  uint8_t bytes[sizeof(T)];
  if (std::fread(bytes, 1, sizeof(T), file) != sizeof(T)) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to read header." << field);
    return false;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  value = static_cast<T>(v);
  return true;
}

// Reads past count bytes, in blocks; false when the file ends first.
bool SkipBytes(std::FILE* file, uint32_t count) {
  char block[4096];
  while (count > 0) {
    const size_t n = std::min<size_t>(count, sizeof block);
    if (std::fread(block, 1, n, file) != n) return false;
    count -= static_cast<uint32_t>(n);
  }
  return true;
}

// Appends value in decimal (as printf's %d writes it) and then end.
void AppendNumber(std::string& text, int value, char end) {
  // An int needs at most 11 characters, so 16 always suffices for to_chars.
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, result.ptr);
  text.push_back(end);
}

// The tags carry no terminator, so exactly four characters are copied for the traces.
std::string TagText(const char (&tag)[4]) { return std::string(tag, 4); }

}  // namespace

// Writes each field at its fixed offset in the 44-byte header, little-endian, so the struct's
// padding and the host's byte order never reach the file.
void SerializeWavHeader(const wavFileHdr_t& header, uint8_t (&bytes)[kWavHeaderSize]) {
  std::memcpy(bytes + 0, header.acRiff, 4);
  Put32(bytes + 4, header.ulLen1);
  std::memcpy(bytes + 8, header.acWave, 4);
  std::memcpy(bytes + 12, header.acFmt, 4);
  Put32(bytes + 16, header.ulLen2);
  Put16(bytes + 20, header.uMode);
  Put16(bytes + 22, header.uNumber);
  Put32(bytes + 24, header.ulFs);
  Put32(bytes + 28, header.ulBps);
  Put16(bytes + 32, header.uBytes);
  Put16(bytes + 34, header.uBits);
  std::memcpy(bytes + 36, header.acData, 4);
  Put32(bytes + 40, header.ulLen3);
}

// No file is created unless IsWavFile accepts the name. The default header reserves the header's
// space and is rewritten with the real lengths on destruction; open_ is set only after it is
// written.
WavAudioFileWriter::WavAudioFileWriter(std::string fileName)
    : AudioFileWriter(std::move(fileName)), header_(DefaultHeader()) {
  if (!IsWavFile(fileName_)) return;
  file_ = nq::platform::OpenRegularFile(fileName_, "wb");
  if (file_ == nullptr) return;
  if (!WriteHeader()) return;
  TRACE_LOG(TRACE_DEBUG2, "Opened writer for " << fileName_);
  open_ = true;
}

WavAudioFileWriter::~WavAudioFileWriter() {
  if (file_ == nullptr) return;
  // The file is complete only here: the header is written again over the placeholder, with the
  // final lengths and format.
  if (std::fseek(file_, 0, SEEK_SET) == 0) WriteHeader();
  std::fclose(file_);
}

bool WavAudioFileWriter::WriteHeader() {
  uint8_t bytes[kWavHeaderSize];
  SerializeWavHeader(header_, bytes);
  return std::fwrite(bytes, 1, kWavHeaderSize, file_) == kWavHeaderSize;
}

// Reopening with "wb" truncates the file. The lengths start again from an empty data chunk, while
// the format fields keep the values of the last write.
void WavAudioFileWriter::Reset() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nq::platform::OpenRegularFile(fileName_, "wb");
  if (file_ == nullptr) return;
  header_.ulLen1 = 36;
  header_.ulLen3 = 0;
  failed_ = false;
  WriteHeader();
}

bool WavAudioFileWriter::Write(const AudioQueue& queue) {
  const AudioFormat format = queue.Format();
  if (file_ == nullptr || format.Encoding() != AUDIO_L16) return false;
  if (failed_) {
    TRACE_LOG(TRACE_DEBUG2, "Not writing to " << fileName_ << " after a failed write");
    return false;
  }
  const uint32_t bytes = queue.Size();
  // The RIFF length is a 32-bit field: with ulLen1 at 4294967000, a 1920-byte block would overflow
  // it, so the block is refused and the file stays valid.
  if (static_cast<uint64_t>(header_.ulLen1) + bytes > std::numeric_limits<uint32_t>::max()) {
    TRACE_LOG(TRACE_WARNING, "WAV file full, name = " << fileName_);
    return false;
  }
  header_.uNumber = static_cast<uint16_t>(format.Channels());
  header_.ulFs = format.SampleRate();
  header_.uBytes = static_cast<uint16_t>(format.Channels() * 2);
  // For example, 16 bits × 2 channels × 48000 Hz / 8 gives 192000 bytes per second. The last
  // block's format is the one the header keeps.
  header_.ulBps = static_cast<uint32_t>(static_cast<uint64_t>(header_.uBits) * format.Channels() * format.SampleRate() / 8);
  size_t written = 0;
  if constexpr (std::endian::native == std::endian::little) {
    written = bytes == 0 ? 0 : std::fwrite(queue.Data(), 1, bytes, file_);
  } else {
    // The queue is const, so the samples are swapped in a copy.
    std::vector<int16_t> samples(bytes / 2);
    std::memcpy(samples.data(), queue.Data(), samples.size() * 2);
    SwapIfBigEndian(samples.data(), samples.size());
    written = std::fwrite(samples.data(), 1, bytes, file_);
  }
  if (written < bytes) {
    // Part of the block may be on disk beyond the data length; stop here so the header stays true.
    failed_ = true;
    TRACE_LOG(TRACE_ERROR, "Short write to " << fileName_ << ": " << static_cast<uint32_t>(written) << " of "
                                             << bytes);
    return false;
  }
  // The lengths grow only after a complete write, which keeps them matching the bytes on disk.
  header_.ulLen1 += bytes;
  header_.ulLen3 += bytes;
  return true;
}

WavAudioFileReader::WavAudioFileReader(std::string fileName) : AudioFileReader(std::move(fileName)), header_{} {
  file_ = nq::platform::OpenRegularFile(fileName_, "rb");
  if (file_ == nullptr) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to open " << fileName_);
    return;
  }
  // The file stays open when the header is rejected; only open_ reports the failure.
  if (IsWavFile(fileName_) && ParseHeader()) {
    TRACE_LOG(TRACE_DEBUG2, "Opened reader for " << fileName_);
    open_ = true;
  } else {
    TRACE_LOG(TRACE_DEBUG2, "Unable to read header for " << fileName_);
  }
}

WavAudioFileReader::~WavAudioFileReader() { Close(); }

void WavAudioFileReader::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

// Accepts PCM (uMode 1) with 1 or 2 channels and 8 or 16 bits, and skips any fmt bytes beyond the
// first 16. On success the file is positioned at the first data byte and ulLen3 holds the data
// size. ulFs and uBytes are taken as they are.
bool WavAudioFileReader::ParseHeader() {
  header_ = wavFileHdr_t{};
  wavFileHdr_t& h = header_;
  if (!ReadTag(file_, h.acRiff, "acRiff")) return false;
  if (std::memcmp(h.acRiff, "RIFF", 4) != 0) {
    TRACE_LOG(TRACE_DEBUG2, "header.acRiff = " << TagText(h.acRiff));
    return false;
  }
  if (!ReadNumber(file_, h.ulLen1, "ulLen1")) return false;
  if (!ReadTag(file_, h.acWave, "acWave")) return false;
  if (std::memcmp(h.acWave, "WAVE", 4) != 0) {
    TRACE_LOG(TRACE_DEBUG2, "header.acWave = " << TagText(h.acWave));
    return false;
  }
  if (!ReadTag(file_, h.acFmt, "acFmt")) return false;
  if (std::memcmp(h.acFmt, "fmt ", 4) != 0) {
    TRACE_LOG(TRACE_DEBUG2, "header.acFmt = " << TagText(h.acFmt));
    return false;
  }
  if (!ReadNumber(file_, h.ulLen2, "ulLen2")) return false;
  if (h.ulLen2 < 16) {
    TRACE_LOG(TRACE_DEBUG2, "header.ulLen2 = " << h.ulLen2);
    return false;
  }
  if (!ReadNumber(file_, h.uMode, "uMode")) return false;
  if (h.uMode != 1) {
    TRACE_LOG(TRACE_DEBUG2, "header.uMode = " << h.uMode);
    return false;
  }
  if (!ReadNumber(file_, h.uNumber, "uNumber")) return false;
  if (h.uNumber != 1 && h.uNumber != 2) {
    TRACE_LOG(TRACE_DEBUG2, "header.uNumber = " << h.uNumber);
    return false;
  }
  if (!ReadNumber(file_, h.ulFs, "ulFs") || !ReadNumber(file_, h.ulBps, "ulBps") ||
      !ReadNumber(file_, h.uBytes, "uBytes") || !ReadNumber(file_, h.uBits, "uBits"))
    return false;
  if (h.uBits != 8 && h.uBits != 16) {
    TRACE_LOG(TRACE_DEBUG2, "header.uBits = " << h.uBits);
    return false;
  }
  if (!SkipBytes(file_, h.ulLen2 - 16)) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to read extra bytes in the chunk");
    return false;
  }
  // Chunks other than "data" are skipped, exactly their declared size each. The file's own length bounds
  // the work: a chunk that claims more bytes than remain ends in a failed read.
  for (;;) {
    if (!ReadTag(file_, h.acData, "acData") || !ReadNumber(file_, h.ulLen3, "ulLen3")) return false;
    if (std::memcmp(h.acData, "data", 4) == 0) return true;
    if (!SkipBytes(file_, h.ulLen3)) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to read non-data subchunk");
      return false;
    }
  }
}

// If the header no longer parses, the file is closed so Read answers -1.
void WavAudioFileReader::Reopen() {
  Close();
  file_ = nq::platform::OpenRegularFile(fileName_, "rb");
  if (file_ == nullptr) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to open " << fileName_);
    return;
  }
  if (!ParseHeader()) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to read header for " << fileName_);
    Close();
  }
}

// Divides by the header's block size, not by channels and bits: 192000 data bytes with uBytes 4
// give 48000 frames. A zero block size gives 0.
uint32_t WavAudioFileReader::FrameCount() const { return header_.uBytes == 0 ? 0 : header_.ulLen3 / header_.uBytes; }

// Always L16, since Read widens 8-bit samples to 16 bits.
AudioFormat WavAudioFileReader::GetFormat() const { return AudioFormat(AUDIO_L16, header_.ulFs, header_.uNumber); }

// Answers the bytes read from the file, capped at INT_MAX, not frames: 0 at the end of the file
// and -1 on an error. Any nonzero read still pushes all the requested frames, padded with silence.
int WavAudioFileReader::Read(int frames, AudioQueue& out) {
  if (file_ == nullptr) return -1;
  if (header_.uBits != 8 && header_.uBits != 16) return -1;
  const AudioFormat format = out.Format();
  if (format.BitsPerSample() != 16) {
    TRACE_LOG(TRACE_ERROR, "WavAudioFileReader::Read: not a 16-bit queue: " << format);
    return -1;
  }
  if (frames <= 0) return 0;
  const uint64_t samples = static_cast<uint64_t>(frames) * format.Channels();
  if (header_.uBits == 16) {
    // A short read leaves the rest zero: silence.
    fileBytes_.assign(static_cast<size_t>(samples * 2), 0);
    const size_t got = std::fread(fileBytes_.data(), 1, fileBytes_.size(), file_);
    if (got == 0) return 0;
    SwapIfBigEndian(reinterpret_cast<int16_t*>(fileBytes_.data()), static_cast<size_t>(samples));
    out.PushFrames(static_cast<uint32_t>(frames), fileBytes_.data());
    return static_cast<int>(std::min<size_t>(got, INT_MAX));
  }
  // 8-bit samples are offset binary: a short read is completed with 128, their silence.
  fileBytes_.assign(static_cast<size_t>(samples), 0x80);
  const size_t got = std::fread(fileBytes_.data(), 1, fileBytes_.size(), file_);
  if (got == 0) return 0;
  samples_.resize(static_cast<size_t>(samples));
  // Centres and widens each sample: 0 gives -32768, 128 gives 0 and 255 gives 32512.
  for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = static_cast<int16_t>((fileBytes_[i] - 128) * 256);
  out.PushFrames(static_cast<uint32_t>(frames), samples_.data());
  return static_cast<int>(std::min<size_t>(got, INT_MAX));
}

bool WavAudioFileReader::DumpText(const std::string& fileName, bool withHeader) {
  std::FILE* text = std::fopen(fileName.c_str(), "w");
  if (text == nullptr) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to open " << fileName);
    return false;
  }
  if (withHeader) {
    const wavFileHdr_t& h = header_;
    std::fprintf(text, "ulLen1 = %d\nulLen2 = %d\nuMode = %d\nuNumber = %d\nulFs = %d\nulBps = %d\nuBytes = %d\n"
                 "uBits = %d\nulLen3 = %d\n",
                 static_cast<int>(h.ulLen1), static_cast<int>(h.ulLen2), h.uMode, h.uNumber, static_cast<int>(h.ulFs),
                 static_cast<int>(h.ulBps), h.uBytes, h.uBits, static_cast<int>(h.ulLen3));
  }
  // In blocks, so a header that claims more frames than the file holds costs no more than the file. Each
  // block's lines are formatted into one text and written at once.
  AudioQueue queue(GetFormat());
  const bool stereo = Channels() == 2;
  uint32_t left = FrameCount();
  std::string lines;
  while (left > 0) {
    const uint32_t block = std::min<uint32_t>(left, 4096);
    queue.Clear();
    // A short read still prints the whole block, the missing frames as zeros. The result is true
    // even when reading stops early.
    if (Read(static_cast<int>(block), queue) <= 0) break;
    const int16_t* s = reinterpret_cast<const int16_t*>(queue.Data());
    lines.clear();
    for (uint32_t i = 0; i < block; ++i) {
      if (stereo) {
        AppendNumber(lines, s[2 * i], ',');
        AppendNumber(lines, s[2 * i + 1], '\n');
      } else {
        AppendNumber(lines, s[i], '\n');
      }
    }
    std::fwrite(lines.data(), 1, lines.size(), text);
    left -= block;
  }
  std::fclose(text);
  return true;
}
