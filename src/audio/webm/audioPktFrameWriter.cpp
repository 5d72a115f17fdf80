// The WebM recording stream: chunk header, codec-private data, mixing of both directions and export.
#include "audio/webm/audioPktFrameWriter.h"

#include <algorithm>
#include <cstring>

#include "audio/pktfile/HostCallbacks.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;
using nq::audio::PCM_AudioFormat;

namespace {

const PCM_AudioFormat kMixFormat(AUDIO_L16, 16000, 1);  // "L16-16K-MONO"

// Writes the lowest byte first, so 0x01020304 lands as 04 03 02 01, the little-endian order of the
// chunk header.
void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Encode zeroes all kBytes first, so the gaps at 4..7, 24..31, 33..35 and 44..47 stay zero. Each
// field is then written at a fixed offset, and out must hold at least kBytes.
void webmChunkHdr_t::Encode(uint8_t* out) const {
  std::memset(out, 0, kBytes);
  Put32(out + 0, static_cast<uint32_t>(id));
  Put64(out + 8, static_cast<uint64_t>(timestampNs));
  std::memcpy(out + 16, "VRBS", 4);
  Put32(out + 20, static_cast<uint32_t>(payloadBytes));
  out[32] = flags;
  Put32(out + 36, static_cast<uint32_t>(sampleRate));
  Put32(out + 40, static_cast<uint32_t>(channels));
}

std::vector<uint8_t> MakeVorbisCodecPrivate(const VorbisPacket& identification, const VorbisPacket& comment,
                                            const VorbisPacket& setup) {
  std::vector<uint8_t> out;
  // Negative lengths are refused along with the lacing limit. For example, packets of 30, 100 and
  // 3000 bytes give 3133 bytes: 2, 30, 100, then the three packets. The setup length is never
  // written, because it follows from the total.
  if (identification.bytes < 0 || identification.bytes >= 255 || comment.bytes < 0 || comment.bytes >= 255 ||
      setup.bytes < 0)
    return out;
  out.reserve(3 + static_cast<size_t>(identification.bytes) + comment.bytes + setup.bytes);
  out.push_back(2);  // packets minus one
  out.push_back(static_cast<uint8_t>(identification.bytes));
  out.push_back(static_cast<uint8_t>(comment.bytes));
  for (const VorbisPacket* packet : {&identification, &comment, &setup})
    out.insert(out.end(), packet->data, packet->data + packet->bytes);
  return out;
}

pktFrameWriter::pktFrameWriter(std::string fileName, int id)
    : PacketWriter(std::move(fileName), static_cast<uint32_t>(id), "dummy") {
  TRACE_LOG(TRACE_DEBUG1, "pktFrameWriter() constructor fileName " << this->fileName);
}

bool pktFrameWriter::IsInvalid() { return GetAudioWebmCallback().fn == nullptr; }

int32_t pktFrameWriter::WriteNextPacket(uint8_t*, int32_t, int32_t, int64_t) { return 0; }

bool pktFrameWriter::ExportWebmChunk(const void* data, int length) {
  const AudioWebmTarget target = GetAudioWebmCallback();
  if (target.fn == nullptr) return false;
  // Only the low byte of the answer counts: 0x100 reads as failure, and 1 or 0x101 as success. The
  // target is read again on every call, so a callback set or cleared between chunks takes effect
  // at once.
  return (target.fn(target.object, static_cast<const uint8_t*>(data), length) & 0xFF) != 0;
}

audioPktFrameWriter::audioPktFrameWriter(std::string fileName, int id)
    : pktFrameWriter(std::move(fileName), id), tx_(kMixFormat), rx_(kMixFormat) {
  TRACE_LOG(TRACE_DEBUG1, "audioPktFrameWriter() constructor fileName " << this->fileName);
}

audioPktFrameWriter::~audioPktFrameWriter() = default;

std::unique_ptr<L16_Converter> audioPktFrameWriter::CreateL16Converter(const AudioQueue& from, const AudioQueue& to) {
  auto converter = std::make_unique<L16_Converter>(from.Format(), to.Format());
  // Callers test only the pointer, so an unusable converter is turned into null here.
  if (converter->IsInvalid()) converter.reset();
  return converter;
}

// Silence of the block's length keeps the tx timeline in step with rx while sending is disabled.
bool audioPktFrameWriter::AddTxAudio(AudioQueue& tx, bool enabled) { return AddAudio(tx_, tx, !enabled, "tx"); }

bool audioPktFrameWriter::AddRxAudio(AudioQueue& render) { return AddAudio(rx_, render, false, "rx"); }

bool audioPktFrameWriter::AddAudio(Side& side, const AudioQueue& block, bool silent, const char* name) {
  // A queue re-created in another format gets a converter of its own; bytes staged in the old format go.
  if (side.staging && side.staging->Format() != block.Format()) {
    // Both pointers are dropped so that the check below builds a converter and staging for the new
    // format together.
    side.converter.reset();
    side.staging.reset();
  }
  if (!side.converter) {
    side.converter = CreateL16Converter(block, side.input);
    // On failure both pointers stay null, so the next block tries again. This block's frames are
    // not kept.
    if (!side.converter) return false;
    side.staging = std::make_unique<AudioQueue>(block.Format());
  }
  if (silent)
    side.staging->PushSilence(block.FrameCount());
  else
    side.staging->PushFrom(block.FrameCount(), block);
  // Frames the converter keeps back for interpolation stay staged for the next block.
  const bool converted = side.converter->Convert(*side.staging, side.input);
  // With the 16 kHz mix format, 4000 ms is 64000 frames. With 70000 frames waiting, 6000 are
  // consumed and 64000 remain.
  const uint32_t limit = side.input.FramesForMsec(kInputLimitMs);
  if (side.input.FrameCount() > limit) {
    const uint32_t dropped = side.input.ConsumeFrames(side.input.FrameCount() - limit);
    TRACE_LOG(TRACE_DEBUG1, "Dropped " << dropped << " unexported " << name << " frames");
  }
  // The conversion result is returned even when frames were dropped above.
  return converted;
}

bool audioPktFrameWriter::StartStream() {
  // A non-null encoder_ is what Export takes as a started stream, so every failure path below must
  // end in the reset.
  encoder_ = std::make_unique<Vorbis_Encoder>(kMixFormat, kMixFormat);
  bool started = false;
  VorbisPacket identification;
  VorbisPacket comment;
  VorbisPacket setup;
  if (encoder_->IsInvalid()) {
    TRACE_LOG(TRACE_WARNING, "Unable to construct vorbis encoder");
  } else if (!encoder_->GetHeaders(&identification, &comment, &setup)) {
    TRACE_LOG(TRACE_WARNING, "Unable to get vorbis headers");
  } else if (identification.bytes >= 255 || comment.bytes >= 255) {
    TRACE_LOG(TRACE_WARNING, "Unable to construct private data chunk, header.bytes = "
                                 << identification.bytes << ", header_comm.bytes = " << comment.bytes);
  } else {
    // The fresh header leaves timestampNs at 0 for the codec-private chunk. ExportPackets later
    // reuses chunkHeader_ and changes only the time stamp and payload length.
    chunkHeader_ = webmChunkHdr_t{};
    chunkHeader_.id = static_cast<int32_t>(ssrc);
    chunkHeader_.sampleRate = static_cast<int32_t>(kMixFormat.SampleRate());
    chunkHeader_.channels = static_cast<int32_t>(kMixFormat.Channels());
    const std::vector<uint8_t> codecPrivate = MakeVorbisCodecPrivate(identification, comment, setup);
    chunkHeader_.payloadBytes = static_cast<int32_t>(codecPrivate.size());
    TRACE_LOG(TRACE_DEBUG1, "codec_private_length = " << chunkHeader_.payloadBytes);
    chunk_.resize(webmChunkHdr_t::kBytes + codecPrivate.size());
    chunkHeader_.Encode(chunk_.data());
    std::copy(codecPrivate.begin(), codecPrivate.end(), chunk_.begin() + webmChunkHdr_t::kBytes);
    const int frameSize = static_cast<int>(chunk_.size());
    // If the host refuses this chunk, the stream counts as not started, and the next Export builds
    // a new encoder and offers the header again.
    started = ExportWebmChunk(chunk_.data(), frameSize);
    if (started)
      TRACE_LOG(TRACE_DEBUG1, "Exported header, frameSize = " << frameSize);
    else
      TRACE_LOG(TRACE_WARNING, "Unable to export header, frameSize = " << frameSize);
  }
  // Any failure starts again from a new encoder on the next tick.
  if (!started) encoder_.reset();
  return started;
}

void audioPktFrameWriter::Mix(AudioMixer& mix) {
  // framesMixed becomes nonzero once a side has been mixed. From then on, an empty side holds the
  // other back up to the lead limit instead of being passed over.
  if (tx_.input.IsEmpty() && tx_.framesMixed == 0) {
    rx_.framesMixed += rx_.input.FrameCount();
    mix.MoveAllFrom(rx_.input);
    return;
  }
  if (rx_.input.IsEmpty() && rx_.framesMixed == 0) {
    tx_.framesMixed += tx_.input.FrameCount();
    mix.MoveAllFrom(tx_.input);
    return;
  }
  // On equal counts, rx is taken as the shorter side.
  Side& shorter = tx_.input.FrameCount() < rx_.input.FrameCount() ? tx_ : rx_;
  Side& longer = &shorter == &tx_ ? rx_ : tx_;
  // A side that stalls may hold the other back only so far: the excess is mixed against silence.
  const uint32_t lead = longer.input.FrameCount() - shorter.input.FrameCount();
  const uint32_t leadLimit = longer.input.FramesForMsec(kLeadLimitMs);
  if (lead > leadLimit) shorter.input.PushSilence(lead - leadLimit);
  mix.MoveAllFrom(shorter.input);
  // This reads the mixer's count as the common length, so mix must be empty on entry, as Export's
  // new mixer is.
  const uint32_t common = mix.FrameCount();
  AudioMixer second(kMixFormat);
  longer.input.PopTo(common, second);
  mix.Add(second);
  tx_.framesMixed += common;
  rx_.framesMixed += common;
}

void audioPktFrameWriter::Export() {
  // While the stream is not started, each Export retries StartStream. Meanwhile the inputs keep
  // collecting, bounded by kInputLimitMs.
  if (!encoder_ && !StartStream()) return;
  if (tx_.input.IsEmpty() && rx_.input.IsEmpty()) {
    TRACE_LOG(TRACE_DEBUG1, "No data to mix");
    return;
  }
  AudioMixer mix(kMixFormat);
  Mix(mix);
  AudioQueue samples(kMixFormat);
  mix.MoveAllTo(samples);
  const uint32_t frames = samples.FrameCount();
  // On failure the mixed frames are lost with the local queue, and no packets are taken this time.
  if (!encoder_->Submit(samples)) {
    TRACE_LOG(TRACE_WARNING, "Unable to consume " << frames << " blocks");
    return;
  }
  ExportPackets();
}

void audioPktFrameWriter::ExportPackets() {
  VorbisPacket packet;
  while (encoder_->NextPacket(&packet)) {
    const int64_t now = GetTimeMs();
    // The first packet's wall-clock time becomes the base that every later stamp is measured from.
    if (msecStartTime == 0) {
      msecStartTime = now;
      TRACE_LOG(TRACE_DEBUG1, "msecStartTime = " << msecStartTime);
    }
    const int64_t elapsed = now - msecStartTime;
    // Integer arithmetic truncates here. For example, granule 32000 at 16000 Hz gives 2000 ms. If
    // only 1500 ms of wall time has passed, the stamp is start plus 2000 ms. If 2500 ms has
    // passed, it is start plus 2500 ms, then scaled to nanoseconds.
    const int64_t granuleTime = packet.granulePosition * 1000 / chunkHeader_.sampleRate;
    // Signed: a wall clock set back must not stamp a packet before its own audio time.
    chunkHeader_.timestampNs = (msecStartTime + std::max(granuleTime, elapsed)) * 1000000;
    chunkHeader_.payloadBytes = packet.bytes;
    // chunk_ is resized for each packet, so the header and payload always fill it exactly.
    chunk_.resize(webmChunkHdr_t::kBytes + static_cast<size_t>(packet.bytes));
    chunkHeader_.Encode(chunk_.data());
    std::copy(packet.data, packet.data + packet.bytes, chunk_.begin() + webmChunkHdr_t::kBytes);
    const bool exported = ExportWebmChunk(chunk_.data(), static_cast<int>(chunk_.size()));
    // Either way the packet is gone: a refused chunk is not offered again.
    TRACE_LOG(exported ? 7 : TRACE_WARNING,
              (exported ? "Exported frame, frameSize = <" : "Unable to export frame, frameSize = <")
                  << packet.bytes << ">, msecStartTime = " << msecStartTime << ", elapsed = " << elapsed
                  << ", granuleTime = " << granuleTime << ", granulepos = " << packet.granulePosition
                  << ", packetno = " << packet.packetNumber);
  }
}
