// The test bridge: a small audio bridge on loopback for end-to-end tests, the demo and the soak runs.
// It answers the RTSP-style signalling (SETUP, SET_PARAMETER, PLAY, PAUSE, PING, TEARDOWN) over TCP,
// serves the media endpoint (UDP data and control ports, one TCP port) with NAT replies, sender reports
// and RTP of its mixed stream (SSRC 0), can impair the network it stands for, and records everything
// the client sent.
//
// Use in a test:
//   nq::testbridge::Options options;
//   options.credential = "meeting=42;key=...";   // SETUP must carry the matching "Nq"
//   nq::testbridge::TestBridge bridge(options);
//   ASSERT_TRUE(bridge.Start()) << bridge.Error();
//   ... connect the engine to bridge.Url() ...
//   ASSERT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.CountRequests("TEARDOWN") == 1; }, 5000));
//   bridge.Stop();   // or let the destructor do it
//
// Media: the client is learnt from its data-channel NAT packets ("MAP <session id>", or "HEARTBEAT"
// without a session; over TCP the first frame tells the data connection from the control one) and from
// its control-channel ones; MAP and DEMAP are answered "ACK MAP" / "ACK DEMAP" on their channel. As soon
// as the control channel is known, an SR of SSRC 0 goes out, then one every reportIntervalMs, with a report
// block about each of the client's RTP streams as received (after the receive impairment); RTP of SSRC 0
// (echo, tone or WAV, 20 ms packets) only after the first SR and while the session plays (PAUSE stops it,
// PLAY resumes). The media goes over the transport of the client's latest RTP or RTCP (before any, its
// latest mapping); when the TCP data connection it goes over closes (a client closes the losing side of its
// connection race), it falls back to the client's UDP mapping. A change of transport sends the mixed
// stream's report again at once on the new one. With a credential, whether the client encrypts is read
// from the form of its packets; until that is known, what the bridge sends goes out both encrypted and in
// the clear. A client that maps from a new address or connection with another session id (or none) counts
// as a new client: it gets the SR at once and is checked again for encryption. Everything sent, NAT replies included, passes the send
// impairment and the media silence.
//
// Time: every media timing (the 20 ms packet pace, report intervals, impairment delays, the media
// silence) reads the runtime's monotonic clock, so a test that installs a manual clock drives the
// bridge with it. The bridge's own thread polls its sockets in real time, a few milliseconds at a time.
//
// Threads: the bridge runs one thread of its own between Start and Stop, which does all socket work.
// Every public operation may be called from any thread; they take the bridge's lock briefly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nq::testbridge {

// What the bridge does to the media packets of one direction, as a lossy network would. Applied to the
// packets of both media transports (over TCP a dropped packet is a whole frame left out). Random
// decisions come from Options::seed, so a run repeats.
struct Impairment {
  double lossPercent = 0;        // [%] each packet dropped at random
  double burstStartPercent = 0;  // [%] per packet, the chance that a burst of losses starts
  int burstLength = 0;           // [packets] dropped in a row once a burst starts (the first included)
  int delayMs = 0;               // [ms] added to every packet
  int jitterMs = 0;              // [ms] an extra delay drawn evenly from 0..jitterMs per packet
  double reorderPercent = 0;     // [%] a packet held back and sent right after the next one
  double duplicatePercent = 0;   // [%] a packet sent twice

  bool Active() const {
    return lossPercent > 0 || (burstStartPercent > 0 && burstLength > 0) || delayMs > 0 || jitterMs > 0 ||
           reorderPercent > 0 || duplicatePercent > 0;
  }
};

// What the bridge sends as its mixed stream (SSRC 0).
enum class MediaSource {
  Echo,  // every RTP packet of the client goes back as SSRC 0, payload unchanged
  Tone,  // a sine of Options::toneHz, encoded in Options::encoding
  Wav,   // Options::wavFile in a loop, encoded in Options::encoding
  None,  // no RTP (reports only)
};

struct Options {
  // --- signalling ---
  uint16_t port = 0;         // signalling TCP port; 0: a free one
  std::string portFile;      // when set, the signalling port (decimal, a line end) is written there once listening
  // When set, every SETUP must carry the "Nq" descriptor of this credential (a credential that reads as
  // "meeting=...;key=..." is that descriptor, any other is the key of a descriptor without meeting),
  // else it is refused 401. It is also the media pass phrase when the client encrypts.
  std::string credential;
  int meetingLimit = -1;            // >= 0: a SETUP while that many sessions exist gets "503 Meeting size limit of N reached"
  bool refuseCreateStream = false;  // "create_stream" gets "500 Stream creation refused"
  bool neverAnswer = false;         // requests are recorded but never answered
  bool holdTeardown = false;        // TEARDOWN is recorded but never answered, so a client leaving waits its longest
  // The reply's "Transport" entries: the source written into them ("" leaves it out, so the client uses
  // the URL's host), an optional ttl, or a whole value that replaces them (for odd replies).
  std::string transportSource = "127.0.0.1";
  int transportTtl = -1;
  std::string transportOverride;
  // Honour "Udp-Singleport": the UDP entry then carries "uniport" and the UDP media port is 46000 (the
  // port a client uses for single-port UDP), so Start fails when that port is taken. Both of a client's
  // channels may then send to that port: each packet goes to the channel its sender mapped, or that its form
  // (a NAT packet, RTCP) shows.
  bool grantSinglePort = false;

