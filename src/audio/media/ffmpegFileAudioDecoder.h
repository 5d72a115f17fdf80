// ffmpegFileAudioDecoder: decodes the first audio stream of a media file into 16-bit PCM in the caller's format,
// and the sample conversion from FFmpeg's common sample formats to signed 16-bit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/convert/AudioConverter.h"
#include "audio/media/ffmpegFileParser.h"
#include "audio/queue/AudioQueue.h"

struct AVFrame;

// The sample layouts the decoder converts; any other decodes to silence.
enum class MediaSampleKind { kU8, kS16, kS32, kFloat, kDouble, kOther };

// Converts samples frames of channels channels to interleaved signed 16-bit in out (samples x channels values):
// planar layouts read one plane per channel from planes[c], packed layouts read planes[0] interleaved.
// U8: (u - 128) x 256; S32: the upper 16 bits; float and double: x 32767 truncated toward zero and
// saturated to -32768..32767; kOther: zeros.
void ConvertSamplesToS16(MediaSampleKind kind, bool planar, const uint8_t* const* planes, int channels, int samples,
                         int16_t* out);

// Each Decode hands the current packet to FFmpeg's decoder, converts every frame it yields and advances
// to the next packet. The channel count and rate are taken from each frame: a frame of another layout than
// mono or stereo is dropped, and a change of rate or channels mid-stream builds a new converter.
// No lock: one owner, one thread at a time.
class ffmpegFileAudioDecoder : public ffmpegFileParser {
 public:
  explicit ffmpegFileAudioDecoder(std::string fileName);
  ~ffmpegFileAudioDecoder() override;

  // The file has an audio stream whose sample format FFmpeg names, mono or stereo.
  bool IsInvalid() override { return pFrame_ == nullptr; }
  // Also forgets the audio held back for the converter: the file starts over.
  bool Reset(int32_t mediaType) override;
  // Decodes the current packet into destination (L16, any rate, mono or stereo) and advances; *frames
  // receives the decoded frame count (before rate conversion). Answers whether another packet follows;
  // at the end of the file the decoder's remaining frames are drained first.
  virtual bool Decode(AudioQueue*& destination, int32_t* frames);

 private:
  // Converts pFrame_ into destination; answers its frame count (0 when dropped).
  int32_t ConvertFrame(AudioQueue& destination);
  // Receives every frame the decoder has ready; answers their frame count.
  int32_t ReceiveFrames(AudioQueue& destination);

  AVFrame* pFrame_ = nullptr;                 // owned; null when the stream cannot be decoded here
  std::unique_ptr<L16_Converter> converter_;  // built on the first frame and on a change of layout
  std::unique_ptr<AudioQueue> block_;         // the converter's input: frames it holds back stay for the next
  nq::audio::AudioFormat converterOutput_;    // the destination format converter_ was built for
  bool drained_ = false;                      // the end of the stream was signalled to the decoder
};
