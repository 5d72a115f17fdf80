// Packet-file and media-file playback: mixing at the wall-clock time, damaged records, mixer lists, playback
// inside the send and receive codecs, and the offline mixdown to WAV checked with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "AudioTestSupport.h"
#include "CodecTestSignals.h"
#include "MediaTestFiles.h"
#include "PktTestFiles.h"
#include "audio/codec/PacketMixer.h"
#include "audio/codec/RxCodec.h"
#include "audio/codec/TxCodec.h"
#include "audio/file/WavAudioFile.h"
#include "audio/pktfile/HostCallbacks.h"
#include "platform/Clock.h"
#include "rtp/ByteOrder.h"
#include "runtime/Timer.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;
using pkttest::Bytes;

namespace {

const AudioFormat kMono16k(AUDIO_L16, 16000, 1);
constexpr uint32_t kBlockFrames = 320;  // 20 ms
constexpr int kL16Mono16k = 112;        // payload type of L16-16K-MONO

// Records to a file through the host's write callback, as a host recording a call does.
FILE* hostFile = nullptr;
size_t HostWrite(const void* data, size_t size, size_t count, FILE*) { return fwrite(data, size, count, hostFile); }

class PacketMixerTest : public ::testing::Test {
 protected:
  int64_t Now() { return nq::platform::WallMs(); }

  // Records seconds of a tone at hz through a send codec into fileName, 20 ms of clock per block.
  void RecordTone(TxCodec& tx, double hz, double seconds, const std::function<void(RTP_Packet&)>& onPacket = {}) {
    AudioQueue block(kMono16k);
    RTP_Packet packet(12, nullptr, 0);
    for (uint32_t b = 0; b < static_cast<uint32_t>(seconds * 50); ++b) {
      const auto samples = codec_test::Sine(kBlockFrames, 16000, hz, {8000.0}, b * kBlockFrames);
      block.PushFrames(kBlockFrames, samples.data());
      ASSERT_TRUE(tx.Encode(block));
      while (tx.GetPacket(packet))
        if (onPacket) onPacket(packet);
      clock_->AdvanceMs(20);
    }
  }

  std::string RecordTonePkt(const std::string& name, double hz, double seconds) {
    const std::string path = dir_.File(name);
    TxCodec tx(kMono16k, AudioFormat::FromName("L16-16K-MONO"));
    EXPECT_TRUE(tx.OpenWriter(path, 0x1234, ""));
    RecordTone(tx, hz, seconds);
    return path;
  }

  // One block of silence with the mixer's audio due at now added.
  static std::vector<int16_t> Mix(PacketMixer& mixer, int64_t now, uint32_t frames = kBlockFrames) {
    AudioMixer mix(kMono16k);
    mix.PushSilence(frames);
    mixer.MixInto(mix, now);
    AudioQueue out(kMono16k);
    mix.MoveAllTo(out);
    EXPECT_EQ(out.FrameCount(), frames);
    return codec_test::Samples(out);
  }

  static double Energy(const std::vector<int16_t>& samples) {
    return codec_test::Energy(std::vector<double>(samples.begin(), samples.end()));
  }
  static double Power(const std::vector<int16_t>& samples, double hz) {
    return codec_test::PowerAt(std::vector<double>(samples.begin(), samples.end()), 16000, hz);
  }

