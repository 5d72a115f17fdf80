// Helpers for the Vorbis and WebM tests: decoding packets with libvorbis, and an Ogg file
// for the ffmpeg command-line tool.
#pragma once

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/CodecTestSignals.h"

namespace vorbistest {

using Packet = std::vector<uint8_t>;

// Root mean square of x from sample from on.
inline double Rms(const std::vector<double>& x, size_t from = 0) {
  return x.size() > from ? std::sqrt(codec_test::Energy(std::vector<double>(x.begin() + from, x.end()))) : 0.0;
}

// A 16 kHz mono sine (repeated blocks of it fit a whole number of periods for the test tones).
inline std::vector<int16_t> Sine(uint32_t frames, double hz, double amplitude) {
  return codec_test::Sine(frames, 16000, hz, {amplitude});
}

// What libvorbis makes of three header packets and the audio packets after them.
struct Decoded {
  bool ok = false;
  int channels = 0;
  long rate = 0;
  std::vector<std::vector<double>> pcm;  // per channel, in [-1, 1]
  std::vector<int64_t> endSample;        // per audio packet: samples decoded once it was taken
};

inline Decoded Decode(const std::vector<Packet>& packets) {
  Decoded out;
  if (packets.size() < 3) return out;
  vorbis_info vi;
  vorbis_comment vc;
  vorbis_info_init(&vi);
  vorbis_comment_init(&vc);
  bool headersOk = true;
  for (size_t i = 0; i < 3 && headersOk; ++i) {
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(packets[i].data());
    op.bytes = static_cast<long>(packets[i].size());
    op.b_o_s = i == 0;
    op.granulepos = -1;
    op.packetno = static_cast<ogg_int64_t>(i);
    headersOk = vorbis_synthesis_headerin(&vi, &vc, &op) == 0;
  }
  if (headersOk) {
    out.channels = vi.channels;
    out.rate = vi.rate;
    out.pcm.resize(static_cast<size_t>(vi.channels));
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_synthesis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    int64_t total = 0;
    out.ok = true;
    for (size_t i = 3; i < packets.size(); ++i) {
      ogg_packet op{};
      op.packet = const_cast<unsigned char*>(packets[i].data());
      op.bytes = static_cast<long>(packets[i].size());
      op.packetno = static_cast<ogg_int64_t>(i);
      op.granulepos = -1;
      if (vorbis_synthesis(&vb, &op) != 0 || vorbis_synthesis_blockin(&vd, &vb) != 0) {
        out.ok = false;
        break;
      }
      float** pcm = nullptr;
      int n;
      while ((n = vorbis_synthesis_pcmout(&vd, &pcm)) > 0) {
        for (int c = 0; c < vi.channels; ++c) out.pcm[c].insert(out.pcm[c].end(), pcm[c], pcm[c] + n);
        vorbis_synthesis_read(&vd, n);
        total += n;
      }
      out.endSample.push_back(total);
    }
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
  }
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}

// Writes the packets as an Ogg Vorbis file; granule positions come from a libvorbis decode of them.
inline bool WriteOgg(const std::string& path, const std::vector<Packet>& packets) {
  const Decoded decoded = Decode(packets);
  if (!decoded.ok) return false;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  ogg_stream_state os;
  ogg_stream_init(&os, 0x4E51);
  ogg_page page;
  auto writePage = [&](const ogg_page& p) {
    std::fwrite(p.header, 1, static_cast<size_t>(p.header_len), file);
    std::fwrite(p.body, 1, static_cast<size_t>(p.body_len), file);
  };
  for (size_t i = 0; i < packets.size(); ++i) {
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(packets[i].data());
    op.bytes = static_cast<long>(packets[i].size());
    op.b_o_s = i == 0;
    op.e_o_s = i + 1 == packets.size();
    op.packetno = static_cast<ogg_int64_t>(i);
    op.granulepos = i < 3 ? 0 : decoded.endSample[i - 3];
    ogg_stream_packetin(&os, &op);
    // The identification header has the first page to itself.
    if (i == 0 || i == 2)
      while (ogg_stream_flush(&os, &page) != 0) writePage(page);
    else
      while (ogg_stream_pageout(&os, &page) != 0) writePage(page);
  }
  while (ogg_stream_flush(&os, &page) != 0) writePage(page);
  ogg_stream_clear(&os);
  return std::fclose(file) == 0;
}

// Decodes a file with the ffmpeg tool (its own Vorbis decoder) into 16 kHz mono samples in [-1, 1].
// Command: ffmpeg -v error -i <path> -f s16le -ac 1 -ar 16000 -
inline bool DecodeWithFfmpeg(const std::string& path, std::vector<double>& samples) {
  const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -f s16le -ac 1 -ar 16000 - 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  int16_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, sizeof(int16_t), 4096, pipe)) > 0)
    for (size_t i = 0; i < n; ++i) samples.push_back(buffer[i] / 32768.0);
  return ::pclose(pipe) == 0;
}

inline bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

}  // namespace vorbistest
