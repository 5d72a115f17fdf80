// testbridge: the test bridge as a program for scripts and the demo. It prints its ports, writes the
// signalling port to --port-file, runs until SIGINT or SIGTERM (or --duration) and prints a summary.
// SIGUSR1 closes the signalling connections; SIGUSR2 silences the media for --silence-seconds.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "TestBridge.h"

namespace {

// Registers the seven impairment flags of one direction under names built from side ("send" gives
// --send-loss, --send-burst and so on). Each flag writes straight into the given Impairment, so it
// must outlive the parse. Percentages are bounded to 0..100 and counts and delays to non-negative
// values. A burst only takes effect when both --side-burst and --side-burst-length are above zero,
// as Impairment::Active requires.
void AddImpairmentOptions(CLI::App& app, const std::string& side, nq::testbridge::Impairment& impairment) {
  // Any side other than "send" gets the receive wording; only the help text depends on it.
  const std::string what = side == "send" ? "what the bridge sends" : "what the bridge receives";
  app.add_option("--" + side + "-loss", impairment.lossPercent, "random loss [%] of " + what)->check(CLI::Range(0.0, 100.0));
  app.add_option("--" + side + "-burst", impairment.burstStartPercent, "chance [%] per packet that a loss burst starts")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--" + side + "-burst-length", impairment.burstLength, "packets lost in a row per burst")->check(CLI::NonNegativeNumber);
  app.add_option("--" + side + "-delay", impairment.delayMs, "delay [ms] of " + what)->check(CLI::NonNegativeNumber);
  app.add_option("--" + side + "-jitter", impairment.jitterMs, "extra delay [ms] drawn from 0..N per packet")->check(CLI::NonNegativeNumber);
  app.add_option("--" + side + "-reorder", impairment.reorderPercent, "packets [%] held back behind the next one")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--" + side + "-duplicate", impairment.duplicatePercent, "packets [%] sent twice")->check(CLI::Range(0.0, 100.0));
}

}  // namespace

