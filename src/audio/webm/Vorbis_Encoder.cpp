// Vorbis_Encoder: the libvorbis set-up, sample submission and packet output.
#include "audio/webm/Vorbis_Encoder.h"

#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <climits>

#include "runtime/Trace.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;
using nq::audio::PCM_AudioFormat;

namespace {

void CopyPacket(const ogg_packet& from, VorbisPacket* to) {
  // Only the pointer is taken: the bytes stay in the library's memory.
  to->data = from.packet;
  to->bytes = static_cast<int32_t>(from.bytes);
  to->granulePosition = from.granulepos;
  to->packetNumber = from.packetno;
  to->beginOfStream = from.b_o_s != 0;
  to->endOfStream = from.e_o_s != 0;
}

}  // namespace

// Set-up goes info, comment, analysis state, block, staging queue, transcoder. Any early return
// leaves transcoder_ null, so IsInvalid answers true and every other method refuses.
Vorbis_Encoder::Vorbis_Encoder(const AudioFormat& input, const AudioFormat& encoder) {
  info_ = std::make_unique<vorbis_info>();
  vorbis_info_init(info_.get());
  int ret = vorbis_encode_init_vbr(info_.get(), static_cast<long>(encoder.Channels()),
                                   static_cast<long>(encoder.SampleRate()), kQuality);
  if (ret != 0) {
    TRACE_LOG(TRACE_DEBUG2, "vorbis_encode_init_vbr, ret = " << ret);
    return;
  }
  TRACE_LOG(TRACE_DEBUG2, "Initialized vorbis_info structure, q = " << kQuality);

  comment_ = std::make_unique<vorbis_comment>();
  vorbis_comment_init(comment_.get());
  vorbis_comment_add_tag(comment_.get(), "ENCODER", "test/util.c");
  TRACE_LOG(TRACE_DEBUG2, "Initialized vorbis_comment structure");

  // The state is held locally and moved into dsp_ only on success. The destructor then clears only
  // states the library initialised.
  auto dsp = std::make_unique<vorbis_dsp_state>();
  ret = vorbis_analysis_init(dsp.get(), info_.get());
  if (ret != 0) {
    // A refused set-up may still have allocated its state.
    vorbis_dsp_clear(dsp.get());
    TRACE_LOG(TRACE_DEBUG2, "vorbis_analysis_init, ret = " << ret);
    return;
  }
  dsp_ = std::move(dsp);
  TRACE_LOG(TRACE_DEBUG2, "Initialized vorbis_dsp_state structure");

  auto block = std::make_unique<vorbis_block>();
  ret = vorbis_block_init(dsp_.get(), block.get());
  if (ret != 0) {
    vorbis_block_clear(block.get());
    TRACE_LOG(TRACE_DEBUG2, "vorbis_block_init, ret = " << ret);
    return;
  }
  block_ = std::move(block);
  TRACE_LOG(TRACE_DEBUG2, "Initialized vorbis_block structure");

  // Built before the channel test, so an encoder format outside 1 or 2 channels still has a
  // staging queue but no transcoder.
  input_ = std::make_unique<AudioQueue>(PCM_AudioFormat(AUDIO_L16, encoder.SampleRate(), encoder.Channels()));
  // Samples are handed over as one channel or a left/right pair.
  if (input_->IsInvalid() || (encoder.Channels() != 1 && encoder.Channels() != 2)) return;
  transcoder_ = std::make_unique<L16_Transcoder>(input, input_->Format());
  // A transcoder that cannot convert is dropped, leaving the encoder invalid.
  if (transcoder_->IsInvalid()) transcoder_.reset();
}

Vorbis_Encoder::~Vorbis_Encoder() {
  // The block is cleared before the analysis state it was initialised from, then comment and info,
  // the reverse of set-up.
  if (block_) vorbis_block_clear(block_.get());
  if (dsp_) {
    vorbis_analysis_wrote(dsp_.get(), 0);
    vorbis_dsp_clear(dsp_.get());
  }
  if (comment_) vorbis_comment_clear(comment_.get());
  if (info_) vorbis_info_clear(info_.get());
}