  // --- misbehaviour: signalling ---
  // When set, every SETUP is answered "301 Moved Permanently" with this "Location", except one addressed
  // to that Location already; "self" is the SETUP's own URL (a redirect loop), a path ("/audio/sub") that
  // path on the SETUP's own scheme and host.
  std::string setupRedirect;
  // A SET_PARAMETER answered 2xx is answered a second time, "500 Late duplicate" under the same CSeq, just
  // before the answer to the next request on that connection.
  bool lateDuplicateAnswer = false;
  // > 0: every request is answered "100 Continue" at once and again every that many seconds of clock time,
  // and never finally (recorded with status 100).
  int provisionalEverySeconds = 0;

  // --- media ---
  bool answerUdp = true;  // false: UDP media is read and dropped unanswered (the race goes to TCP)
  bool answerTcp = true;  // false: TCP media connections are accepted, read and never answered
  MediaSource source = MediaSource::Echo;
  int toneHz = 1000;
  std::string wavFile;
  std::string encoding = "PCMU-8K-MONO";  // of Tone and Wav; a client's "set_encoding" changes it
  std::string encryptionType = "AES128";  // cipher when the client encrypts, keyed with the credential
  int reportIntervalMs = 2500;            // [ms] between the sender reports of SSRC 0 (and the participants), 20..5000
  int participants = 0;                   // further members announced by SR and SDES: SSRC 5, 6, ...
  bool swapPairs = false;                 // echo: each pair of echoed packets goes back last first

  // --- misbehaviour: media ---
  // The UDP control port firewalled: what arrives there is counted (a MAP in ctrlMaps) and dropped, and
  // nothing goes out from it, so a client's control channel never maps while its data channel does.
  bool firewallUdpControl = false;
  // Each MAP that reaches the UDP control port is also answered "ACK MAP" from another port of the bridge,
  // as a forger would (counted in forgedReplies). With the firewall, that forged answer is the only one.
  bool forgeUdpControlReplies = false;

  // --- misbehaviour: call end ---
  // >= 0: once a session is set up, its PING, PLAY and PAUSE get "503 Meeting size limit of N reached", as from
  // a bridge whose meeting filled up during the call (SETUP and SET_PARAMETER are answered as usual).
  int meetingFullInCall = -1;

  Impairment sendImpairment;     // on what the bridge sends
  Impairment receiveImpairment;  // on what it receives (applied before it reads the packet)
  uint32_t seed = 1;
};

// One signalling request as it arrived, with the status it was answered with (0: not answered).
struct RecordedRequest {
  int connection = 0;  // numbered from 1 in order of acceptance
  int64_t receivedMs = 0;  // [ms] the runtime's monotonic clock when the request was read
  std::string method;
  std::string url;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as read (canonical spelling)
  std::string body;
  int status = 0;

  // The first value of the header, or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// The RTP a client sent under one SSRC.
struct RtpStreamRecord {
  uint64_t packets = 0;
  uint64_t bytes = 0;            // RTP bytes after decryption
  std::map<int, uint64_t> payloadTypes;
  uint64_t markers = 0;          // packets with the marker bit
  bool firstMarked = false;      // the first packet received carried the marker bit
  uint32_t firstSequence = 0;    // extended, of the first packet
  uint32_t highestSequence = 0;  // extended
  uint64_t gaps = 0;             // jumps forward by more than one sequence number
  uint64_t missing = 0;          // sequence numbers skipped by those jumps
  uint64_t late = 0;             // packets below the highest sequence number seen (reordered or repeated)
  uint32_t lastTimestamp = 0;    // of the packet with the highest sequence number
  // Timestamp differences between packets received in sequence, one sequence number apart -> count.
  std::map<uint32_t, uint64_t> timestampSteps;