// Exits 2 for a WAV source without a file, 1 when Start fails, and 0 after printing the summary.
// CLI11_PARSE returns the parser's own code on a parse error or help.
int main(int argc, char** argv) {
  nq::testbridge::Options options;
  CLI::App app{"A small audio bridge on loopback for tests and the demo"};
  std::string source = "echo";
  double durationSeconds = 0;
  double silenceSeconds = 30;
  // A negative value means the action never happens. Each timed action sets its value back to -1
  // once done, so it fires only once.
  double silenceAfter = -1;
  double closeSignallingAfter = -1;
  double breakTcpMediaAfter = -1;
  app.add_option("--port", options.port, "signalling TCP port (0: a free one)");
  app.add_option("--port-file", options.portFile, "file the signalling port is written to once listening");
  // When the flag is absent, the NQ_TESTBRIDGE_CREDENTIAL environment variable supplies the
  // credential, which keeps it off the command line.
  app.add_option("--credential", options.credential,
                 "meeting credential the SETUP's \"Nq\" must match; also the media pass phrase")
      ->envname("NQ_TESTBRIDGE_CREDENTIAL");
  app.add_option("--meeting-limit", options.meetingLimit, "refuse SETUP 503 once this many sessions exist");
  app.add_flag("--refuse-create-stream", options.refuseCreateStream, "refuse \"create_stream\"");
  app.add_flag("--never-answer", options.neverAnswer, "record requests, never answer them");
  app.add_flag("--hold-teardown", options.holdTeardown,
               "record TEARDOWN, never answer it; print \"testbridge: TEARDOWN held\" as each arrives");
  // --- misbehaviour: call end ---
  app.add_option("--meeting-full-in-call", options.meetingFullInCall,
                 "answer PING, PLAY and PAUSE of a session 503 \"Meeting size limit of N reached\"");
  app.add_option("--break-tcp-media-after", breakTcpMediaAfter,
                 "send the TCP data connection a frame of impossible length once, after N seconds");
  app.add_option("--transport-source", options.transportSource, "source host in the SETUP reply (\"\": none)");
  app.add_option("--transport-ttl", options.transportTtl, "ttl in the SETUP reply's transports");
  app.add_flag("--grant-single-port", options.grantSinglePort, "honour Udp-Singleport (UDP media on port 46000)");
  app.add_option("--setup-redirect", options.setupRedirect,
                 "answer every SETUP not sent there 301 with this Location (\"self\": the SETUP's own URL, "
                 "\"/path\": that path on the SETUP's host)");
  app.add_flag("--late-duplicate-answer", options.lateDuplicateAnswer,
               "answer each SET_PARAMETER again with a late 500 before the next request's answer");
  app.add_option("--provisional-every", options.provisionalEverySeconds,
                 "answer every request only \"100 Continue\", again every N seconds, never finally");
  // The "!" prefix makes a negating flag: giving --no-udp stores false in answerUdp, and leaving
  // it out keeps the default true.
  app.add_flag("!--no-udp", options.answerUdp, "read UDP media and never answer it");
  app.add_flag("!--no-tcp", options.answerTcp, "read TCP media and never answer it");
  app.add_option("--source", source, "mixed stream: echo, tone, wav or none")
      ->check(CLI::IsMember({"echo", "tone", "wav", "none"}));
  app.add_option("--tone", options.toneHz, "tone frequency [Hz]")->check(CLI::Range(1, 20000));
  app.add_option("--wav", options.wavFile, "WAV file played in a loop")->check(CLI::ExistingFile);
  app.add_option("--encoding", options.encoding, "encoding of the tone or WAV stream");
  app.add_option("--encryption-type", options.encryptionType, "cipher when the client encrypts (AES128, AES256, DES)");
  // The command line admits 100..5000 ms, a narrower range than the 20..5000 that Options accepts.
  app.add_option("--report-interval", options.reportIntervalMs, "[ms] between sender reports")->check(CLI::Range(100, 5000));
  app.add_option("--participants", options.participants, "further members announced by SR and SDES")->check(CLI::Range(0, 1000));
  // --- misbehaviour: media ---
  app.add_flag("--firewall-udp-control", options.firewallUdpControl,
               "drop everything on the UDP control port and send nothing from it");
  app.add_flag("--forge-udp-control-replies", options.forgeUdpControlReplies,
               "answer each control MAP \"ACK MAP\" from another port as well");
  app.add_option("--seed", options.seed, "seed of the impairments' random decisions");
  AddImpairmentOptions(app, "send", options.sendImpairment);
  AddImpairmentOptions(app, "receive", options.receiveImpairment);
  app.add_option("--duration", durationSeconds, "stop after this many seconds (0: until a signal)");
  app.add_option("--silence-seconds", silenceSeconds, "length of a media silence (SIGUSR2, --silence-after)");
  app.add_option("--silence-after", silenceAfter, "silence the media once, this many seconds after start");
  app.add_option("--close-signalling-after", closeSignallingAfter, "close the signalling connections once, after N seconds");
  CLI11_PARSE(app, argc, argv);
  const std::map<std::string, nq::testbridge::MediaSource> sources = {{"echo", nq::testbridge::MediaSource::Echo},
                                                                      {"tone", nq::testbridge::MediaSource::Tone},
                                                                      {"wav", nq::testbridge::MediaSource::Wav},
                                                                      {"none", nq::testbridge::MediaSource::None}};
  // at() cannot throw here, because the IsMember check admits only these four names.
  options.source = sources.at(source);
  // Checked after parsing because the two options are validated separately; ExistingFile only runs
  // when --wav is given.
  if (options.source == nq::testbridge::MediaSource::Wav && options.wavFile.empty()) {
    std::cerr << "testbridge: --source wav needs --wav\n";
    return 2;
  }

  // The signals are taken one at a time by this thread; the bridge's thread never sees them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  // The signals are blocked before the bridge starts its thread, and a new thread inherits the
  // mask. Without this, SIGINT could land on the bridge's thread and end the process with its
  // default action, before Stop and the summary.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  nq::testbridge::TestBridge bridge(options);
  if (!bridge.Start()) {
    std::cerr << "testbridge: " << bridge.Error() << "\n";
    return 1;
  }
  // std::endl flushes, so a script reading through a pipe sees the ports before anything else
  // happens.
  std::cout << "testbridge: signalling port " << bridge.SignallingPort() << ", url " << bridge.Url() << "\n"
            << "testbridge: media " << bridge.UdpLocator() << " " << bridge.TcpLocator() << std::endl;

  const auto start = std::chrono::steady_clock::now();
  // Real seconds since start, read from the steady clock rather than the runtime's clock that
  // drives the bridge's media timing.
  auto elapsed = [&start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  size_t teardownsHeld = 0;
  for (;;) {
    // A held TEARDOWN is told at once: a script times what it does next by it.
    const timespec wait{0, (options.holdTeardown ? 5 : 100) * 1000 * 1000};
    // On timeout or interruption this returns -1, which matches none of the signal checks, so the
    // loop just goes on to the timed actions.
    const int s = sigtimedwait(&signals, nullptr, &wait);
    if (s == SIGINT || s == SIGTERM) break;
    if (s == SIGUSR1) bridge.CloseSignalling();
    // Each SIGUSR2 starts a new silence of silenceSeconds converted to milliseconds and truncated.
    // For example, the default 30 gives 30000 and 1.0005 gives 1000.
    if (s == SIGUSR2) bridge.SilenceMedia(static_cast<int>(silenceSeconds * 1000));
    // Compared against real time since start, so --silence-after 10 silences the media once, at
    // the first pass at or after 10 s.
    if (silenceAfter >= 0 && elapsed() >= silenceAfter) {
      bridge.SilenceMedia(static_cast<int>(silenceSeconds * 1000));
      std::cout << "testbridge: media silent for " << silenceSeconds << " s" << std::endl;
      silenceAfter = -1;
    }
    // CloseSignalling keeps the listener open, so a client may reconnect after this.
    if (closeSignallingAfter >= 0 && elapsed() >= closeSignallingAfter) {
      bridge.CloseSignalling();
      std::cout << "testbridge: signalling connections closed" << std::endl;
      closeSignallingAfter = -1;
    }
    // Without a TCP data connection at that moment, this sends nothing, yet the message is still
    // printed and the action is not repeated.
    if (breakTcpMediaAfter >= 0 && elapsed() >= breakTcpMediaAfter) {
      bridge.BreakTcpMedia();
      std::cout << "testbridge: TCP media broken" << std::endl;
      breakTcpMediaAfter = -1;
    }
    // teardownsHeld counts the lines already printed. Each pass prints one line per TEARDOWN
    // recorded since the last pass: with 0 printed and 2 recorded, it prints two lines and
    // teardownsHeld becomes 2.
    if (options.holdTeardown) {
      for (const size_t teardowns = bridge.GetSnapshot().CountRequests("TEARDOWN"); teardownsHeld < teardowns;
           ++teardownsHeld)
        std::cout << "testbridge: TEARDOWN held" << std::endl;
    }
    // A duration of 0 or less never ends the loop, so only SIGINT or SIGTERM stops the program.
    if (durationSeconds > 0 && elapsed() >= durationSeconds) break;
  }
  // Stop comes before Summary so the records are final; they stay readable after the thread has
  // ended.
  bridge.Stop();
  std::cout << bridge.Summary() << std::flush;
  return 0;
}
