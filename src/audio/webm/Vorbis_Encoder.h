// Vorbis_Encoder: 16-bit PCM from an AudioQueue to Vorbis packets (libvorbis, variable bit rate).
#pragma once

#include <cstdint>
#include <memory>

#include "audio/convert/AudioTranscoder.h"
#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"

struct vorbis_info;
struct vorbis_comment;
struct vorbis_dsp_state;
struct vorbis_block;

// One Vorbis packet as the library hands it out. The bytes belong to the encoder and stay valid only
// until its next call.
struct VorbisPacket {
  const uint8_t* data = nullptr;
  int32_t bytes = 0;
  int64_t granulePosition = -1;  // [frames] at the end of the packet; -1 for the headers
  int64_t packetNumber = 0;
  bool beginOfStream = false;
  bool endOfStream = false;
};

// Encodes at quality 0.5 with the encoder format's rate and channels (1 or 2), after transcoding the
// input format into L16 at that rate and layout. Headers are taken once, then any number of Submit
// calls, each followed by NextPacket until it answers false. The end of the stream is never drawn: the
// destructor ends the input and drops what would follow. No lock: one thread at a time.
class Vorbis_Encoder {
 public:
  static constexpr float kQuality = 0.5f;

  Vorbis_Encoder(const nq::audio::AudioFormat& input, const nq::audio::AudioFormat& encoder);
  Vorbis_Encoder(const Vorbis_Encoder&) = delete;
  Vorbis_Encoder& operator=(const Vorbis_Encoder&) = delete;
  virtual ~Vorbis_Encoder();

  virtual bool IsInvalid() const { return transcoder_ == nullptr; }
  // The identification, comment and setup header packets; false (traced) when the library refuses.
  virtual bool GetHeaders(VorbisPacket* identification, VorbisPacket* comment, VorbisPacket* setup);
  // Consumes src (in the input format) into the analysis. True for an empty queue; false when the
  // samples cannot be transcoded or the library refuses them (they are dropped either way).
  virtual bool Submit(AudioQueue& src);
  // Takes at most one packet from the next finished block; false when none is ready.
  virtual bool NextPacket(VorbisPacket* packet);

 private:
  std::unique_ptr<vorbis_info> info_;
  std::unique_ptr<vorbis_comment> comment_;
  std::unique_ptr<vorbis_dsp_state> dsp_;       // set only when its analysis state was initialised
  std::unique_ptr<vorbis_block> block_;         // set only when initialised
  std::unique_ptr<L16_Transcoder> transcoder_;  // input format to the staging queue's; null: invalid
  std::unique_ptr<AudioQueue> input_;           // staging: L16 at the encoder's rate and channels
};
