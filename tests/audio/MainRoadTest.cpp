// The engine's main road end to end on loopback: a tone through the send codec and an RTP session to an
// echoing bridge, back as the bridge's mixed stream into the receive codec, and out in playout blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CodecTestSignals.h"
#include "MainRoadSupport.h"
#include "TestBridge.h"
#include "audio/codec/TxCodec.h"
#include "common/TestSupport.h"
#include "platform/Clock.h"
#include "rtp/RtpConnect.h"
#include "rtp/SessionTestSupport.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;
using nq::platform::ScopedManualClock;

namespace {

// Not a whole number of periods in 10 or 20 ms: audio played out of order or shifted by a packet loses
// its power at this frequency.
constexpr double kToneHz = 1025;
constexpr double kAmplitude = 8000;
constexpr double kSeconds = 1.0;

struct Case {
  const char* encoding;
  uint32_t rate;  // of the capture and playout formats
  bool tcp;
  const char* key;   // "" for no packet encryption
  const char* type;  // encryption type text
  uint32_t playoutMs;  // 10 or 20: the playout block
  bool race = false;   // connect through the connection race, as the controller does
  bool swap = false;   // the bridge sends each pair of packets back in reverse order
  uint32_t captureMs = 20;  // the capture block
  uint32_t channels = 1;    // of the capture and playout formats
};

// Runs one call: connects a session to an echoing bridge, sends kSeconds of tone in 10 or 20 ms capture
// blocks as the capture path does (the first packet marked, as after sending is enabled), and keeps the
// playout level with the capture in blocks of 10 or 20 ms as the playout path does: 10 ms blocks start
// before a capture block's packets have come back (the playout running ahead of the network), the rest
// follow once they have.
void RunMainRoad(const Case& c) {
  const AudioFormat device(AUDIO_L16, c.rate, c.channels);
  const uint32_t blockFrames = c.rate * c.captureMs / 1000;
  const uint32_t playoutFrames = c.rate * c.playoutMs / 1000;
  ScopedManualClock clock;
  nqtest::TraceCapture trace;
  nq::testbridge::Options options;
  options.credential = c.key;
  options.encryptionType = c.type[0] != '\0' ? c.type : "AES128";
  options.swapPairs = c.swap;
  nq::testbridge::TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  const std::string locator = c.tcp ? bridge.TcpLocator() : bridge.UdpLocator();
  mainroad::ReceiveSide receiver(device);
  ASSERT_FALSE(receiver.IsInvalid());
  TxCodec tx(device, AudioFormat::FromName(c.encoding));
  ASSERT_FALSE(tx.IsInvalid());

  std::unique_ptr<sessiontest::TestSession> own;
  std::unique_ptr<nq::RtpConnect, sessiontest::DrivenDelete> race;
  rtp_Session* session = nullptr;
  if (c.race) {
    race.reset(new nq::RtpConnect);
    ASSERT_TRUE(race->Initialize(c.tcp ? "tcp" : "udp", 0));
    // The NAT mapping rounds and the connect wait run on the clock.
    nqtest::ClockDriver driver(clock.clock(), 1);
    race->Connect(c.tcp ? locator : "", c.tcp ? "" : locator, "", c.key, c.type, "11", c.tcp, 0, 2, &receiver);
    ASSERT_TRUE(nqtest::WaitUntil([&] { return race->connected_point.Wait(0); }));
    session = race->GetSession();
    ASSERT_NE(session, nullptr) << trace.Text();
  } else {
    own = std::make_unique<sessiontest::TestSession>();
    session = own.get();
    ASSERT_TRUE(session->InitializeSockets(-1, c.tcp ? 1 : 2, c.tcp ? "tcp$" : "udp$", nullptr));
    session->connect_callback = &receiver;
    session->callback = &receiver;
    rtp_SessionParameters param = sessiontest::Parameters(locator, c.tcp, c.tcp, "11");
    param.key = c.key;
    param.type = c.type;
    ASSERT_TRUE(session->Start(param));
    nqtest::ClockDriver driver(clock.clock(), 1);
    ASSERT_TRUE(nqtest::WaitUntil([&] { return receiver.Connected() || receiver.Failed(); }));
    ASSERT_TRUE(receiver.Connected()) << trace.Text();
  }
  EXPECT_EQ(session->IsEncryptionEnabled(), c.key[0] != '\0');

  // The local sender, as the controller makes it after connecting.
  const uint32_t ssrc = session->CreateSender("Alice", "alice@example.org");
  ASSERT_TRUE(session->SetSenderBitrate(ssrc, 64000.0));
  // The bridge announces its mixed stream once both channels are mapped; its audio is dropped until then.
  {
    nqtest::ClockDriver driver(clock.clock(), 1);
    ASSERT_TRUE(nqtest::WaitUntil([&] { return receiver.HasMixedStream(); }));
  }

  AudioQueue capture(device);  // one queue for the whole stream, as the capture path keeps it
  AudioQueue render(device);
  RTP_Packet packet(12, nullptr, 0);
  int sent = 0;
  const uint32_t blocks = static_cast<uint32_t>(kSeconds * 1000 / c.captureMs);
  for (uint32_t b = 0; b < blocks; ++b) {
    const auto samples = codec_test::Sine(blockFrames, c.rate, kToneHz, std::vector<double>(c.channels, kAmplitude),
                                          b * blockFrames);
    capture.PushFrames(blockFrames, samples.data());
    ASSERT_TRUE(tx.Encode(capture));
    // The 10 ms playout asks before the block's packets leave: they cannot have come back yet, however the
    // threads are scheduled. Asking after sending would let a quick round trip beat the playout on some
    // blocks only, and the first late one in between would be concealed.
    const uint32_t played = (b + 1) * blockFrames;
    if (c.playoutMs == 10 && render.FrameCount() < played) receiver.Pull(render, static_cast<int>(playoutFrames));
    while (tx.GetPacket(packet)) {
      if (sent == 0) packet.SetMarker(true);
      Buffer* buffer = NewBuffer(2800);
      ASSERT_LE(packet.GetLength(), buffer->capacity_);
      std::memcpy(buffer->buffer_, packet.GetBuffer(), packet.GetLength());
      buffer->length_ = packet.GetLength();
      const int queued = session->SendDataPacket(ssrc, buffer);
      if (queued != static_cast<int>(packet.GetLength())) Buffer::Free(buffer);
      ASSERT_EQ(queued, static_cast<int>(packet.GetLength()));
      ++sent;
    }
    // A capture block's time passes once the session and the bridge wait on the clock again.
    ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), c.captureMs)) << "block " << b;
    {
      nqtest::ClockDriver driver(clock.clock(), 1);
      // A swapping bridge holds the first packet of a pair until the second arrives.
      const int due = c.swap ? sent - sent % 2 : sent;
      ASSERT_TRUE(nqtest::WaitUntil([&] { return receiver.Pushed() + receiver.Refused() >= due; }))
          << "block " << b << ": " << receiver.Pushed() << " of " << sent << " packets came back";
    }
    while (render.FrameCount() < played) receiver.Pull(render, static_cast<int>(playoutFrames));
    ASSERT_LT(render.FrameCount(), played + playoutFrames);
    ASSERT_EQ(render.FrameCount() % playoutFrames, 0u);
  }

  EXPECT_EQ(receiver.Refused(), 0);
  EXPECT_EQ(receiver.EncodingName(), c.encoding);

  // What reached the bridge: version 2, our SSRC only, consecutive sequence numbers, timestamps 160 apart,
  // one payload type, the first packet marked; encrypted whenever a key was given.
  {
    nqtest::ClockDriver driver(clock.clock(), 1);
    ASSERT_TRUE(bridge.WaitFor([&](const nq::testbridge::Snapshot& s) {
      return s.rtp.count(ssrc) != 0 && s.rtp.at(ssrc).packets >= static_cast<uint64_t>(sent);
    }));
  }
  const nq::testbridge::Snapshot received = bridge.GetSnapshot();
  EXPECT_EQ(received.undecodable, 0u);
  EXPECT_EQ(received.clientEncrypts, c.key[0] != '\0');
  EXPECT_EQ(received.ClientSsrcs(), std::vector<uint32_t>{ssrc});
  const nq::testbridge::RtpStreamRecord& stream = received.rtp.at(ssrc);
  EXPECT_EQ(stream.packets, static_cast<uint64_t>(sent));
  EXPECT_EQ(stream.Lost(), 0);
  EXPECT_EQ(stream.late, 0u);
  EXPECT_EQ(stream.markers, 1u);
  EXPECT_TRUE(stream.firstMarked);
  EXPECT_EQ(stream.payloadTypes.size(), 1u);
  EXPECT_EQ(stream.timestampSteps, (std::map<uint32_t, uint64_t>{{160u, static_cast<uint64_t>(sent - 1)}}));

  // The tone comes back once the jitter buffer has filled: the second half of the playout holds it.
  const auto out = codec_test::Samples(render);
  for (uint32_t channel = 0; channel < c.channels; ++channel) {
    SCOPED_TRACE(channel);
    const std::vector<double> all = codec_test::Channel(out, c.channels, channel);
    const std::vector<double> tail(all.begin() + static_cast<long>(all.size() / 2), all.end());
    EXPECT_GT(codec_test::PowerAt(tail, c.rate, kToneHz), 0.3 * kAmplitude * kAmplitude / 2);
    EXPECT_GT(codec_test::PowerAt(tail, c.rate, kToneHz), 0.8 * codec_test::Energy(tail));
  }

  {
    SingleLock lock(&session->sources_lock);
    session->callback = nullptr;
  }
  sessiontest::DestroyDriven(*session);
}

