// ffmpegFileParser: opens a local media file through FFmpeg, chooses one stream of a media type, opens its
// decoder and walks that stream's packets one ahead of its user, with timing, seeking and the file's span.
#pragma once

#include <cstdint>
#include <string>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

// Packet times in milliseconds are taken as epoch times (ms since 1970 on the GetTimeMs clock): a playback
// offset maps a sample's time T to the wall time T + offset.
// Only local files are opened: FFmpeg gets the "file" protocol alone, so a name can neither open a
// connection nor reach another file through a pseudo-protocol.
// No lock: one owner, called by one thread at a time.
class ffmpegFileParser {
 public:
  // FFmpeg's media types as asked for here (AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO).
  static constexpr int32_t kMediaVideo = 0;
  static constexpr int32_t kMediaAudio = 1;
  // Packets of any stream one ReadNextSample examines before it gives up.
  static constexpr int32_t kMaxPacketsPerRead = 200;
  // [ms] the largest distance between a seek target and where the seek lands that still counts as found.
  static constexpr int64_t kMaxSeekErrorMs = 10000;

  ffmpegFileParser(std::string fileName, int32_t mediaType);
  ffmpegFileParser(const ffmpegFileParser&) = delete;
  ffmpegFileParser& operator=(const ffmpegFileParser&) = delete;
  virtual ~ffmpegFileParser();

  // Reopens the file from scratch at the first packet of the first stream of mediaType.
  virtual bool Reset(int32_t mediaType);
  virtual int32_t GetMediaType() { return mediaType; }
  virtual bool IsInvalid() { return ffmpegErr < 0 || pCodec_ == nullptr; }
  virtual std::string GetErrorText() { return errorText; }
  // The current packet: the next packet of the chosen stream not yet handed to a decoder.
  virtual AVPacket* GetPacket() { return packet_; }
  virtual bool GetBitRate(int32_t* bitsPerSecond);
  // Positions the file at the sample due at now [wall-clock ms]: the one whose time is now - offset.
  virtual bool SetPlaybackOffset(int64_t offset, int64_t now);
  // Reopens the file and seeks to the packet at epochMs; *sampleEpochMs receives where it landed.
  virtual bool SeekToTimestamp(int64_t epochMs, int64_t* sampleEpochMs);
  virtual bool GetFrameInterval(int32_t* ms);
  // Start and end [ms] of the file; answers the duration [ms].
  virtual int64_t GetDuration(int64_t* startMs, int64_t* endMs);
  virtual bool GetNextSamplePlayTime(int64_t* epochMs);
  virtual bool GetVideoSize(int32_t* width, int32_t* height);
  virtual int32_t GetCodecID();
  virtual std::string GetCodecName();
  // Advances to the next packet of the chosen stream; false at the end of the file or on a failure.
  virtual bool ReadNextSample();
  virtual bool Open();
  virtual bool InitializeCodec(int32_t mediaType);

  bool FindFirstVideoStream(int32_t* index);
  // ts x num x 1000 / den in signed 64 bits, truncated toward zero; 0 for a zero denominator.
  static int64_t TimestampToMs(int64_t ts, int32_t num, int32_t den);
  // The name of a codec id ("H.264", "VORBIS", ...); "" for ids without one.
  static std::string CodecName(int32_t codecId);

 protected:
  // Keeps the text of an FFmpeg error code in errorText.
  void SetErrorText(int32_t code);
  void ClosePacket();
  void CloseCodec();
  void CloseFile();

  std::string fileName;
  int32_t ffmpegErr = 0;        // last FFmpeg result; -1 after the packet-scan limit; negative: failed
  std::string errorText;        // text of the last failure
  AVFormatContext* pFormatCtx_ = nullptr;  // owned; null while no file is open
  AVCodecContext* pCodecCtx_ = nullptr;    // owned: the chosen stream's decoder context
  const AVCodec* pCodec_ = nullptr;        // the chosen stream's decoder; null when none
  AVStream* pStream_ = nullptr;            // the chosen stream, owned by pFormatCtx_
  AVPacket* packet_ = nullptr;             // owned; the current packet (empty: no data)
  int32_t streamIndex = -1;                // the chosen stream; -1 while none
  int32_t mediaType;
};