  nq::platform::ScopedManualClock clock_;
  pkttest::TempDir dir_;
};

TEST_F(PacketMixerTest, PacketFilePlaysAtItsTime) {
  const int64_t recorded = Now();
  const std::string path = RecordTonePkt("tone.pkt", 440, 1.0);
  clock_->AdvanceMs(10000);

  PacketMixer mixer(path, 0xFFFFFFFF);
  ASSERT_FALSE(mixer.IsInvalid());
  EXPECT_EQ(mixer.FirstTimestamp(), recorded);
  EXPECT_EQ(mixer.LastTimestamp(), recorded + 980);
  // The first recorded moment plays 100 ms from now.
  mixer.Seek(Now() + 100 - recorded, Now());
  for (int16_t s : Mix(mixer, Now())) ASSERT_EQ(s, 0);
  clock_->AdvanceMs(100);
  std::vector<int16_t> heard;
  for (int i = 0; i < 25; ++i) {
    const auto block = Mix(mixer, Now());
    heard.insert(heard.end(), block.begin(), block.end());
    clock_->AdvanceMs(20);
  }
  const std::vector<int16_t> tail(heard.begin() + heard.size() / 2, heard.end());
  EXPECT_GT(Power(tail, 440), 0.8 * 8000.0 * 8000.0 / 2);
  // Long after the end: once the jitter buffer (at most 125 ms) has played out, silence.
  clock_->AdvanceMs(5000);
  for (int i = 0; i < 10; ++i) Mix(mixer, Now());
  for (int16_t s : Mix(mixer, Now())) ASSERT_EQ(s, 0);
}

TEST_F(PacketMixerTest, VolumeAppliesToMediaFilesOnly) {
  const std::string path = RecordTonePkt("tone.pkt", 440, 0.5);
  const int64_t first = Now() - 500;
  clock_->AdvanceMs(1000);
  PacketMixer full(path, 0xFFFFFFFF), half(path, 0xFFFFFFFF);
  half.SetVolume(50);
  full.Seek(Now() - first, Now());
  half.Seek(Now() - first, Now());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Mix(full, Now()), Mix(half, Now()));
    clock_->AdvanceMs(20);
  }
}

TEST_F(PacketMixerTest, DamagedRecordsAreSkipped) {
  const int64_t t = Now() - 10000;
  auto packet = [](uint32_t ts, size_t size) {
    Bytes p = pkttest::Rtp(0xABCD, 1, ts, size, 0x11);
    p[1] = kL16Mono16k;
    return p;
  };
  Bytes file;
  Bytes good = packet(0, 12 + 320);
  pkttest::AppendPlain(file, good, 0, t);
  Bytes csrcs = packet(160, 20);  // claims 15 CSRCs: 60 bytes that are not there
  csrcs[0] = 0x8F;
  pkttest::AppendPlain(file, csrcs, 160, t + 10);
  Bytes padded = packet(320, 12 + 320 + 4);  // 4 bytes of padding after 320 bytes of audio
  padded[0] = 0xA0;
  padded.back() = 4;
  pkttest::AppendPlain(file, padded, 320, t + 20);
  Bytes extension = packet(480, 24);  // an extension of 255 words in a 24-byte packet
  extension[0] = 0x90;
  extension[14] = 0;
  extension[15] = 0xFF;
  pkttest::AppendPlain(file, extension, 480, t + 30);
  Bytes version = packet(640, 100);  // version 1
  version[0] = 0x40;
  pkttest::AppendPlain(file, version, 640, t + 40);
  Bytes padAfterCsrc = packet(720, 12 + 4 + 8);  // one CSRC, 8 payload bytes, a padding count of 10
  padAfterCsrc[0] = 0xA1;
  padAfterCsrc.back() = 10;
  pkttest::AppendPlain(file, padAfterCsrc, 720, t + 45);
  Bytes last = packet(800, 12 + 320);
  pkttest::AppendPlain(file, last, 800, t + 50);
  const std::string path = dir_.File("damaged.pkt");
  pkttest::WriteFile(path, file);

  PacketMixer mixer(path, 0xFFFFFFFF);
  ASSERT_FALSE(mixer.IsInvalid());
  mixer.Seek(Now() - t, Now());
  clock_->AdvanceMs(50);
  RTP_Packet out(12, nullptr, 0);
  std::vector<std::pair<uint32_t, uint32_t>> played;  // timestamp, payload bytes
  while (mixer.NextPacket(out, Now())) {
    EXPECT_EQ(out.GetPayloadType(), kL16Mono16k);
    EXPECT_EQ(out.GetHeaderLength(), 12u);
    played.emplace_back(out.GetTimestamp(), out.GetPayloadLength());
  }
  EXPECT_EQ(played, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 320}, {320, 320}, {800, 320}}));
}