bool Vorbis_Encoder::GetHeaders(VorbisPacket* identification, VorbisPacket* comment, VorbisPacket* setup) {
  if (IsInvalid()) return false;
  ogg_packet id{};
  ogg_packet comm{};
  ogg_packet code{};
  const int ret = vorbis_analysis_headerout(dsp_.get(), comment_.get(), &id, &comm, &code);
  if (ret != 0) {
    TRACE_LOG(TRACE_DEBUG2, "vorbis_analysis_headerout, ret = " << ret);
    return false;
  }
  CopyPacket(id, identification);
  CopyPacket(comm, comment);
  CopyPacket(code, setup);
  return true;
}

bool Vorbis_Encoder::Submit(AudioQueue& src) {
  // The source is transcoded into the staging queue of interleaved 16-bit samples at the encoder's
  // rate and channels.
  if (IsInvalid() || !transcoder_->Transcode(src, *input_)) return false;
  const uint32_t frames = input_->FrameCount();
  if (frames == 0) return true;
  bool accepted = false;
  // The library counts in int; a larger submission is refused rather than truncated.
  float** buffer = frames <= INT_MAX ? vorbis_analysis_buffer(dsp_.get(), static_cast<int>(frames)) : nullptr;
  if (buffer != nullptr) {
    const int16_t* samples = reinterpret_cast<const int16_t*>(input_->Data());
    if (input_->Format().IsStereo()) {
      for (uint32_t i = 0; i < frames; ++i) {
        // Frame i holds left at 2i and right at 2i + 1. Each is scaled into the library's planar
        // float buffers, so 16384 becomes about 0.5.
        buffer[0][i] = samples[2 * i] / 32767.0f;
        buffer[1][i] = samples[2 * i + 1] / 32767.0f;
      }
    } else {
      for (uint32_t i = 0; i < frames; ++i) buffer[0][i] = samples[i] / 32767.0f;
    }
    // Tells the library how many frames of the buffer were filled.
    const int ret = vorbis_analysis_wrote(dsp_.get(), static_cast<int>(frames));
    if (ret < 0) {
      TRACE_LOG(TRACE_DEBUG2, "vorbis_analysis_wrote, ret = " << ret);
    } else {
      accepted = true;
      TRACE_LOG(7, "Submitted " << frames << " blocks to vorbis encoder");
    }
  } else {
    TRACE_LOG(TRACE_DEBUG2, "vorbis_analysis_buffer refused " << frames << " frames");
  }
  // Cleared on every path past an empty queue, so refused samples never reach the next Submit.
  input_->Clear();
  return accepted;
}

bool Vorbis_Encoder::NextPacket(VorbisPacket* packet) {
  if (IsInvalid()) return false;
  // blockout answers 1 when a block is ready, 0 when more input is needed, and a negative value on
  // error. Only errors are traced.
  int ret = vorbis_analysis_blockout(dsp_.get(), block_.get());
  if (ret != 1) {
    if (ret < 0) TRACE_LOG(TRACE_DEBUG2, "vorbis_analysis_blockout, ret = " << ret);
    return false;
  }
  // With no packet given, the analysed block goes to bitrate management. There addblock queues it
  // and flushpacket hands out one packet. Failures of the first two steps are only traced, and
  // flushpacket decides the answer.
  ret = vorbis_analysis(block_.get(), nullptr);
  if (ret != 0) TRACE_LOG(TRACE_DEBUG2, "vorbis_analysis, ret = " << ret);
  ret = vorbis_bitrate_addblock(block_.get());
  if (ret != 0) TRACE_LOG(TRACE_DEBUG2, "vorbis_bitrate_addblock, ret = " << ret);
  ogg_packet op{};
  ret = vorbis_bitrate_flushpacket(dsp_.get(), &op);
  if (ret != 1) TRACE_LOG(TRACE_DEBUG2, "vorbis_bitrate_flushpacket, ret = " << ret);
  if (ret != 1) return false;
  CopyPacket(op, packet);
  return true;
}
