// Recordings for the playback and conversion tests: Speex tones written as plain and composite packet files
// record by record (no clock involved), and WAV files read back through sox.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/CodecTestSignals.h"
#include "audio/MediaTestFiles.h"
#include "audio/PktTestFiles.h"
#include "audio/codec/AudioEncoder.h"
#include "audio/file/WavAudioFile.h"
#include "rtp/ByteOrder.h"
#include "rtp/RTP_Packet.h"
#include "runtime/Allocator.h"

namespace recfiles {

using pkttest::Bytes;

constexpr int64_t kPacketMs = 20;

// One stream of a recording: a tone from startMs for ms milliseconds, one packet per 20 ms.
struct Stream {
  uint32_t ssrc;
  double hz;
  int64_t startMs;  // after the recording's first record
  int64_t ms;
};

// The RTP packets of a Speex tone at 16 kHz, sequence numbers from 1.
inline std::vector<Bytes> SpeexTone(uint32_t ssrc, double hz, int64_t ms) {
  using nq::audio::AudioFormat;
  const AudioFormat pcm(nq::audio::AUDIO_L16, 16000, 1);
  AudioEncoder* encoder = AudioEncoder::Create(pcm, AudioFormat::FromName("SPEEX-16K-MONO"));
  AudioQueue block(pcm);
  const uint32_t frames = static_cast<uint32_t>(16 * ms);
  const std::vector<int16_t> samples = codec_test::Sine(frames, 16000, hz, {8000.0});
  block.PushFrames(frames, samples.data());
  encoder->Push(block);
  std::vector<Bytes> packets;
  RTP_Packet packet(12, nullptr, 0);
  while (encoder->Encode(packet)) {
    encoder->StampTimestamp(packet);
    Bytes bytes(packet.GetBuffer(), packet.GetBuffer() + packet.GetLength());
    nq::rtp::Put16(bytes.data() + 2, static_cast<uint16_t>(packets.size() + 1));
    nq::rtp::Put32(bytes.data() + 8, ssrc);
    packets.push_back(std::move(bytes));
  }
  NQ_ALLOCATOR.Delete(encoder);
  return packets;
}

// A plain packet file of one stream whose first record is at firstEt [ms since 1970].
inline void WritePkt(const std::string& path, const Stream& stream, int64_t firstEt) {
  Bytes file;
  const std::vector<Bytes> packets = SpeexTone(stream.ssrc, stream.hz, stream.ms);
  for (size_t i = 0; i < packets.size(); ++i) {
    const uint32_t ts = nq::rtp::Get32(packets[i].data() + 4);
    pkttest::AppendPlain(file, packets[i], ts, firstEt + stream.startMs + static_cast<int64_t>(i) * kPacketMs);
  }
  pkttest::WriteFile(path, file);
}

// A composite packet file of the streams, records in time order, whose first record is at firstEt.
inline void WriteNqm(const std::string& path, const std::vector<Stream>& streams, int64_t firstEt) {
  struct Record {
    int64_t et;
    uint32_t ssrc;
    Bytes packet;
  };
  std::vector<Record> records;
  for (const Stream& stream : streams) {
    std::vector<Bytes> packets = SpeexTone(stream.ssrc, stream.hz, stream.ms);
    for (size_t i = 0; i < packets.size(); ++i)
      records.push_back({firstEt + stream.startMs + static_cast<int64_t>(i) * kPacketMs, stream.ssrc, packets[i]});
  }
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.et < b.et; });
  Bytes file;
  for (const Record& r : records)
    pkttest::AppendComposite(file, r.packet, nq::rtp::Get32(r.packet.data() + 4), r.ssrc, r.et, true);
  pkttest::WriteFile(path, file);
}

// One second of a 16 kHz mono tone as a WAV file.
inline void WriteToneWav(const std::string& path, double hz, double seconds = 1) {
  nq::audio::AudioFormat format(nq::audio::AUDIO_L16, 16000, 1);
  WavAudioFileWriter writer(path);
  AudioQueue queue(format);
  const uint32_t frames = static_cast<uint32_t>(16000 * seconds);
  const std::vector<int16_t> samples = codec_test::Sine(frames, 16000, hz, {8000.0});
  queue.PushFrames(frames, samples.data());
  writer.Write(queue);
}

// The samples of a WAV file as sox decodes them (16-bit, 16 kHz, mono); empty when sox cannot read it.
inline std::vector<double> SoxSamples(const std::string& path) {
  const std::string raw = mediatest::CommandOutput("sox '" + path + "' -t raw -e signed -b 16 -r 16000 -c 1 - 2>/dev/null");
  std::vector<double> samples;
  for (size_t i = 0; i + 1 < raw.size(); i += 2)
    samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8)));
  return samples;
}

// The power at hz of the samples from fromMs to toMs (16 kHz).
inline double PowerBetween(const std::vector<double>& samples, double hz, int64_t fromMs, int64_t toMs) {
  const size_t from = static_cast<size_t>(fromMs * 16);
  const size_t to = std::min(samples.size(), static_cast<size_t>(toMs * 16));
  if (from >= to) return 0;
  return codec_test::PowerAt(std::vector<double>(samples.begin() + from, samples.begin() + to), 16000, hz);
}

}  // namespace recfiles