TEST_F(PacketMixerTest, LoopingFileDueAllAtOnceStillEndsTheMix) {
  // One real record whose packet ends in a look-alike record with a later time: the file's span is 5 ms,
  // but every pass over it plays at once, so a looping reader is never left waiting.
  const int64_t t = Now() - 10000;
  Bytes packet = pkttest::Rtp(0xABCD, 1, 0, 12 + 320 + 36, 0);
  packet[1] = kL16Mono16k;
  Bytes fake;
  pkttest::AppendPlain(fake, pkttest::Rtp(0xABCD, 2, 160, 20), 160, t + 5);
  std::copy(fake.begin(), fake.end(), packet.end() - static_cast<long>(fake.size()));
  Bytes file;
  pkttest::AppendPlain(file, packet, 0, t);
  const std::string path = dir_.File("loop.pkt");
  pkttest::WriteFile(path, file);

  PacketMixer mixer(path, 0xFFFFFFFF);
  ASSERT_FALSE(mixer.IsInvalid());
  EXPECT_EQ(mixer.LastTimestamp(), t + 5);
  mixer.SetLoop(true);
  mixer.Seek(Now() - t, Now());
  Mix(mixer, Now());  // returns: at most kMaxRecordsPerMix records per mix
}

TEST_F(PacketMixerTest, MixerListsFromFileNames) {
  // A composite call with two audio streams and a video stream, recorded through the host's callback.
  const std::string call = dir_.File("call.nqm");
  hostFile = fopen(call.c_str(), "wb");
  ASSERT_NE(hostFile, nullptr);
  SetAudioWriteCallback(&HostWrite);
  {
    TxCodec tx(kMono16k, AudioFormat::FromName("L16-16K-MONO"));
    RxCodec rx(kMono16k);
    ASSERT_TRUE(tx.OpenWriter(dir_.File("unused.nqm"), 0x5000, "NULL"));
    ASSERT_TRUE(rx.OpenWriter(dir_.File("unused.nqm"), 0x0100, "NULL"));
    RecordTone(tx, 440, 0.2, [&](RTP_Packet& p) {
      Bytes copy(p.GetBuffer(), p.GetBuffer() + p.GetLength());
      rx.Push(static_cast<int>(copy.size()), copy.data());
    });
  }
  SetAudioWriteCallback(nullptr);
  fclose(hostFile);
  clock_->AdvanceMs(1000);

  PacketMixerList list;
  ASSERT_TRUE(AddPacketMixer(list, call));
  ASSERT_EQ(list.size(), 2u);
  const int64_t first = list[0]->FirstTimestamp();
  EXPECT_EQ(MixerListFirstTimestamp(list), static_cast<uint64_t>(first));
  EXPECT_EQ(MixerListLastTimestamp(list), static_cast<uint64_t>(first + 180));
  EXPECT_EQ(MixerListDuration(list), 180u);

  // Plain files: one mixer with the all-streams SSRC, also for ".PKT" inside the name.
  const std::string plain = RecordTonePkt("x.PKT.rec", 440, 0.1);
  clock_->AdvanceMs(1000);
  ASSERT_TRUE(AddPacketMixer(list, plain));
  EXPECT_EQ(list.size(), 3u);
  // A file that cannot be played: false, the mixers made before stay.
  EXPECT_FALSE(AddPacketMixer(list, dir_.File("absent.pkt")));
  EXPECT_FALSE(AddPacketMixer(list, dir_.File("absent.mkv")));
  EXPECT_EQ(list.size(), 3u);
  ClearMixerList(list);
}