void RunMainRoads(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + (c.key[0] != '\0' ? " encrypted" : "") + (c.race ? " raced" : "") +
                 " capture " + std::to_string(c.captureMs) + " ms, playout " + std::to_string(c.playoutMs) +
                 " ms, device " + std::to_string(c.rate) + " Hz x" + std::to_string(c.channels));
    RunMainRoad(c);
  }
}

}  // namespace

TEST(MainRoad, ToneComesBackThroughAnEchoingBridge) {
  RunMainRoads({
      {"L16-16K-MONO", 16000, false, "", "", 20},
      {"L16-8K-MONO", 8000, false, "", "", 10, false, false, 10},
      {"PCMU-8K-MONO", 8000, false, "", "", 20},
      {"PCMU-8K-MONO", 8000, false, "", "", 20, true, false, 10},
      {"PCMU-16K-MONO", 16000, false, "", "", 10},
      {"SPEEX-16K-MONO", 16000, false, "", "", 20},
      {"SPEEX-32K-MONO", 32000, false, "", "", 10},
      // A stereo device at 48 kHz: the codecs convert on both sides.
      {"PCMU-8K-MONO", 48000, false, "", "", 10, false, false, 10, 2},
      {"SPEEX-16K-MONO", 48000, false, "", "", 20, false, false, 20, 2},
      {"L16-16K-MONO", 44100, false, "", "", 10, false, false, 20, 1},
  });
}

