// WAV files: the abstract AudioFileWriter/AudioFileReader and their 16-bit PCM WAV implementations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"

// The 44-byte RIFF/WAVE header as written; every number little-endian on disk. In a file read with a
// longer "fmt " chunk or extra chunks, acData and ulLen3 are those of the "data" chunk.
struct wavFileHdr_t {
  char acRiff[4];    // "RIFF"
  uint32_t ulLen1;   // 36 + data bytes
  char acWave[4];    // "WAVE"
  char acFmt[4];     // "fmt "
  uint32_t ulLen2;   // fmt chunk size, 16 as written
  uint16_t uMode;    // 1: PCM
  uint16_t uNumber;  // channels
  uint32_t ulFs;     // [Hz]
  uint32_t ulBps;    // [bytes/s]
  uint16_t uBytes;   // [bytes] per frame
  uint16_t uBits;    // per sample
  char acData[4];    // "data"
  uint32_t ulLen3;   // data bytes
};

constexpr uint32_t kWavHeaderSize = 44;

// The header's 44 bytes, field by field, little-endian.
void SerializeWavHeader(const wavFileHdr_t& header, uint8_t (&bytes)[kWavHeaderSize]);

class AudioFileWriter {
 public:
  explicit AudioFileWriter(std::string fileName) : fileName_(std::move(fileName)) {}
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;
  virtual ~AudioFileWriter() = default;

  // True until the file was opened and its header written.
  virtual bool IsInvalid() const { return !open_; }
  virtual std::string GetFileName() const { return fileName_; }
  virtual void Reset() = 0;

 protected:
  std::string fileName_;
  std::FILE* file_ = nullptr;  // owned by the implementation, which closes it
  bool open_ = false;
};

class AudioFileReader {
 public:
  explicit AudioFileReader(std::string fileName) : fileName_(std::move(fileName)) {}
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;
  virtual ~AudioFileReader() = default;

  virtual bool IsInvalid() const { return !open_; }
  virtual std::string GetFileName() const { return fileName_; }
  virtual void Reopen() = 0;
  virtual bool DumpText(const std::string& fileName, bool withHeader) = 0;

 protected:
  std::string fileName_;
  std::FILE* file_ = nullptr;  // owned by the implementation, which closes it
  bool open_ = false;
};

// Writes 16-bit PCM. The header on disk keeps lengths 36 and 0 until the writer is destroyed, which
// rewrites it with the accumulated lengths and the last queue's format: the file is complete only then.
class WavAudioFileWriter : public AudioFileWriter {
 public:
  // Only a name ending ".wav" is opened ("wb", created or truncated), and only as a regular file (a FIFO or
  // device under the name is refused, never waited on); any other makes the writer invalid and touches no
  // file.
  explicit WavAudioFileWriter(std::string fileName);
  ~WavAudioFileWriter() override;

  // Truncates the file and starts it again, empty; the format fields stay.
  void Reset() override;
  // Appends the queue's samples (the queue is not consumed). False for a queue that is not L16, when the
  // 32-bit lengths would overflow, and once a write came up short: the final header then describes
  // exactly the successful writes.
  virtual bool Write(const AudioQueue& queue);

 private:
  bool WriteHeader();

  wavFileHdr_t header_;
  bool failed_ = false;  // a write came up short; nothing more is appended
};

// Reads 8- and 16-bit PCM, mono or stereo, and delivers 16-bit samples. The file is outside input: any
// bytes give a parse failure or short reads, never an overrun. Only a regular file is opened: a FIFO or
// device under the name leaves the reader invalid at once.
class WavAudioFileReader : public AudioFileReader {
 public:
  explicit WavAudioFileReader(std::string fileName);
  ~WavAudioFileReader() override;

  // Back to the first sample. Without a file afterwards Read answers -1.
  void Reopen() override;
  // Writes the header fields (optionally) and then the samples as text, one frame per line.
  bool DumpText(const std::string& fileName, bool withHeader) override;
  virtual uint32_t FrameCount() const;
  virtual int Channels() const { return header_.uNumber; }
  virtual uint32_t SampleRate() const { return header_.ulFs; }
  // L16 at the file's rate and channels, also for 8-bit files.
  virtual nq::audio::AudioFormat GetFormat() const;
  // Appends frames frames of 16-bit samples to out when at least one byte could be read (a short read
  // is completed with silence); answers the bytes read (0 at the end), or -1 without a file, for a
  // sample size other than 8 or 16 bits, or when out is not 16-bit.
  virtual int Read(int frames, AudioQueue& out);

 private:
  bool ParseHeader();
  void Close();

  wavFileHdr_t header_;
  std::vector<uint8_t> fileBytes_;   // reused between reads, so steady reading does not allocate
  std::vector<int16_t> samples_;     // 8-bit samples widened, reused likewise
};