TEST_F(PacketMixerTest, CodecsSeekAndTimeTheirPlayback) {
  const int64_t recorded = Now();
  const std::string path = RecordTonePkt("tone.pkt", 440, 1.0);
  clock_->AdvanceMs(2000);
  RxCodec rx(kMono16k);
  EXPECT_FALSE(rx.HasMixers());
  EXPECT_EQ(rx.Seek(0, Now()), 0);
  ASSERT_TRUE(rx.AddMixer(path));
  EXPECT_TRUE(rx.HasMixers());
  EXPECT_EQ(rx.Duration(), 980u);
  EXPECT_EQ(rx.Seek(500, Now()), Now() - 500 - recorded);

  // Playback is mixed into the heard audio only with the flag.
  AudioQueue quiet(kMono16k), heard(kMono16k);
  rx.Pull(quiet, kBlockFrames, false);
  for (int i = 0; i < 5; ++i) {
    clock_->AdvanceMs(20);
    rx.Pull(heard, kBlockFrames, true);
  }
  EXPECT_EQ(quiet.FrameCount(), kBlockFrames);
  EXPECT_EQ(Energy(codec_test::Samples(quiet)), 0);
  EXPECT_EQ(heard.FrameCount(), 5 * kBlockFrames);
  EXPECT_GT(Energy(codec_test::Samples(heard)), 1e6);
  rx.Close();
  EXPECT_FALSE(rx.HasMixers());
}