// Encrypted packets are padded to whole cipher blocks: the padding must not reach the decoders.
TEST(MainRoad, EncryptedToneComesBack) {
  RunMainRoads({
      {"L16-16K-MONO", 16000, false, "a shared pass phrase", "AES128", 20},
      {"PCMU-8K-MONO", 8000, false, "a shared pass phrase", "AES128", 10},
      {"SPEEX-16K-MONO", 16000, false, "a shared pass phrase", "AES128", 20},
  });
}

// The jitter buffer puts the mixed stream back in order: codecs of two packets per capture block, each
// pair arriving last first.
TEST(MainRoad, ReorderedToneComesBack) {
  RunMainRoads({
      {"L16-16K-MONO", 16000, false, "", "", 20, false, true},
      {"PCMU-16K-MONO", 16000, false, "", "", 10, false, true},
      {"SPEEX-16K-MONO", 16000, false, "", "", 20, false, true},
  });
}

TEST(MainRoad, ToneComesBackOverTcp) {
  RunMainRoads({
      {"PCMU-8K-MONO", 8000, true, "", "", 20},
      {"SPEEX-16K-MONO", 16000, true, "", "", 20, true, false, 10},
      {"L16-16K-MONO", 16000, true, "a shared pass phrase", "AES128", 10},
  });
}