  // Sequence numbers expected from the first to the highest, less the packets received (negative: duplicates).
  int64_t Lost() const { return static_cast<int64_t>(highestSequence - firstSequence + 1) - static_cast<int64_t>(packets); }
};

// What one SSRC said about itself in RTCP.
struct RtcpSourceRecord {
  uint64_t senderReports = 0;
  uint32_t lastPacketCount = 0;
  uint32_t lastOctetCount = 0;
  uint64_t receiverReports = 0;
  std::map<int, std::string> sdes;         // item type (1 CNAME, 2 NAME, ...) -> text
  std::map<std::string, std::string> priv; // PRIV items by name ("Encoding", "Protocol", ...)
  bool bye = false;
};

// Counts of one impairment direction.
struct ImpairmentCounts {
  uint64_t passed = 0;      // packets offered
  uint64_t dropped = 0;     // by random or burst loss
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
};

// Everything recorded, as one consistent copy.
struct Snapshot {
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::string> parameters;  // last value of each SET_PARAMETER name
  int sessions = 0;                               // set up and not torn down
  std::string lastSessionId;
  int signallingConnections = 0;                  // accepted so far
  uint64_t provisionalSent = 0;                   // "100 Continue" answers (provisionalEverySeconds)
  int64_t nextProvisionalMs = -1;                 // [ms] clock time the next one is due; -1 none

  // "udp" or "tcp": where the client's latest RTP or RTCP came from, or before any its latest data mapping
  // (or UDP, once the TCP data connection closed); "" none yet. The bridge's own media goes there.
  std::string mediaTransport;
  bool clientEncrypts = false;
  uint64_t dataMaps = 0, ctrlMaps = 0, heartbeats = 0, demaps = 0;
  uint64_t forgedReplies = 0;  // "ACK MAP" sent from another port (forgeUdpControlReplies)
  std::vector<std::string> mapIds;  // session ids in MAP requests, each once
  std::map<uint32_t, RtpStreamRecord> rtp;
  std::map<uint32_t, RtcpSourceRecord> rtcp;
  std::vector<uint32_t> byes;  // SSRCs in BYE packets, in arrival order
  uint64_t tcpMediaBreaks = 0;  // frames with an impossible length sent by BreakTcpMedia
  uint64_t undecodable = 0;    // media packets that were neither NAT, RTP nor RTCP (after decryption)
  uint64_t mediaDropped = 0;   // media packets read and dropped (answerUdp/answerTcp off)

  uint64_t rtpSent = 0;            // RTP packets of SSRC 0 handed to the send impairment
  uint64_t senderReportsSent = 0;  // SRs of SSRC 0
  ImpairmentCounts sendCounts, receiveCounts;

  size_t CountRequests(const std::string& method) const;
  // The last request of the method, or null.
  const RecordedRequest* LastRequest(const std::string& method) const;
  // The SSRCs other than 0 that sent RTP.
  std::vector<uint32_t> ClientSsrcs() const;
};

class TestBridge {
 public:
  explicit TestBridge(Options options = Options());
  // Stops the bridge if it runs.
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  // Binds every socket on 127.0.0.1, writes the port file and starts the bridge's thread. False, with
  // Error() saying why, when a socket cannot be set up; nothing is left open then.
  bool Start();
  // Ends the thread and closes every socket; the records stay readable. Safe to call more than once.
  void Stop();
  bool IsRunning() const;
  std::string Error() const;

  uint16_t SignallingPort() const;
  uint16_t UdpPort() const;  // data; control is the next port
  uint16_t TcpPort() const;
  // "rtsp://127.0.0.1:<signalling port>/audio"
  std::string Url() const;
  // The media endpoint as transport locators, for clients that skip the signalling.
  std::string UdpLocator() const;
  std::string TcpLocator() const;

  Snapshot GetSnapshot() const;
  // Waits (real time, at most limitMs) until the condition holds on a snapshot; the condition's last value.
  bool WaitFor(const std::function<bool(const Snapshot&)>& condition, int limitMs = 5000) const;
  // The summary printed at exit: requests by method, the client's streams and reports, the figures.
  std::string Summary() const;

  // --- switches while running ---
  // Sends nothing at all on the media channels (no NAT replies, reports or RTP) for that long [ms of
  // clock time]; what arrives is still read and recorded.
  void SilenceMedia(int durationMs);
  // Closes every signalling connection now (the listener stays, so a client may connect again).
  void CloseSignalling();
  void SetNeverAnswer(bool neverAnswer);
  void SetImpairments(const Impairment& send, const Impairment& receive);
  // Sends the client's TCP data connection a frame whose length prefix is 0xFFFF, more than any packet may
  // hold, as a broken bridge would; counted in Snapshot::tcpMediaBreaks. Nothing without such a connection.
  void BreakTcpMedia();
  // Sends a sender report of SSRC 0 now (besides the periodic ones); false without a known client.
  bool SendSenderReport();

 private:
  class Core;
  std::unique_ptr<Core> core_;
};

}  // namespace nq::testbridge