TEST_F(PacketMixerTest, MixdownOfARecordedCall) {
  if (!mediatest::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  // Our side says 440 Hz into a plain file; the far end's 1000 Hz arrives and is recorded in another.
  const std::string sent = dir_.File("sent.pkt");
  const std::string heard = dir_.File("heard.pkt");
  {
    TxCodec tx(kMono16k, AudioFormat::FromName("L16-16K-MONO"));
    TxCodec far(kMono16k, AudioFormat::FromName("PCMU-16K-MONO"));
    RxCodec rx(kMono16k);
    ASSERT_TRUE(tx.OpenWriter(sent, 0x7777, ""));
    ASSERT_TRUE(rx.OpenWriter(heard, 0, ""));
    AudioQueue ours(kMono16k), theirs(kMono16k);
    RTP_Packet packet(12, nullptr, 0);
    for (uint32_t b = 0; b < 100; ++b) {  // 2 s
      auto a = codec_test::Sine(kBlockFrames, 16000, 440, {6000.0}, b * kBlockFrames);
      auto c = codec_test::Sine(kBlockFrames, 16000, 1000, {6000.0}, b * kBlockFrames);
      ours.PushFrames(kBlockFrames, a.data());
      theirs.PushFrames(kBlockFrames, c.data());
      ASSERT_TRUE(tx.Encode(ours));
      while (tx.GetPacket(packet)) {
      }
      ASSERT_TRUE(far.Encode(theirs));
      while (far.GetPacket(packet)) ASSERT_TRUE(rx.Push(static_cast<int>(packet.GetLength()), packet.GetBuffer()));
      clock_->AdvanceMs(20);
    }
  }
  clock_->AdvanceMs(60000);
  const std::string wav = dir_.File("call.wav");
  ASSERT_TRUE(MixPacketFilesToWav({sent, heard, dir_.File("absent.pkt")}, wav));

  // Both streams span 1980 ms: 198 blocks of 10 ms at 16 kHz mono.
  const std::string probe = mediatest::CommandOutput(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts -of default=nw=1 '" + wav +
      "'");
  EXPECT_EQ(probe, "codec_name=pcm_s16le\nsample_rate=16000\nchannels=1\nduration_ts=31680\n");
  WavAudioFileReader reader(wav);
  ASSERT_FALSE(reader.IsInvalid());
  AudioQueue all(kMono16k);
  reader.Read(31680, all);
  const auto samples = codec_test::Samples(all);
  const std::vector<int16_t> tail(samples.begin() + 16000, samples.end());
  EXPECT_GT(Power(tail, 440), 0.5 * 6000.0 * 6000.0 / 2);
  EXPECT_GT(Power(tail, 1000), 0.5 * 6000.0 * 6000.0 / 2);
}

TEST_F(PacketMixerTest, MixdownWritesWholeBlocksOverTheSpan) {
  // Two records 25 ms apart: blocks at t = 0, 10 and 20.
  const int64_t t = Now() - 5000;
  Bytes file;
  Bytes p = pkttest::Rtp(1, 1, 0, 12 + 320, 0);
  p[1] = kL16Mono16k;
  pkttest::AppendPlain(file, p, 0, t);
  pkttest::AppendPlain(file, p, 160, t + 25);
  const std::string path = dir_.File("short.pkt");
  pkttest::WriteFile(path, file);
  const std::string wav = dir_.File("short.wav");
  ASSERT_TRUE(MixPacketFilesToWav({path}, wav));
  EXPECT_EQ(pkttest::ReadFile(wav).size(), 44u + 3 * 160 * 2);
}

TEST_F(PacketMixerTest, MixdownRefusals) {
  const std::string wav = dir_.File("out.wav");
  // Nothing playable.
  EXPECT_FALSE(MixPacketFilesToWav({dir_.File("absent.pkt")}, wav));
  // A span beyond what a WAV file holds (about 37 hours at 16 kHz): refused at once, no file made.
  const int64_t t = Now() - 200LL * 3600 * 1000;
  Bytes early, late;
  Bytes p = pkttest::Rtp(1, 1, 0, 12 + 320, 0);
  p[1] = kL16Mono16k;
  pkttest::AppendPlain(early, p, 0, t);
  pkttest::AppendPlain(early, p, 160, t + 20);
  pkttest::AppendPlain(late, p, 0, t + 40LL * 3600 * 1000);
  pkttest::AppendPlain(late, p, 160, t + 40LL * 3600 * 1000 + 20);
  pkttest::WriteFile(dir_.File("early.pkt"), early);
  pkttest::WriteFile(dir_.File("late.pkt"), late);
  const int64_t started = nq::platform::MonotonicMs();
  EXPECT_FALSE(MixPacketFilesToWav({dir_.File("early.pkt"), dir_.File("late.pkt")}, wav));
  EXPECT_TRUE(pkttest::ReadFile(wav).empty());
  EXPECT_EQ(nq::platform::MonotonicMs(), started);
  // A WAV name that cannot be opened.
  EXPECT_FALSE(MixPacketFilesToWav({dir_.File("early.pkt")}, dir_.File("out.mp3")));
}

// A WAV file that stops growing at 4 KiB, behind two streams of 30 s written before the limit: the WAV writer's
// first write comes up short at the limit, and that failed write ends the mixdown, with the streams' decoding
// stopped wherever it had got to.
TEST_F(PacketMixerTest, MixdownEndsAtTheFirstFailedWrite) {
  Bytes p = pkttest::Rtp(1, 1, 0, 12 + 320, 0);
  p[1] = kL16Mono16k;
  Bytes a, b;
  for (uint32_t i = 0; i < 1500; ++i) {
    pkttest::AppendPlain(a, p, 160 * i, Now() - 40000 + 20 * i);
    pkttest::AppendPlain(b, p, 160 * i, Now() - 39990 + 20 * i);
  }
  pkttest::WriteFile(dir_.File("a.pkt"), a);
  pkttest::WriteFile(dir_.File("b.pkt"), b);
  ASSERT_EQ(pkttest::ReadFile(dir_.File("a.pkt")).size(), a.size());
  ASSERT_EQ(pkttest::ReadFile(dir_.File("b.pkt")).size(), b.size());
  const std::string full = dir_.File("full.wav");
  audiotest::ScopedFileSizeLimit limit(4096);
  if (!limit.Active()) GTEST_SKIP() << "cannot limit the file size";
  EXPECT_FALSE(MixPacketFilesToWav({dir_.File("a.pkt"), dir_.File("b.pkt")}, full));
  std::error_code error;
  EXPECT_EQ(std::filesystem::file_size(full, error), 4096u) << error.message();
}

// Recordings for the mixdown's byte-exact checks: Speex 16 kHz calls with the faults a real recording holds.
class MixdownDigest : public PacketMixerTest {
 protected:
  // packets Speex packets of a tone (RTP header included), one per 20 ms of audio.
  static std::vector<Bytes> SpeexTone(double hz, double amplitude, uint32_t packets) {
    TxCodec tx(kMono16k, AudioFormat::FromName("SPEEX-16K-MONO"));
    AudioQueue block(kMono16k);
    RTP_Packet packet(12, nullptr, 0);
    std::vector<Bytes> out;
    for (uint32_t b = 0; out.size() < packets; ++b) {
      const auto samples = codec_test::Sine(kBlockFrames, 16000, hz, {amplitude}, b * kBlockFrames);
      block.PushFrames(kBlockFrames, samples.data());
      EXPECT_TRUE(tx.Encode(block));
      while (tx.GetPacket(packet) && out.size() < packets)
        out.emplace_back(packet.GetBuffer(), packet.GetBuffer() + packet.GetLength());
    }
    return out;
  }

  // One side of a call as records (timestamp, arrival time, packet) with losses, reordering, duplicates,
  // damaged and empty records, a payload of noise, a silent stretch longer than concealment covers and a
  // timestamp jump; arrival times jitter by up to 12 ms.
  struct Record {
    uint32_t ts;
    int64_t et;
    Bytes packet;
  };
  static std::vector<Record> DamagedSide(double hz, double amplitude, uint32_t packets, int64_t start, uint32_t ssrc) {
    const std::vector<Bytes> tone = SpeexTone(hz, amplitude, packets);
    std::vector<Record> side;
    uint32_t ts = 0;
    for (uint32_t i = 0; i < packets; ++i, ts += 320) {
      const int64_t et = start + static_cast<int64_t>(i) * 20 + (i * 7) % 13;
      if (i % 41 == 5 || (i >= 200 && i < 320)) continue;  // lost; a 2.4 s silence
      if (i == 450) ts += 16000 * 3;                       // the sender's clock jumps 3 s
      Bytes packet = tone[i];
      nq::rtp::Put16(packet.data() + 2, static_cast<uint16_t>(i));
      nq::rtp::Put32(packet.data() + 4, ts);
      nq::rtp::Put32(packet.data() + 8, ssrc);
      if (i % 127 == 13) packet[0] = 0x40;                     // version 1: skipped
      if (i % 131 == 17) packet.resize(12);                    // no payload: concealed
      if (i % 137 == 19)                                       // noise the decoder reads as it can
        for (size_t k = 12; k < packet.size(); ++k) packet[k] = static_cast<uint8_t>(k * 73 + i);
      side.push_back({ts, et, packet});
      if (i % 97 == 11) side.push_back({ts, et + 1, packet});  // duplicated
      if (i % 53 == 7 && side.size() >= 2) {  // arrived before the packet sent ahead of it
        Record& later = side[side.size() - 1];
        Record& earlier = side[side.size() - 2];
        std::swap(later.ts, earlier.ts);
        std::swap(later.packet, earlier.packet);
      }
    }
    return side;
  }

  static Bytes PlainFile(const std::vector<Record>& side) {
    Bytes file;
    for (const Record& r : side) pkttest::AppendPlain(file, r.packet, r.ts, r.et);
    return file;
  }

  // 64-bit FNV-1a of the file's bytes.
  static uint64_t Digest(const std::string& path) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : pkttest::ReadFile(path)) h = (h ^ b) * 0x100000001b3ull;
    return h;
  }
};

