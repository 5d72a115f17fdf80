// ffmpegFileAudioDecoder over FFmpeg 5.1's send/receive decoding, and the sample conversion to signed 16-bit.
#include "audio/media/ffmpegFileAudioDecoder.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "audio/media/FfmpegLibrary.h"
#include "runtime/Trace.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;

namespace {

// The FFmpeg functions; reached only once the parser's constructor has loaded them.
const nq::audio::FfmpegLibrary& Ff() { return *nq::audio::FfmpegLibrary::Get(); }

// Clamps to the int16 range, e.g. 40000 becomes 32767 and -40000 becomes -32768.
int16_t Saturate16(int32_t value) {
  if (value < -32768) return -32768;
  if (value > 32767) return 32767;
  return static_cast<int16_t>(value);
}

// Scaled and truncated toward zero; values beyond the 16-bit range (and NaN, as silence) are settled before the
// conversion to an integer, which would not be defined for them.
template <typename Real>
int16_t FromReal(Real value) {
  // Scaling by 32767 maps 1.0 to 32767 and -1.0 to -32767, so only inputs below -1.0 reach -32768;
  // e.g. 0.5 scales to 16383.5 and truncates to 16383, while 1.5 gives 49150.5 and saturates to
  // 32767.
  const Real scaled = value * static_cast<Real>(32767.0);
  if (std::isnan(scaled)) return 0;
  if (scaled >= static_cast<Real>(32767.0)) return 32767;
  if (scaled <= static_cast<Real>(-32768.0)) return -32768;
  return static_cast<int16_t>(static_cast<int32_t>(scaled));
}

// Reads one sample from a byte address through memcpy, so the address need not be aligned for the
// sample's type; bytes are taken in native order.
int16_t ConvertOne(MediaSampleKind kind, const uint8_t* sample) {
  switch (kind) {
    case MediaSampleKind::kU8:
      // Unsigned 8-bit is centred on 128: 0 maps to -32768, 128 to 0 and 255 to 32512.
      return Saturate16((static_cast<int32_t>(*sample) - 128) * 256);
    case MediaSampleKind::kS16: {
      int16_t v;
      std::memcpy(&v, sample, sizeof v);
      return v;
    }
    case MediaSampleKind::kS32: {
      int32_t v;
      std::memcpy(&v, sample, sizeof v);
      // Keeps the upper 16 bits, e.g. 0x12345678 gives 0x1234; the result already fits, so
      // Saturate16 never changes it.
      return Saturate16(v >> 16);
    }
    case MediaSampleKind::kFloat: {
      float v;
      std::memcpy(&v, sample, sizeof v);
      return FromReal(v);
    }
    case MediaSampleKind::kDouble: {
      double v;
      std::memcpy(&v, sample, sizeof v);
      return FromReal(v);
    }
    case MediaSampleKind::kOther:
      break;
  }
  // kOther, and any value outside the listed cases, converts to silence.
  return 0;
}

// Gives the byte stride between consecutive samples; 0 marks a kind that ConvertSamplesToS16 fills
// with zeros.
int BytesOf(MediaSampleKind kind) {
  switch (kind) {
    case MediaSampleKind::kU8: return 1;
    case MediaSampleKind::kS16: return 2;
    case MediaSampleKind::kS32: return 4;
    case MediaSampleKind::kFloat: return 4;
    case MediaSampleKind::kDouble: return 8;
    case MediaSampleKind::kOther: break;
  }
  return 0;
}

MediaSampleKind KindOf(int format) {
  // av_get_packed_sample_fmt folds planar variants onto their packed forms (FLTP onto FLT), so
  // planarity is left to the caller's av_sample_fmt_is_planar test.
  switch (Ff().av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
    case AV_SAMPLE_FMT_U8: return MediaSampleKind::kU8;
    case AV_SAMPLE_FMT_S16: return MediaSampleKind::kS16;
    case AV_SAMPLE_FMT_S32: return MediaSampleKind::kS32;
    case AV_SAMPLE_FMT_FLT: return MediaSampleKind::kFloat;
    case AV_SAMPLE_FMT_DBL: return MediaSampleKind::kDouble;
    default: return MediaSampleKind::kOther;
  }
}

}  // namespace

void ConvertSamplesToS16(MediaSampleKind kind, bool planar, const uint8_t* const* planes, int channels, int samples,
                         int16_t* out) {
  const int bytes = BytesOf(kind);
  if (bytes == 0) {
    // Unsupported kinds still fill all samples x channels values, so the caller's resized block
    // holds silence rather than stale bytes.
    std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(samples) * static_cast<size_t>(channels));
    return;
  }
  if (planar) {
    // Planar input is interleaved on the way out: for stereo, sample 3 of plane 1 lands at out[3 *
    // 2 + 1] = out[7].
    for (int c = 0; c < channels; ++c)
      for (int i = 0; i < samples; ++i)
        out[static_cast<size_t>(i) * channels + c] = ConvertOne(kind, planes[c] + static_cast<size_t>(i) * bytes);
  } else {
    // Packed input is already interleaved in planes[0], so it is read straight through, samples x
    // channels values in order.
    const size_t count = static_cast<size_t>(samples) * static_cast<size_t>(channels);
    for (size_t i = 0; i < count; ++i) out[i] = ConvertOne(kind, planes[0] + i * bytes);
  }
}

