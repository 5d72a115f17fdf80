// The exact texts of the root document and of the event documents, the "only on change" rules, and
// xmllint accepting every one of them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostTestSupport.h"
#include "common/TestSupport.h"
#include "host/AudioEventWriter.h"
#include "host/HostDocuments.h"
#include "runtime/Timer.h"

namespace {

using hosttest::FakeController;
using nq::protocol::Xml;

// Exact-text tests for the root device document and for the event documents that AudioEventWriter
// hands to its sink, run against FakeController. Root builds the root document into a fresh
// document node; Sent collects each sink call as an event name and text, and Take joins them with
// "|" and empties the list, so each step sees only its own documents. The event steps share one
// writer, whose memory of the last meter, loss and amplitude values decides whether a call sends
// anything. Where xmllint is installed, documents with awkward texts are also checked for
// well-formedness, and one test builds documents from three threads at once.
std::string Root(FakeController& controller) {
  Xml document(Xml::DocumentNode, "", "");
  // BuildRootDocument must report success even with no devices.
  EXPECT_TRUE(nq::host::BuildRootDocument(controller, document));
  return document.ToString();
}

TEST(RootDocumentTest, ExactTexts) {
  FakeController none;
  // With no devices both lists are empty elements, preceded by the XML declaration.
  EXPECT_EQ(Root(none), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><audio><inputs/><outputs/></audio>");

  FakeController two;
  two.inputs = {{"Headset Mic", "{in-1}"}, {"Line In", "{in-2}"}};
  // The device in use gets enable true and the preferred one gets preferred true; the two flags
  // are judged separately, so Headset Mic is preferred but not enabled.
  two.inputInUse = "Line In";
  two.inputPreferred = "Headset Mic";
  two.outputs = {{"Speakers \"A&B\"", ""}};
  two.outputInUse = "Speakers \"A&B\"";
  // The trailing blank makes the preferred name differ from the output's name, so that device
  // shows preferred false; names are compared exactly.
  two.outputPreferred = "Speakers \"A&B\" ";  // blanks count: not the same name
  // Attribute values are escaped, the quote as &quot; and the ampersand as &amp;, and an empty
  // guid is still written as guid="".
  EXPECT_EQ(Root(two),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><audio><inputs>"
            "<device id=\"Headset Mic\" guid=\"{in-1}\"><enable>false</enable><preferred>true</preferred></device>"
            "<device id=\"Line In\" guid=\"{in-2}\"><enable>true</enable><preferred>false</preferred></device>"
            "</inputs><outputs>"
            "<device id=\"Speakers &quot;A&amp;B&quot;\" guid=\"\"><enable>true</enable><preferred>false</preferred></device>"
            "</outputs></audio>");
}

TEST(RootDocumentTest, AppendsAfterExistingChildren) {
  FakeController controller;
  Xml document(Xml::DocumentNode, "", "");
  // A comment child already in the document stays first; the declaration and audio element are
  // appended after it rather than put at the start.
  document.Append(Xml(Xml::CommentNode, " first ", ""));
  nq::host::BuildRootDocument(controller, document);
  EXPECT_EQ(document.ToString(),
            "<!-- first --><?xml version=\"1.0\" encoding=\"UTF-8\" ?><audio><inputs/><outputs/></audio>");
}

using Writer = nq::host::AudioEventWriter<FakeController, NetworkStatistics, StreamInfo>;

// Collects what the writer sends.
struct Sent {
  std::vector<std::pair<std::string, std::string>> events;
  // The sink keeps a pointer to this Sent, so Sent must outlive every call the writer makes.
  Writer::Sink Sink() {
    return [this](const char* name, const char* xml) { events.emplace_back(name, xml); };
  }
  std::string Take() {
    std::string text;
    for (auto& e : events) {
      // Each document must start with an event element whose name attribute equals the name passed
      // alongside it.
      EXPECT_EQ(e.second.find("<event name=\"" + e.first + "\">"), 0u) << e.second;
      // Joining with "|" means a step that sends nothing yields "" and one that sends three
      // documents yields three parts.
      text += (text.empty() ? "" : "|") + e.second;
    }
    events.clear();
    return text;
  }
};

// Each step is one event and the documents it sends ("" for none), in the order of a session.
TEST(EventDocumentTest, SendsOnChangeWithExactTexts) {
  // One writer serves all steps in order, so each step's result depends on what earlier steps
  // sent.
  FakeController controller;
  Sent sent;
  Writer writer(&controller, sent.Sink());
  // The first meter is sent even at level 0; a loss of -1 on a new stream is sent; rx and tx loss
  // and the input and output meters each keep their own last value. Adding a stream that is
  // already known keeps its values, so its rx_loss -1 is not resent, while removing it forgets
  // them and the same loss and amplitude go out again. A null email or reason becomes an empty
  // element.
  struct Step {
    const char* what;
    std::function<void()> event;
    const char* documents;
  } steps[] = {
      {"first meter, level 0", [&] { writer.OnOutputMeter(0); },
       "<event name=\"output_meter\"><meter>0</meter></event>"},
      {"same level again", [&] { writer.OnOutputMeter(0); }, ""},
      {"new level", [&] { writer.OnOutputMeter(3); }, "<event name=\"output_meter\"><meter>3</meter></event>"},
      {"input meter has its own memory", [&] { writer.OnInputMeter(3); },
       "<event name=\"input_meter\"><meter>3</meter></event>"},
      {"stream added", [&] { writer.OnStreamAdded(5); }, "<event name=\"audio_stream_added\"><stream id=\"5\"/></event>"},
      {"unknown loss of a new stream", [&] { writer.OnRxLoss(5, -1); },
       "<event name=\"rx_loss\"><stream id=\"5\"><rx_loss>-1</rx_loss></stream></event>"},
      {"same loss again", [&] { writer.OnRxLoss(5, -1); }, ""},
      {"tx loss judged on its own", [&] { writer.OnTxLoss(5, -1); },
       "<event name=\"tx_loss\"><stream id=\"5\"><tx_loss>-1</tx_loss></stream></event>"},
      {"amplitude", [&] { writer.OnStreamAmplitude(5, 42); },
       "<event name=\"amplitude\"><stream id=\"5\"><amplitude>42</amplitude></stream></event>"},
      {"same amplitude", [&] { writer.OnStreamAmplitude(5, 42); }, ""},
      {"site with empty texts", [&] { writer.OnSiteChanged(5, "", nullptr); },
       "<event name=\"audio_site_changed\"><stream id=\"5\"><site/><email/></stream></event>"},
      {"site with texts to escape", [&] { writer.OnSiteChanged(4294967295u, "A<B & C", "a@b"); },
       "<event name=\"audio_site_changed\"><stream id=\"4294967295\"><site>A&lt;B &amp; C</site><email>a@b</email>"
       "</stream></event>"},
      {"added again keeps the memory", [&] { writer.OnStreamAdded(5); writer.OnRxLoss(5, -1); },
       "<event name=\"audio_stream_added\"><stream id=\"5\"/></event>"},
      {"removed forgets it", [&] { writer.OnStreamRemoved(5); writer.OnRxLoss(5, -1); writer.OnStreamAmplitude(5, 42); },
       "<event name=\"audio_stream_removed\"><stream id=\"5\"/></event>|"
       "<event name=\"rx_loss\"><stream id=\"5\"><rx_loss>-1</rx_loss></stream></event>|"
       "<event name=\"amplitude\"><stream id=\"5\"><amplitude>42</amplitude></stream></event>"},
      {"playback progress", [&] { writer.OnPlaybackProgress(120000, 0); },
       "<event name=\"audio_local_playback\"><duration>120000</duration><offset>0</offset></event>"},
      {"the engine ended the call", [&] { writer.OnDisconnected("Meeting size limit of 3 reached & <full"); },
       "<event name=\"audio_disconnected\"><reason>Meeting size limit of 3 reached &amp; &lt;full</reason></event>"},
      {"ended without a reason", [&] { writer.OnDisconnected(nullptr); },
       "<event name=\"audio_disconnected\"><reason/></event>"},
  };
  for (Step& s : steps) {
    SCOPED_TRACE(s.what);
    // A step may make several calls; Take gathers every document they produced.
    s.event();
    EXPECT_EQ(sent.Take(), s.documents);
  }
}

rtp_Session::NetworkConditions Counters() {
  rtp_Session::NetworkConditions c;
  c.dataBytesSent = 2500;
  c.ctrlBytesSent = 600;
  c.dataBytesReceived = 999;
  c.ctrlBytesReceived = 0;
  c.dataBytesDropped = 12;
  c.ctrlBytesDropped = 34;
  c.lastNatArrival = 0;
  return c;
}

// Sent sums data and control bytes and is written in whole kilobytes rounded down, 2500+600=3100
// giving 3, while 999 received bytes give 0; a lastNatArrival of 0 is written as -1.
const char* kCounters =
    "<data_bytes_dropped>12</data_bytes_dropped><ctrl_bytes_dropped>34</ctrl_bytes_dropped><sent>3</sent>"
    "<received>0</received><last_nat_arrival>-1</last_nat_arrival>";

TEST(EventDocumentTest, ConditionsWithoutStatisticsHoldTheCountersOnly) {
  nqtest::TraceCapture trace;
  FakeController controller;
  Sent sent;
  Writer writer(&controller, sent.Sink());
  // Without a statistics result from the fake, the conditions document holds only the counters and
  // the failure goes to the trace.
  writer.OnConditions(Counters());
  EXPECT_EQ(sent.Take(), std::string("<event name=\"audio_update_conditions\"><conditions>") + kCounters +
                             "</conditions></event>");
  EXPECT_TRUE(trace.Contains("Unable to get network statistics"));
}

TEST(EventDocumentTest, ConditionsWithStatisticsAndParticipants) {
  // The manual clock stands still, so the writer reads the same time as GetTimeMs() below and the
  // NAT arrival 1500 ms back is written as exactly 1500.
  nq::platform::ScopedManualClock clock;
  FakeController controller;
  controller.statisticsResult = true;
  NetworkStatistics& s = controller.statistics;
  s.protocol = "udp";
  s.upstreamFps = 50;
  s.upstreamKbps = 24;
  s.upstreamLoss = 1;
  s.upstreamLatency = 20;
  s.upstreamJitter = 2;
  s.downstreamFps = -1;
  s.downstreamKbps = -1;
  s.downstreamLoss = 0;
  s.downstreamLatency = 20;
  s.downstreamJitter = 0;
  s.bars = 5;
  // The upstream codec comes from the send encoding and the downstream codec from the receive
  // encoding, written as codec="" when empty.
  controller.txEncoding = "SPEEX-16K-MONO";
  controller.rxEncoding = "";
  controller.streamsResult = true;
  // Two streams are known but only 9 is described, and stream 4 yields no participant.
  controller.streams = {9, 4};
  StreamInfo nine;
  nine.id = 9;
  nine.siteName = "Room 9";
  nine.siteId = "nine@example.org";
  nine.codecName = "L16";
  nine.protocol = "udp";
  nine.latency = "40";
  nine.droppedCtrl = "0";
  nine.droppedData = "7";
  nine.txLoss = 2;
  nine.rxLoss = -1;
  nine.txJitter = 3;
  nine.rxJitter = -1;
  // A participant's upstream takes the tx loss and jitter and its downstream the rx ones, both
  // with the same latency text; -1 values are written as they are.
  controller.described[9] = nine;

  Sent sent;
  Writer writer(&controller, sent.Sink());
  rtp_Session::NetworkConditions c = Counters();
  c.lastNatArrival = GetTimeMs() - 1500;
  writer.OnConditions(c);
  const std::string text = sent.Take();
  EXPECT_EQ(text,
            "<event name=\"audio_update_conditions\"><conditions>"
            "<data_bytes_dropped>12</data_bytes_dropped><ctrl_bytes_dropped>34</ctrl_bytes_dropped><sent>3</sent>"
            "<received>0</received><last_nat_arrival>1500</last_nat_arrival>"
            "<upstream fps=\"50\" kbps=\"24\" codec=\"SPEEX-16K-MONO\" loss=\"1\" latency=\"20\" jitter=\"2\"/>"
            "<downstream fps=\"-1\" kbps=\"-1\" codec=\"\" loss=\"0\" latency=\"20\" jitter=\"0\"/>"
            "<protocol>udp</protocol><bars>5</bars><participants>"
            "<participant name=\"Room 9\" email=\"nine@example.org\" codec=\"L16\" protocol=\"udp\" dropped_ctrl=\"0\""
            " dropped_data=\"7\"><upstream latency=\"40\" loss=\"2\" jitter=\"3\"/>"
            "<downstream latency=\"40\" loss=\"-1\" jitter=\"-1\"/></participant>"
            "</participants></conditions></event>");
  // Skipped where xmllint is missing; the exact text check above still runs.
  if (hosttest::HaveXmllint()) {
    EXPECT_TRUE(hosttest::XmllintAccepts(text));
  }

  // Streams known but none described yet: an empty participants element.
  controller.described.clear();
  writer.OnConditions(Counters());
  EXPECT_NE(sent.Take().find("<participants/></conditions>"), std::string::npos);
}

// Peers choose their site names: whatever bytes they send, the host gets a document it can parse.
TEST(EventDocumentTest, EveryDocumentIsWellFormedWhateverTheTexts) {
  // Skips instead of failing when xmllint is missing, since every check here rests on it.
  if (!hosttest::HaveXmllint()) GTEST_SKIP() << "xmllint not installed";
  FakeController controller;
  // Device names and guids hold control bytes, byte runs that are not valid UTF-8, markup
  // characters and "]]>", in both the root document and the events.
  controller.inputs = {{std::string("Mic\x01\x1f\xff\xc3", 8), "{\"&<>'}"}};
  controller.outputs = {{"Sp\xc3\xa9" "aker \xe2\x82\xac ]]>", std::string("\xed\xa0\x80\xef\xbf\xbe", 6)}};
  std::string root = Root(controller);
  EXPECT_TRUE(hosttest::XmllintAccepts(root)) << root;

  Sent sent;
  Writer writer(&controller, sent.Sink());
  // The site name mixes a control byte, markup, CR, LF, tab and a four-byte run; the email holds
  // "]]>" and quotes.
  writer.OnSiteChanged(1, std::string("\x02<name>\r\n\t\xf4\x90\x80\x80", 14).c_str(), "]]>&\"'");
  writer.OnStreamAdded(2);
  writer.OnRxLoss(2, 100);
  writer.OnInputMeter(100);
  // Negative progress values must still produce a well-formed document.
  writer.OnPlaybackProgress(-1, -1);
  writer.OnConditions(Counters());
  for (const auto& e : sent.events) EXPECT_TRUE(hosttest::XmllintAccepts(e.second)) << e.second;
  // The control byte and each byte of the rejected four-byte run become "?", while CR, LF and tab
  // stay; "<" becomes &lt; and a lone ">" stays, but the ">" of "]]>" becomes &gt;; quotes in
  // element text stay as they are.
  EXPECT_NE(sent.events[0].second.find("<site>?&lt;name>\r\n\t????" "</site><email>]]&gt;&amp;\"'</email>"),
            std::string::npos)
      << sent.events[0].second;
}

// Meters come from the device threads while the session thread reports streams: each builds its own
// documents at the same time.
TEST(EventDocumentTest, DocumentsBuiltOnSeveralThreadsAtOnce) {
  FakeController controller;
  // Sink calls come from three threads, so the vector is guarded by a mutex.
  std::mutex sentMutex;
  std::vector<std::string> texts;
  Writer writer(&controller, [&](const char*, const char* xml) {
    std::lock_guard<std::mutex> lock(sentMutex);
    texts.push_back(xml);
  });
  constexpr int kRounds = 300;
  std::thread playout([&] {
    // i % 101 runs from 0 to 100 and restarts, so consecutive levels always differ and every call
    // sends a document; the input meter counts down the same way.
    for (int i = 0; i < kRounds; ++i) writer.OnOutputMeter(i % 101);
  });
  std::thread capture([&] {
    for (int i = 0; i < kRounds; ++i) writer.OnInputMeter(100 - i % 101);
  });
  std::thread session([&] {
    // Each site call uses a new stream id, so all 300 are sent.
    for (int i = 0; i < kRounds; ++i) writer.OnSiteChanged(static_cast<uint32_t>(i), "Room", "r@example.org");
  });
  playout.join();
  capture.join();
  session.join();
  // 3 × 300 = 900 documents means the on-change rules neither dropped nor merged any document
  // while the threads interleaved.
  ASSERT_EQ(texts.size(), 3u * kRounds);
  size_t sites = 0;
  for (const std::string& t : texts) {
    // rfind with start 0 is a prefix test; each site document must be whole, with no other
    // thread's text mixed in.
    if (t.rfind("<event name=\"audio_site_changed\"><stream id=\"", 0) == 0) {
      EXPECT_NE(t.find("\"><site>Room</site><email>r@example.org</email></stream></event>"), std::string::npos) << t;
      ++sites;
    } else {
      // Every other document must be a meter, so no text was cut or mixed.
      EXPECT_TRUE(t.rfind("<event name=\"output_meter\"><meter>", 0) == 0 || t.rfind("<event name=\"input_meter\"><meter>", 0) == 0)
          << t;
    }
  }
  EXPECT_EQ(sites, static_cast<size_t>(kRounds));
}

TEST(EventDocumentTest, XmlSafeTextKeepsUtf8AndReplacesTheRest) {
  // Tab, CR and LF are kept as allowed XML characters.
  EXPECT_EQ(nq::host::XmlSafeText("plain \t\r\n"), "plain \t\r\n");
  // Valid two-, three- and four-byte UTF-8 passes unchanged.
  EXPECT_EQ(nq::host::XmlSafeText("\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5");
  // The NUL byte becomes "?" while 0x7f is kept; the explicit length keeps the NUL inside the
  // string.
  EXPECT_EQ(nq::host::XmlSafeText(std::string("a\0b\x7f", 4)), std::string("a?b\x7f"));
  // Each byte of a rejected run becomes one "?", giving two, three, three and two for the four
  // groups between the bars.
  EXPECT_EQ(nq::host::XmlSafeText("\xc0\xaf|\xed\xa0\x80|\xef\xbf\xbf|\xe2\x82"), "??|???|???|??");
}

}  // namespace