// The conversion writes exactly the bytes it wrote when it mixed every stream block by block on the calling
// thread (digests of that output): any reordering of its work must leave the file as it was.
TEST_F(MixdownDigest, OutputStaysByteForByte) {
  const int64_t t = Now() - 3600 * 1000;
  // Both sides loud enough that their sum clips; the far end starts 3 s later and ends earlier.
  const std::vector<Record> near = DamagedSide(440, 20000, 700, t, 0x1111);
  const std::vector<Record> far = DamagedSide(1000, 20000, 600, t + 3007, 0x2222);
  pkttest::WriteFile(dir_.File("tx.pkt"), PlainFile(near));
  pkttest::WriteFile(dir_.File("rx.pkt"), PlainFile(far));
  // A composite call of the two sides and a video stream, and a third speaker in a plain file of its own.
  Bytes composite;
  for (size_t i = 0; i < std::max(near.size(), far.size()); ++i) {
    if (i < near.size()) pkttest::AppendComposite(composite, near[i].packet, near[i].ts, 0x1111, near[i].et, true);
    if (i < far.size()) pkttest::AppendComposite(composite, far[i].packet, far[i].ts, 0x2222, far[i].et, true);
    if (i % 5 == 0) pkttest::AppendComposite(composite, pkttest::Rtp(0x3333, 1, 0, 200), 0, 0x3333, t + 20 * i, false);
  }
  pkttest::WriteFile(dir_.File("call.nqm"), composite);
  pkttest::WriteFile(dir_.File("third.pkt"), PlainFile(DamagedSide(2500, 9000, 500, t + 1500, 0x4444)));

  const struct {
    const char* name;
    std::vector<std::string> files;
    uint64_t bytes;
    uint64_t digest;
  } cases[] = {
      {"two sides", {"tx.pkt", "rx.pkt"}, 480044, 0x5cf77e8d02ffb79eull},
      {"one side", {"rx.pkt"}, 383724, 0x2eca331e649e7f9dull},
      {"composite and a third", {"call.nqm", "third.pkt", "absent.pkt"}, 447724, 0xb2cfdb13146812b4ull},
  };
  for (const auto& c : cases) {
    std::vector<std::string> files;
    for (const std::string& f : c.files) files.push_back(dir_.File(f));
    const std::string wav = dir_.File("out.wav");
    ASSERT_TRUE(MixPacketFilesToWav(files, wav)) << c.name;
    EXPECT_EQ(pkttest::ReadFile(wav).size(), c.bytes) << c.name;
    EXPECT_EQ(Digest(wav), c.digest) << c.name << std::hex << " 0x" << Digest(wav);
  }
}