// pFrame_ is allocated only when every check below passes, so an early return leaves IsInvalid
// true.
ffmpegFileAudioDecoder::ffmpegFileAudioDecoder(std::string fileName)
    : ffmpegFileParser(std::move(fileName), kMediaAudio) {
  // Null when the libraries are missing, when the file did not open, or when no stream of the
  // requested type was found.
  if (pCodecCtx_ == nullptr) {
    TRACE_LOG(TRACE_DEBUG2, "pCodecCtx_ is NULL");
    return;
  }
  const char* formatName = Ff().av_get_sample_fmt_name(pCodecCtx_->sample_fmt);
  if (formatName == nullptr) {
    TRACE_LOG(TRACE_DEBUG2, "Unsupported format = " << pCodecCtx_->sample_fmt);
    return;
  }
  const int channels = pCodecCtx_->ch_layout.nb_channels;
  if (channels != 1 && channels != 2) {
    TRACE_LOG(TRACE_DEBUG2, "Unsupported number of audio channels = " << channels);
    return;
  }
  TRACE_LOG(TRACE_DEBUG2, "format = " << formatName << "-" << (channels == 1 ? "mono" : "stereo"));
  pFrame_ = Ff().av_frame_alloc();
  if (pFrame_ == nullptr) throw std::bad_alloc();
}

ffmpegFileAudioDecoder::~ffmpegFileAudioDecoder() {
  if (pFrame_ != nullptr) Ff().av_frame_free(&pFrame_);
}

// Clearing drained_ lets the new pass flush the decoder again at its end; clearing block_ drops
// frames held back from before the reset.
bool ffmpegFileAudioDecoder::Reset(int32_t type) {
  drained_ = false;
  if (block_ != nullptr) block_->Clear();
  return ffmpegFileParser::Reset(type);
}

int32_t ffmpegFileAudioDecoder::ConvertFrame(AudioQueue& destination) {
  const int channels = pFrame_->ch_layout.nb_channels;
  const int samples = pFrame_->nb_samples;
  const int rate = pFrame_->sample_rate;
  // A frame with another layout, no samples or no rate is skipped; ReceiveFrames still unrefs it.
  if ((channels != 1 && channels != 2) || samples <= 0 || rate <= 0) {
    TRACE_LOG(TRACE_WARNING, "Dropped decoded frame, channels = " << channels << ", samples = " << samples
                                 << ", rate = " << rate);
    return 0;
  }
  const AudioFormat frameFormat(AUDIO_L16, static_cast<uint32_t>(rate), static_cast<uint32_t>(channels));
  // converter_ and block_ are always built together, so block_ is non-null whenever the first test
  // fails. A new layout or destination format replaces both, dropping audio held back in the old
  // layout.
  if (converter_ == nullptr || block_->Format() != frameFormat || converterOutput_ != destination.Format()) {
    TRACE_LOG(TRACE_DEBUG2, "Created L16_Converter(" << frameFormat.Name() << "," << destination.Format().Name() << ")");
    converter_ = std::make_unique<L16_Converter>(frameFormat, destination.Format());
    block_ = std::make_unique<AudioQueue>(frameFormat);
    converterOutput_ = destination.Format();
  }
  // New samples go after what the converter left: with 100 bytes held and 4 bytes per frame, 1024
  // samples grow the block to 100 + 4096 = 4196 bytes.
  const uint32_t old = block_->Size();
  const uint32_t bytes = static_cast<uint32_t>(samples) * block_->BytesPerFrame();
  block_->Resize(old + bytes);
  ConvertSamplesToS16(KindOf(pFrame_->format), Ff().av_sample_fmt_is_planar(static_cast<AVSampleFormat>(pFrame_->format)) == 1,
                      pFrame_->extended_data, channels, samples, reinterpret_cast<int16_t*>(block_->DataAt(old)));
  // A failed conversion empties the block so its contents are not fed again; the frame is still
  // counted.
  if (!converter_->Convert(*block_, destination)) block_->Clear();
  return samples;
}

int32_t ffmpegFileAudioDecoder::ReceiveFrames(AudioQueue& destination) {
  int32_t frames = 0;
  for (;;) {
    // EAGAIN (more input needed) and EOF (fully drained) end the loop normally; only other errors
    // are logged.
    const int result = Ff().avcodec_receive_frame(pCodecCtx_, pFrame_);
    if (result < 0) {
      if (result != AVERROR(EAGAIN) && result != AVERROR_EOF)
        TRACE_LOG(TRACE_WARNING, "Failed avcodec_receive_frame, error = " << result);
      return frames;
    }
    frames += ConvertFrame(destination);
    // Releases the frame's buffers before the next receive reuses pFrame_.
    Ff().av_frame_unref(pFrame_);
  }
}

bool ffmpegFileAudioDecoder::Decode(AudioQueue*& destination, int32_t* frames) {
  *frames = 0;
  if (pFrame_ == nullptr || pCodecCtx_ == nullptr || destination == nullptr) return false;
  // No data means no current packet: ReadNextSample empties it at the end of the file and on
  // failure.
  if (packet_->data != nullptr) {
    const int result = Ff().avcodec_send_packet(pCodecCtx_, packet_);
    // A packet the decoder refuses is skipped; the read below still advances.
    if (result < 0)
      TRACE_LOG(TRACE_WARNING, "Failed avcodec_send_packet, error = " << result);
    else
      *frames += ReceiveFrames(*destination);
  }
  const bool more = ReadNextSample();
  // drained_ keeps the flush to one per pass, so calls made after the end do not resend the null
  // packet.
  if (!more && !drained_ && Ff().avcodec_is_open(pCodecCtx_) > 0) {
    // The decoder may hold frames back (codec delay): the end of the stream lets them out.
    drained_ = true;
    // A null packet puts the decoder in draining mode; ReceiveFrames then runs until AVERROR_EOF.
    if (Ff().avcodec_send_packet(pCodecCtx_, nullptr) >= 0) *frames += ReceiveFrames(*destination);
  }
  return more;
}
