// ffmpegFileParser over FFmpeg 5.1: opening, stream choice, packet walking, timing, seeking and the file's span.
#include "audio/media/ffmpegFileParser.h"

#include <filesystem>
#include <limits>
#include <utility>

#include "runtime/Timer.h"
#include "audio/media/FfmpegLibrary.h"
#include "runtime/Trace.h"

namespace {

// The FFmpeg functions; reached only once the parser's constructor has loaded them.
const nq::audio::FfmpegLibrary& Ff() { return *nq::audio::FfmpegLibrary::Get(); }

// Trace level used by the play-time messages.
constexpr int kTraceTimes = 7;
constexpr size_t kErrorBufferBytes = 256;

// Products of file values may pass 64 bits: they are formed wider and clamped.
int64_t Clamp64(__int128 value) {
  // Saturates a wide product, e.g. a timestamp near 2^62 times 1000 passes int64 range but fits in
  // __int128, and comes out as the int64 maximum.
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

// packet_ stays null only when the libraries are missing; SetErrorText and Reset test it before
// reaching Ff().
ffmpegFileParser::ffmpegFileParser(std::string fileName, int32_t mediaType)
    : fileName(std::move(fileName)), mediaType(mediaType) {
  // Without the FFmpeg libraries the parser stays closed: no packet, no file, every read fails.
  if (nq::audio::FfmpegLibrary::Get() == nullptr) {
    ffmpegErr = AVERROR(ENOSYS);
    errorText = "The media libraries are not available";
    TRACE_LOG(TRACE_ERROR, "ffmpegFileParser constructor for file: " << this->fileName << ": " << errorText);
    return;
  }
  packet_ = Ff().av_packet_alloc();
  if (packet_ == nullptr) throw std::bad_alloc();
  TRACE_LOG(TRACE_DEBUG1, "ffmpegFileParser constructor for file: " << this->fileName);
  // Called from the constructor, this binds to ffmpegFileParser::Reset even for a derived class,
  // and so do its calls to Open and InitializeCodec, since virtual calls made during construction
  // go to the class being built.
  Reset(mediaType);
}

// Codec before file, since pStream_ and the context's stream data belong to pFormatCtx_; the
// packet is freed last.
ffmpegFileParser::~ffmpegFileParser() {
  TRACE_LOG(TRACE_DEBUG1, "ffmpegFileParser destructor for file: " << fileName);
  CloseCodec();
  CloseFile();
  if (packet_ != nullptr) Ff().av_packet_free(&packet_);
}

// The library's functions are reachable only when packet_ exists.
void ffmpegFileParser::SetErrorText(int32_t code) {
  if (packet_ == nullptr) return;  // no library: the text set by the constructor stays
  char errorBuffer[kErrorBufferBytes] = {};
  Ff().av_strerror(code, errorBuffer, sizeof errorBuffer);
  // Forces termination regardless of what av_strerror wrote.
  errorBuffer[kErrorBufferBytes - 1] = '\0';
  errorText = errorBuffer;
}

// Unref leaves the packet empty (data null) but allocated for the next read.
void ffmpegFileParser::ClosePacket() {
  if (packet_ != nullptr) Ff().av_packet_unref(packet_);
}

// Each close nulls its pointer through the pointer-to-pointer, so a repeated close is harmless.
void ffmpegFileParser::CloseCodec() {
  if (pCodecCtx_ != nullptr) Ff().avcodec_free_context(&pCodecCtx_);
}

void ffmpegFileParser::CloseFile() {
  if (pFormatCtx_ != nullptr) Ff().avformat_close_input(&pFormatCtx_);
}

// Everything is torn down first so Open starts with no context; the chain stops at the first
// failure, leaving later steps undone.
bool ffmpegFileParser::Reset(int32_t type) {
  if (packet_ == nullptr) return false;
  ClosePacket();
  CloseCodec();
  CloseFile();
  // InitializeCodec takes only a stream while streamIndex is negative, so it must be cleared
  // before the new pass.
  streamIndex = -1;
  pStream_ = nullptr;
  ffmpegErr = 0;
  return Open() && InitializeCodec(type) && ReadNextSample();
}

bool ffmpegFileParser::Open() {
  // Only local regular files: no URL (the protocol whitelist below), and no pipe or device that could block
  // the caller's thread. The file protocol's own "file:" prefix names the same path.
  const std::string path = fileName.rfind("file:", 0) == 0 ? fileName.substr(5) : fileName;
  std::error_code error;
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  if (!std::filesystem::is_regular_file(path, error)) {
    TRACE_LOG(TRACE_ERROR, "ffmpegFileParser constructor " << fileName << " is not a local regular file");
    return false;
  }
  AVDictionary* options = nullptr;
  Ff().av_dict_set(&options, "protocol_whitelist", "file", 0);
  ffmpegErr = Ff().avformat_open_input(&pFormatCtx_, fileName.c_str(), nullptr, &options);
  // avformat_open_input leaves unconsumed entries in the dictionary, so it is freed here on every
  // path.
  Ff().av_dict_free(&options);
  if (ffmpegErr < 0) {
    SetErrorText(ffmpegErr);
    TRACE_LOG(TRACE_ERROR, "ffmpegFileParser constructor avformat_open_input() failed with error(" << ffmpegErr << ") "
                               << errorText);
    return false;
  }
  // Probes packets to fill in the streams' codec parameters; on failure the file stays open, but
  // Reset stops before choosing a codec.
  ffmpegErr = Ff().avformat_find_stream_info(pFormatCtx_, nullptr);
  if (ffmpegErr < 0) {
    SetErrorText(ffmpegErr);
    TRACE_LOG(TRACE_ERROR, "ffmpegFileParser constructor av_find_stream_info() failed with error(" << ffmpegErr
                               << ") " << errorText);
  }
  return ffmpegErr >= 0;
}

bool ffmpegFileParser::InitializeCodec(int32_t type) {
  TRACE_LOG(TRACE_DEBUG1, "initializeCodec() for mediaType  " << type);
  if (pFormatCtx_ == nullptr) return false;
  pCodec_ = nullptr;
  for (unsigned i = 0; i < pFormatCtx_->nb_streams; ++i) {
    TRACE_LOG(TRACE_DEBUG1, "InitializeCodec():  Stream " << i << ", has mediaType " << type);
    AVStream* stream = pFormatCtx_->streams[i];
    // Only the first stream of the type is set up; once streamIndex is set, later streams are
    // skipped, even when a step below fails for the chosen one.
    if (stream->codecpar->codec_type != type || streamIndex >= 0) continue;
    streamIndex = static_cast<int32_t>(i);
    pStream_ = stream;
    pCodec_ = Ff().avcodec_find_decoder(stream->codecpar->codec_id);
    // The context is made even without a decoder, so that the stream's format can still be examined.
    pCodecCtx_ = Ff().avcodec_alloc_context3(pCodec_);
    if (pCodecCtx_ == nullptr) throw std::bad_alloc();
    ffmpegErr = Ff().avcodec_parameters_to_context(pCodecCtx_, stream->codecpar);
    if (ffmpegErr < 0) {
      SetErrorText(ffmpegErr);
      TRACE_LOG(TRACE_ERROR, "avcodec_parameters_to_context failed with error " << ffmpegErr << " : " << errorText);
      continue;
    }
    // Gives the decoder the stream's time base for the timestamps it carries over to frames.
    pCodecCtx_->pkt_timebase = stream->time_base;
    if (pCodec_ == nullptr) {
      TRACE_LOG(TRACE_ERROR, "avcodec_find_decoder returned NULL codec for idx " << i);
      continue;
    }
    AVDictionary* options = nullptr;
    ffmpegErr = Ff().avcodec_open2(pCodecCtx_, pCodec_, &options);
    Ff().av_dict_free(&options);
    if (ffmpegErr < 0) {
      SetErrorText(ffmpegErr);
      TRACE_LOG(TRACE_ERROR, "avcodec_open2 failed with error " << ffmpegErr << " : " << errorText);
    }
  }
  int32_t bitRate = 0;
  if (GetBitRate(&bitRate)) {
    TRACE_LOG(TRACE_DEBUG1, "Bit rate for mediaType: " << type << " = " << bitRate / 1000 << " kbps. ");
  }
  // A missing decoder fails even though the context was made, e.g. for a stream FFmpeg can parse
  // but not decode.
  return ffmpegErr >= 0 && pCodec_ != nullptr;
}

bool ffmpegFileParser::ReadNextSample() {
  // An earlier error stays in force: a failed state never reads again until Reset.
  if (ffmpegErr >= 0 && pFormatCtx_ == nullptr) ffmpegErr = AVERROR(EINVAL);
  if (ffmpegErr >= 0) {
    ClosePacket();
    ffmpegErr = Ff().av_read_frame(pFormatCtx_, packet_);
    int32_t count = 0;
    while (ffmpegErr >= 0) {
      // Counts every packet read, of any stream: after 200 packets without a usable one, the 201st
      // ends the scan with -1.
      if (++count > kMaxPacketsPerRead) {
        ffmpegErr = -1;
        TRACE_LOG(TRACE_WARNING, "Unable to find any samples with index " << streamIndex << " after reading " << count
                                     << " frames.");
        break;
      }
      if (packet_->stream_index == streamIndex) {
        // A packet with no pts but a non-negative dts is accepted, matching the fallback in
        // GetNextSamplePlayTime.
        if (packet_->pts == AV_NOPTS_VALUE && packet_->dts != AV_NOPTS_VALUE && packet_->dts >= 0) {
          TRACE_LOG(TRACE_DEBUG3, "Using dts instead of  pts!");
          return true;
        }
        if (packet_->pts != AV_NOPTS_VALUE && packet_->pts >= 0) return true;
        // Packets of the chosen stream with negative or missing timestamps are skipped like other
        // streams' packets.
        TRACE_LOG(TRACE_WARNING, "Invalid presentation timestamp, pts = " << packet_->pts << ", streamIndex = "
                                     << streamIndex << ", fileName = " << fileName);
      }
      ClosePacket();
      ffmpegErr = Ff().av_read_frame(pFormatCtx_, packet_);
    }
  }
  // Every failing path ends with an empty packet, which Decode and GetNextSamplePlayTime read as
  // no current packet.
  ClosePacket();
  SetErrorText(ffmpegErr);
  TRACE_LOG(TRACE_WARNING, "ReadNextSample() returning false. ffmpegErr (" << ffmpegErr << ") : << " << errorText
                               << ", streamIndex = " << streamIndex << ", fileName = " << fileName);
  return false;
}

// Multiplied out in 128 bits before dividing; e.g. ts 90000 with base 1/90000 gives 90000 x 1 x
// 1000 / 90000 = 1000 ms.
int64_t ffmpegFileParser::TimestampToMs(int64_t ts, int32_t num, int32_t den) {
  if (den == 0) return 0;
  return Clamp64(static_cast<__int128>(ts) * num * 1000 / den);
}

bool ffmpegFileParser::GetNextSamplePlayTime(int64_t* epochMs) {
  // Also false once ffmpegErr is negative, so a packet from before a failure is never timed.
  if (packet_->data == nullptr || pStream_ == nullptr || pStream_->time_base.den == 0 || ffmpegErr < 0) return false;
  const AVRational base = pStream_->time_base;
  if (packet_->pts != AV_NOPTS_VALUE && packet_->pts >= 0) {
    *epochMs = TimestampToMs(packet_->pts, base.num, base.den);
    TRACE_LOG(kTraceTimes, "GetNextSamplePlayTime() for pts: " << packet_->pts << " returning sample epoch time: "
                               << *epochMs);
    return true;
  }
  if (packet_->pts == AV_NOPTS_VALUE && packet_->dts != AV_NOPTS_VALUE && packet_->dts >= 0) {
    *epochMs = TimestampToMs(packet_->dts, base.num, base.den);
    TRACE_LOG(kTraceTimes, "GetNextSamplePlayTime() for dts: " << packet_->dts << " returning sample epoch time: "
                               << *epochMs);
    return true;
  }
  return false;
}

bool ffmpegFileParser::GetBitRate(int32_t* bitsPerSecond) {
  if (pCodecCtx_ == nullptr) return false;
  *bitsPerSecond = static_cast<int32_t>(static_cast<uint32_t>(pCodecCtx_->bit_rate));
  return *bitsPerSecond != 0;
}

// *index is left untouched when there is no video stream, which SeekToTimestamp relies on to keep
// its stream.
bool ffmpegFileParser::FindFirstVideoStream(int32_t* index) {
  if (pFormatCtx_ == nullptr) return false;
  for (unsigned i = 0; i < pFormatCtx_->nb_streams; ++i) {
    if (pFormatCtx_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      *index = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

bool ffmpegFileParser::SeekToTimestamp(int64_t epochMs, int64_t* sampleEpochMs) {
  bool ok = false;
  if (pStream_ != nullptr && pFormatCtx_ != nullptr) {
    const int64_t started = GetTimeMs();
    // Reset reopens the file and clears any earlier error, so a seek also recovers a failed
    // parser; decoder state starts fresh.
    if (Reset(mediaType)) {
      int32_t seekStream = streamIndex;
      FindFirstVideoStream(&seekStream);
      const AVRational base = pFormatCtx_->streams[seekStream]->time_base;
      if (base.num == 0) {
        ffmpegErr = AVERROR(EINVAL);
      } else {
        // Milliseconds to stream ticks: 5000 ms with base 1/90000 gives 5000 x 90000 / (1 x 1000)
        // = 450000.
        const int64_t ts = Clamp64(static_cast<__int128>(epochMs) * base.den / (static_cast<int64_t>(base.num) * 1000));
        // AVSEEK_FLAG_ANY lets the seek land on any packet, keyframe or not.
        ffmpegErr = Ff().av_seek_frame(pFormatCtx_, seekStream, ts, AVSEEK_FLAG_ANY);
        TRACE_LOG(TRACE_DEBUG1, "SeekToTimestamp():  av_seek_frame() to " << epochMs << ", took "
                                    << GetTimeMs() - started << " msecs and returned code: " << ffmpegErr);
      }
      int64_t t = 0;
      // ReadNextSample replaces the packet Reset had read, so the landing time is that of the
      // first packet after the seek.
      if (ffmpegErr >= 0 && ReadNextSample() && GetNextSamplePlayTime(&t)) {
        *sampleEpochMs = t;
        TRACE_LOG(TRACE_DEBUG2, "SeekToTimestamp() after seek, sample epoch time = " << t);
        TRACE_LOG(TRACE_DEBUG3, "SeekToTimestamp() yielded a position error of " << t - epochMs);
        // Absolute distance: a target of 60000 landing at 48000 is 12000 ms off, over
        // kMaxSeekErrorMs.
        const int64_t error = t > epochMs ? t - epochMs : epochMs - t;
        if (error > kMaxSeekErrorMs) {
          TRACE_LOG(TRACE_WARNING, "SeekToTimestamp():  Position error exceeded limit of 10 seconds. ");
          // This return skips the error trace below; *sampleEpochMs already holds the landing
          // time.
          return false;
        }
        ok = true;
      }
    }
  }
  if (!ok) {
    SetErrorText(ffmpegErr);
    TRACE_LOG(TRACE_WARNING, "SeekToTimestamp failed:  " << errorText << " (" << ffmpegErr << ")");
  }
  return ok;
}

bool ffmpegFileParser::SetPlaybackOffset(int64_t offset, int64_t now) {
  TRACE_LOG(TRACE_DEBUG3, "SetPlaybackOffset to " << offset);
  int64_t startET = 0, endET = 0;
  // GetDuration may read the whole file and Reset, so the current packet can change here.
  GetDuration(&startET, &endET);
  // Since the end is never before the start, a span ending after now is refused, e.g. now 1000 and
  // end 2000.
  if (startET > now || endET > now) {
    TRACE_LOG(TRACE_WARNING, "SetPlaybackOffset() startET (" << startET << ") or endET(" << endET
                                 << ") are in the future.  Now = " << now);
    return false;
  }
  int64_t landed = 0;
  // The target is the sample time due now, e.g. now 100000 and offset 30000 seek to 70000.
  if (SeekToTimestamp(now - offset, &landed)) return true;
  TRACE_LOG(TRACE_DEBUG1, "SetPlaybackOffset(): Fast Seek failed. Falling back to brute force loop read. ");
  return false;
}

bool ffmpegFileParser::GetFrameInterval(int32_t* ms) {
  *ms = 0;
  if (pStream_ == nullptr) return false;
  // A 25/1 frame rate gives 1000 x 1 / 25 = 40 ms; without a rate one time-base tick is used, and
  // 1/90000 gives 0, answering false.
  const AVRational rate = pStream_->r_frame_rate;
  const AVRational base = pStream_->time_base;
  if (rate.num != 0) {
    *ms = static_cast<int32_t>(1000 * static_cast<int64_t>(rate.den) / rate.num);
  } else if (base.den != 0) {
    *ms = static_cast<int32_t>(static_cast<int64_t>(base.num) * 1000 / base.den);
  }
  return *ms != 0;
}

// Three sources are tried in turn: the stream's own duration, the container's, and a scan of every
// packet.
int64_t ffmpegFileParser::GetDuration(int64_t* startMs, int64_t* endMs) {
  int64_t start = 0;
  int64_t duration = 0;
  if (pStream_ != nullptr && pStream_->time_base.den != 0 && pStream_->duration != AV_NOPTS_VALUE) {
    const AVRational base = pStream_->time_base;
    // The stream's start time stands where older FFmpeg offered its first decoding timestamp.
    const int64_t first = pStream_->start_time;
    start = first == AV_NOPTS_VALUE ? 0 : TimestampToMs(first, base.num, base.den);
    duration = TimestampToMs(pStream_->duration, base.num, base.den);
    TRACE_LOG(TRACE_DEBUG3, "GetDuration()  pStream->time_base.num = " << base.num << ", pStream->time_base.den = "
                                << base.den << ", pStream->first_dts = " << first << ", pStream->duration = "
                                << pStream_->duration << ", istart = " << start << ", iduration = " << duration);
  } else if (pFormatCtx_ != nullptr && pFormatCtx_->duration != AV_NOPTS_VALUE) {
    // The container duration is in microseconds: 12345678 gives (12345678 + 5000) / 1000 = 12350
    // ms.
    duration = Clamp64((static_cast<__int128>(pFormatCtx_->duration) + 5000) / 1000);
    TRACE_LOG(TRACE_DEBUG3, "GetDuration()  pFormatCtx_->duration = " << pFormatCtx_->duration << ", istart = " << 0
                                << ", iduration = " << duration);
  } else if (pStream_ != nullptr && pStream_->time_base.den != 0 && pFormatCtx_ != nullptr) {
    // The scan consumes every packet of the file, so Reset below reopens it; the packet current
    // before the call is replaced by the first one.
    TRACE_LOG(TRACE_DEBUG3, "Reading to end to figure out duration.");
    const AVRational base = pStream_->time_base;
    // A current packet without a decoding timestamp starts the span at 0.
    start = packet_->dts == AV_NOPTS_VALUE ? 0 : TimestampToMs(packet_->dts, base.num, base.den);
    int64_t end = -1;
    ClosePacket();
    while (Ff().av_read_frame(pFormatCtx_, packet_) >= 0) {
      if (packet_->stream_index == streamIndex && packet_->dts != AV_NOPTS_VALUE)
        end = TimestampToMs(packet_->dts, base.num, base.den);
      ClosePacket();
    }
    // end stays -1 when no packet of the stream had a dts, giving a duration of 0.
    duration = end > start ? end - start : 0;
    TRACE_LOG(TRACE_DEBUG3, "GetDuration()  iend = " << end << ", istart = " << start << ", iduration = " << duration);
    Reset(mediaType);
  } else {
    TRACE_LOG(TRACE_WARNING, "GetDuration()  No Stream duration information available.");
  }
  if (start < 0) start = 0;
  *startMs = start;
  *endMs = duration > 0 ? Clamp64(static_cast<__int128>(start) + duration) : start;
  return *endMs - *startMs;
}

bool ffmpegFileParser::GetVideoSize(int32_t* width, int32_t* height) {
  // Only a video codec context has a size to report.
  if (pCodecCtx_ == nullptr || pCodecCtx_->codec_type != AVMEDIA_TYPE_VIDEO) return false;
  *width = pCodecCtx_->width;
  *height = pCodecCtx_->height;
  return *width > 0 && *height > 0;
}

int32_t ffmpegFileParser::GetCodecID() {
  if (pCodecCtx_ == nullptr) return AV_CODEC_ID_NONE;
  TRACE_LOG(TRACE_DEBUG1, "GetCodecID returning " << pCodecCtx_->codec_id);
  return pCodecCtx_->codec_id;
}

std::string ffmpegFileParser::GetCodecName() { return CodecName(GetCodecID()); }

// Only the listed ids have names; every other id, audio codecs other than Vorbis included, gives
// "".
std::string ffmpegFileParser::CodecName(int32_t codecId) {
  switch (codecId) {
    case AV_CODEC_ID_MPEG1VIDEO: return "MPEG1";
    case AV_CODEC_ID_MPEG2VIDEO: return "MPEG2";
    case AV_CODEC_ID_H261: return "H.261";
    case AV_CODEC_ID_H263: return "H.263";
    case AV_CODEC_ID_MJPEG: return "MJPEG";
    case AV_CODEC_ID_MJPEGB: return "MJPEGB";
    case AV_CODEC_ID_JPEGLS: return "JPEGLS";
    case AV_CODEC_ID_MPEG4: return "MPEG4";
    case AV_CODEC_ID_RAWVIDEO: return "RawVideo";
    case AV_CODEC_ID_WMV1: return "WMV1";
    case AV_CODEC_ID_WMV2: return "WMV2";
    case AV_CODEC_ID_H263P: return "H.263P";
    case AV_CODEC_ID_H263I: return "H.263I";
    case AV_CODEC_ID_CYUV: return "CYUV";
    case AV_CODEC_ID_H264: return "H.264";
    case AV_CODEC_ID_JPEG2000: return "JPEG2000";
    case AV_CODEC_ID_GIF: return "GIF";
    case AV_CODEC_ID_VORBIS: return "VORBIS";
    default: return "";
  }
}