// A wall clock that moves on by a millisecond at every reading: code that reads it twice always sees time
// pass in between, as a busy machine makes it do now and then.
class TickingClock : public nq::platform::ClockSource {
 public:
  explicit TickingClock(int64_t wallMs) : us_(wallMs * 1000) {}
  int64_t MonotonicUs() override { return us_.load(); }
  int64_t WallUs() override { return us_.fetch_add(1000); }

 private:
  std::atomic<int64_t> us_;
};

// Many streams converted under the standing clock, under one that moves at every reading and on the system
// clock give the same file, the one mixing every block stream after stream gives (its digest): the
// conversion keeps to one time base, so no stream loses its first packets to the time its set-up takes.
TEST_F(MixdownDigest, ManyStreamsConvertAlikeWhateverTheClockDoes) {
  const int64_t t = Now() - 3600 * 1000;
  std::vector<std::string> files;
  for (uint32_t s = 0; s < 20; ++s) {
    Bytes file;
    for (uint32_t i = 0; i < 200; ++i) {
      Bytes p = pkttest::Rtp(0x1000 + s, static_cast<uint16_t>(i), 160 * i, 12 + 160);
      for (size_t k = 12; k < p.size(); ++k) p[k] = static_cast<uint8_t>((k * 37 + i * 11 + s * 5) & 0x7F);
      pkttest::AppendPlain(file, p, 160 * i, t + 20 * i);  // PCMU, 20 ms a packet
    }
    files.push_back(dir_.File("s" + std::to_string(s) + ".pkt"));
    pkttest::WriteFile(files.back(), file);
  }
  TickingClock ticking(Now());
  const struct {
    const char* name;
    nq::platform::ClockSource* clock;
  } runs[] = {{"standing", &clock_.clock()},
              {"ticking", &ticking},
              {"system", &nq::platform::SystemClock::Instance()},
              {"system", &nq::platform::SystemClock::Instance()},
              {"system", &nq::platform::SystemClock::Instance()}};
  const std::string wav = dir_.File("out.wav");
  for (const auto& run : runs) {
    nq::platform::SetClockSource(run.clock);
    const bool converted = MixPacketFilesToWav(files, wav);
    nq::platform::SetClockSource(&clock_.clock());
    ASSERT_TRUE(converted) << run.name;
    EXPECT_EQ(Digest(wav), 0xc94466c3baa4c12full) << run.name << std::hex << " 0x" << Digest(wav);
  }
}

