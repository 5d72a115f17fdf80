// The WebM recording stream: the 48-byte chunk header, pktFrameWriter (chunks to the host's WebM callback)
// and audioPktFrameWriter (both directions mixed, Vorbis-encoded and exported chunk by chunk).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/convert/AudioConverter.h"
#include "audio/mixer/AudioMixer.h"
#include "audio/pktfile/PacketWriter.h"
#include "audio/queue/AudioQueue.h"
#include "audio/webm/Vorbis_Encoder.h"

// The header in front of every chunk handed to the host; all numbers little-endian, reserved bytes zero.
//   0  int32  writer id          16  "VRBS"               32  flag byte (0)     40  int32 channels
//   4  reserved                  20  int32 payload bytes  33  reserved          44  reserved
//   8  int64  time stamp [ns since 1970], 0 in the codec-private chunk   24 reserved   36 int32 sample rate
struct webmChunkHdr_t {
  static constexpr int32_t kBytes = 48;

  int32_t id = 0;
  int64_t timestampNs = 0;
  int32_t payloadBytes = 0;
  uint8_t flags = 0;
  int32_t sampleRate = 0;  // [Hz]
  int32_t channels = 0;

  void Encode(uint8_t* out) const;  // kBytes
};

// The codec-private payload of a Vorbis track: the three header packets in Xiph lacing (the byte 2, the
// identification and comment lengths as one byte each, then the three packets). Empty when the
// identification or comment packet is 255 bytes or longer, which one lacing byte cannot give.
std::vector<uint8_t> MakeVorbisCodecPrivate(const VorbisPacket& identification, const VorbisPacket& comment,
                                            const VorbisPacket& setup);

// A PacketWriter without a file: its output goes to the host's WebM callback. Writes no RTP packets.
// It derives from PacketWriter for the recorders' common interface (IsInvalid, WriteNextPacket) and the
// name and id the base keeps, not for its file: the base opens a file only when given an empty text, and
// this class gives it the text "dummy", so no file is opened or created.
class pktFrameWriter : public PacketWriter {
 public:
  pktFrameWriter(std::string fileName, int id);

  // True while no WebM callback is registered.
  bool IsInvalid() override;
  int32_t WriteNextPacket(uint8_t* data, int32_t size, int32_t TS, int64_t ET) override;

  // Hands one chunk to the host's WebM callback; false without a callback or when it answers failure
  // (a zero low byte).
  static bool ExportWebmChunk(const void* data, int length);

 protected:
  int64_t msecStartTime = 0;  // [ms since 1970] of the first exported audio packet; 0 until then
};

// Records both directions of a call as one live Vorbis stream: the tx side (microphone) and the render
// side (loudspeaker) are converted to L16-16K-MONO, mixed with saturation and encoded; every controller
// tick exports the codec-private chunk first (until the host takes it) and then one chunk per packet.
//
// Each input is bounded: once both sides have delivered, a side may run at most kLeadLimitMs ahead of a
// stalled other side, beyond which it is mixed against silence; and while nothing is exported (the stream
// has not started) each input keeps only its newest kInputLimitMs.
//
// No lock: AddTxAudio (capture thread), AddRxAudio (playout thread) and Export (controller thread) are
// all called under the controller's device lock, which the host's callback therefore runs under.
class audioPktFrameWriter : public pktFrameWriter {
 public:
  static constexpr uint32_t kLeadLimitMs = 2000;
  static constexpr uint32_t kInputLimitMs = 4000;

  audioPktFrameWriter(std::string fileName, int id);
  ~audioPktFrameWriter() override;

  // Copies the tx block, or silence of its length when sending is disabled; tx is not consumed. False
  // when no L16 converter reaches the mix format.
  virtual bool AddTxAudio(AudioQueue& tx, bool enabled);
  // Copies the render block; render is not consumed. False as AddTxAudio.
  virtual bool AddRxAudio(AudioQueue& render);
  // Starts the stream when needed, mixes what both inputs allow, encodes it and exports every packet.
  virtual void Export();

  // A converter from from's format to to's, or null when they are not both L16 mono or stereo.
  static std::unique_ptr<L16_Converter> CreateL16Converter(const AudioQueue& from, const AudioQueue& to);

  // Frames converted and waiting to be mixed.
  uint32_t TxPendingFrames() const { return tx_.input.FrameCount(); }
  uint32_t RxPendingFrames() const { return rx_.input.FrameCount(); }

 private:
  // One side's path into the mix: staging in the side's own format, converter, converted input.
  struct Side {
    explicit Side(const nq::audio::AudioFormat& mixFormat) : input(mixFormat) {}
    int64_t framesMixed = 0;                   // only its being 0 matters
    AudioQueue input;                          // L16-16K-MONO, waiting to be mixed
    std::unique_ptr<L16_Converter> converter;  // made on the first block, remade when the format changes
    std::unique_ptr<AudioQueue> staging;       // the side's format; frames the converter keeps back
  };

  bool AddAudio(Side& side, const AudioQueue& block, bool silent, const char* name);
  bool StartStream();
  void Mix(AudioMixer& mix);
  void ExportPackets();

  Side tx_;
  Side rx_;
  webmChunkHdr_t chunkHeader_;
  std::vector<uint8_t> chunk_;               // header and payload of the chunk being exported
  std::unique_ptr<Vorbis_Encoder> encoder_;  // made by the first Export; dropped when the start fails
};