class MediaPlayback : public PacketMixerTest {
 protected:
  void SetUp() override {
    if (!mediatest::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    // 3 s of 440 Hz at 16 kHz mono in Matroska.
    ASSERT_TRUE(mediatest::MakeMediaFile(
        "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=3 -c:a pcm_s16le", dir_.File("tone.mkv")));
    tone_ = dir_.File("tone.mkv");
  }
  std::string tone_;
};

TEST_F(MediaPlayback, PlaysAtItsTimeWithItsVolumeThenSilence) {
  PacketMixer full(tone_, 0xFFFFFFFF), half(tone_, 0xFFFFFFFF);
  ASSERT_FALSE(full.IsInvalid());
  EXPECT_EQ(full.FirstTimestamp(), 0);
  EXPECT_NEAR(full.LastTimestamp(), 3000, 10);
  half.SetVolume(50);
  // The file's start plays now.
  full.Seek(Now(), Now());
  half.Seek(Now(), Now());
  for (int i = 0; i < 10; ++i) {
    const auto a = Mix(full, Now());
    const auto b = Mix(half, Now());
    for (size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(b[k], a[k] / 2.0, 1.0) << i << " " << k;
    if (i > 0) {
      EXPECT_GT(Power(a, 440), 0.8 * 4096.0 * 4096.0 / 2);
    }
    clock_->AdvanceMs(20);
  }
  // Played on to its end, the file then contributes silence, still a whole block.
  for (int i = 10; i < 160; ++i) {
    Mix(full, Now());
    clock_->AdvanceMs(20);
  }
  for (int16_t s : Mix(full, Now())) ASSERT_EQ(s, 0);
}

TEST_F(MediaPlayback, PlaybackIsSentWithTheCapturedAudio) {
  TxCodec tx(kMono16k, AudioFormat::FromName("L16-16K-MONO"));
  RxCodec rx(kMono16k);
  ASSERT_TRUE(tx.AddMixer(tone_));
  tx.SetLoop(false);
  tx.Seek(0, Now());
  AudioQueue captured(kMono16k), heard(kMono16k);
  RTP_Packet packet(12, nullptr, 0);
  for (int b = 0; b < 25; ++b) {
    captured.PushSilence(kBlockFrames);
    ASSERT_TRUE(tx.Encode(captured));
    while (tx.GetPacket(packet)) rx.Push(static_cast<int>(packet.GetLength()), packet.GetBuffer());
    rx.Pull(heard, kBlockFrames, false);
    clock_->AdvanceMs(20);
  }
  const auto samples = codec_test::Samples(heard);
  const std::vector<int16_t> tail(samples.begin() + samples.size() / 2, samples.end());
  EXPECT_GT(Power(tail, 440), 0.8 * 4096.0 * 4096.0 / 2);
}

TEST_F(MediaPlayback, MediaMixdownAndMixedEpochs) {
  const std::string wav = dir_.File("media.wav");
  ASSERT_TRUE(MixPacketFilesToWav({tone_}, wav));
  // The span is the file's duration as FFmpeg reports it, in whole 10 ms blocks.
  PacketMixerList list;
  ASSERT_TRUE(AddPacketMixer(list, tone_));
  const uint64_t blocks = (MixerListDuration(list) + 9) / 10;
  ClearMixerList(list);
  const std::string probe = mediatest::CommandOutput(
      "ffprobe -v error -show_entries stream=duration_ts -of default=nw=1:nk=1 '" + wav + "'");
  EXPECT_EQ(probe, std::to_string(blocks * 160) + "\n");
  WavAudioFileReader reader(wav);
  AudioQueue all(kMono16k);
  reader.Read(16000, all);
  const auto samples = codec_test::Samples(all);
  EXPECT_GT(Power(samples, 440), 0.8 * 4096.0 * 4096.0 / 2);

  // A media file (times from 0) with a packet recording (times since 1970) spans decades: refused.
  const std::string pkt = RecordTonePkt("tone.pkt", 440, 0.1);
  clock_->AdvanceMs(1000);
  EXPECT_FALSE(MixPacketFilesToWav({tone_, pkt}, dir_.File("mixed.wav")));
}

}  // namespace
