// AudioEventWriter: turns the controller's events into the host's "event" documents, sending meters, losses and amplitudes only on change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "host/HostDocuments.h"
#include "runtime/Text.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

namespace nq::host {

// Controller provides GetNetworkStatistics, TxEncoding, RxEncoding, GetStreams and GetStreamInfo for the
// conditions event; Statistics and Info are its record types.
template <class Controller, class Statistics, class Info>
class AudioEventWriter {
 public:
  // Receives each event's name and document text; must not wait for the host.
  using Sink = std::function<void(const char* name, const char* xml)>;

  // The controller must outlive the writer; it need not be constructed yet.
  AudioEventWriter(Controller* controller, Sink sink) : controller_(*controller), sink_(std::move(sink)) {}

  // Playout thread.
  void OnOutputMeter(int32_t level) { Meter("output_meter", lastOutputMeter_, level); }
  // Capture thread.
  void OnInputMeter(int32_t level) { Meter("input_meter", lastInputMeter_, level); }

  // The stream events, loss, amplitude, site and conditions reports: RTP session thread.
  void OnStreamAdded(uint32_t id) { Send("audio_stream_added", StreamDocument("audio_stream_added", id)); }
  // The stream's remembered loss and amplitude values are dropped, so if the id shows up again its
  // first rx_loss, tx_loss and amplitude reports are sent even when they equal the old values.
  void OnStreamRemoved(uint32_t id) {
    lastRxLoss_.erase(id);
    lastTxLoss_.erase(id);
    lastAmplitude_.erase(id);
    Send("audio_stream_removed", StreamDocument("audio_stream_removed", id));
  }
  // Only changes are reported, and each stream is compared with its own last value: rx_loss 5, 5,
  // 7 for stream 3 sends two events, for 5 and for 7.
  void OnRxLoss(uint32_t id, int32_t loss) { Value("rx_loss", lastRxLoss_, id, loss); }
  void OnTxLoss(uint32_t id, int32_t loss) { Value("tx_loss", lastTxLoss_, id, loss); }
  void OnStreamAmplitude(uint32_t id, int32_t amplitude) { Value("amplitude", lastAmplitude_, id, amplitude); }

  // A null site name or email is written as an empty element, not skipped, so the stream element
  // always has both children.
  void OnSiteChanged(uint32_t id, const char* siteName, const char* email) {
    Xml event = EventRoot("audio_site_changed");
    Xml stream = Element("stream");
    stream.Append(Attribute("id", ToString(id)));
    stream.Append(Element("site", siteName == nullptr ? "" : siteName));
    stream.Append(Element("email", email == nullptr ? "" : email));
    event.Append(stream);
    Send("audio_site_changed", event);
  }

  // Conditions carries the session's seven counters (bytes sent, received and dropped, last NAT arrival).
  template <class Conditions>
  void OnConditions(const Conditions& conditions) {
    // The document is "event" (name audio_update_conditions) holding one "conditions" element. Its
    // byte counters are always present; the statistics and participants follow only if the
    // controller supplies them.
    Xml event = EventRoot("audio_update_conditions");
    event.Append(ConditionsDocument(conditions));
    Send("audio_update_conditions", event);
  }

  // Event-loop thread.
  void OnPlaybackProgress(int64_t durationMs, int64_t offsetMs) {
    Xml event = EventRoot("audio_local_playback");
    event.Append(Element("duration", NumberToString(static_cast<uint64_t>(durationMs))));
    event.Append(Element("offset", NumberToString(static_cast<uint64_t>(offsetMs))));
    Send("audio_local_playback", event);
  }

  // Event-loop thread: the engine ended the call on its own.
  void OnDisconnected(const char* reason) {
    Xml event = EventRoot("audio_disconnected");
    event.Append(Element("reason", reason == nullptr ? "" : reason));
    Send("audio_disconnected", event);
  }

 private:
  static Xml StreamDocument(const std::string& name, uint32_t id) {
    Xml event = EventRoot(name);
    Xml stream = Element("stream");
    stream.Append(Attribute("id", ToString(id)));
    event.Append(stream);
    return event;
  }

  // The last level starts at -1, so the first reading is always sent unless it is -1 itself. For
  // example, readings 42, 42 and 40 send two events.
  void Meter(const char* name, int32_t& last, int32_t level) {
    if (level == last) return;
    last = level;
    Xml event = EventRoot(name);
    event.Append(Element("meter", ToString(static_cast<uint32_t>(level))));
    Send(name, event);
  }

  // A stream id the map has not seen is always reported and then remembered. An id already present
  // is reported only when the value differs.
  void Value(const char* name, std::map<uint32_t, int32_t>& last, uint32_t id, int32_t value) {
    auto it = last.find(id);
    if (it != last.end() && it->second == value) return;
    // The value is stored before the event is built, so a repeat of the same value is dropped even
    // if the sink fails to forward the first one.
    last[id] = value;
    Xml event = EventRoot(name);
    Xml stream = Element("stream");
    stream.Append(Attribute("id", ToString(id)));
    stream.Append(Element(name, ToString(value)));
    event.Append(stream);
    Send(name, event);
  }

  template <class Conditions>
  Xml ConditionsDocument(const Conditions& c) {
    Xml conditions = Element("conditions");
    conditions.Append(Element("data_bytes_dropped", NumberToString(static_cast<uint64_t>(c.dataBytesDropped))));
    conditions.Append(Element("ctrl_bytes_dropped", NumberToString(static_cast<uint64_t>(c.ctrlBytesDropped))));
    // Data and control bytes are added in the counters' own type, then cut to whole thousands:
    // 1500 sent plus 700 control gives "2".
    conditions.Append(
        Element("sent", NumberToString(static_cast<uint64_t>(c.dataBytesSent + c.ctrlBytesSent) / 1000)));
    conditions.Append(
        Element("received", NumberToString(static_cast<uint64_t>(c.dataBytesReceived + c.ctrlBytesReceived) / 1000)));
    // A zero arrival time means none has been seen and gives -1. Otherwise the field is the time
    // since that arrival, taken from GetTimeMs: with the clock at 10500 and an arrival at 10000 it
    // is 500.
    const int32_t sinceNat =
        c.lastNatArrival == 0 ? -1 : static_cast<int32_t>(GetTimeMs() - static_cast<int64_t>(c.lastNatArrival));
    conditions.Append(Element("last_nat_arrival", ToString(sinceNat)));

    Statistics stats;
    // Without statistics the element keeps only the byte and NAT fields. The direction, protocol,
    // bars and participants are all left out.
    if (!controller_.GetNetworkStatistics(stats)) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to get network statistics");
      return conditions;
    }
    const std::string txCodec = controller_.TxEncoding();
    const std::string rxCodec = controller_.RxEncoding();
    conditions.Append(Direction("upstream", stats.upstreamFps, stats.upstreamKbps, txCodec, stats.upstreamLoss,
                                stats.upstreamLatency, stats.upstreamJitter));
    conditions.Append(Direction("downstream", stats.downstreamFps, stats.downstreamKbps, rxCodec,
                                stats.downstreamLoss, stats.downstreamLatency, stats.downstreamJitter));
    conditions.Append(Element("protocol", stats.protocol));
    conditions.Append(Element("bars", ToString(static_cast<int32_t>(stats.bars))));

    std::set<uint32_t> streams;
    // If the stream list fails, the direction figures stay in but the "participants" element is
    // left out entirely. An empty list still gives an empty "participants".
    if (!controller_.GetStreams(streams)) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to get streams");
      return conditions;
    }
    Xml participants = Element("participants");
    for (uint32_t id : streams) {
      Info info;
      // A stream whose details cannot be read is skipped, and the other participants are still
      // listed.
      if (!controller_.GetStreamInfo(id, info)) continue;
      Xml participant = Element("participant");
      participant.Append(Attribute("name", info.siteName));
      participant.Append(Attribute("email", info.siteId));
      participant.Append(Attribute("codec", info.codecName));
      participant.Append(Attribute("protocol", info.protocol));
      participant.Append(Attribute("dropped_ctrl", info.droppedCtrl));
      participant.Append(Attribute("dropped_data", info.droppedData));
      // Both directions report the same latency from the stream details. Only loss and jitter
      // differ between upstream and downstream.
      participant.Append(StreamFigures("upstream", info.latency, info.txLoss, info.txJitter));
      participant.Append(StreamFigures("downstream", info.latency, info.rxLoss, info.rxJitter));
      participants.Append(participant);
    }
    conditions.Append(participants);
    return conditions;
  }

  static Xml Direction(const char* name, int32_t fps, int32_t kbps, const std::string& codec, int32_t loss,
                       int32_t latency, int32_t jitter) {
    Xml direction = Element(name);
    direction.Append(Attribute("fps", ToString(fps)));
    direction.Append(Attribute("kbps", ToString(kbps)));
    direction.Append(Attribute("codec", codec));
    direction.Append(Attribute("loss", ToString(loss)));
    direction.Append(Attribute("latency", ToString(latency)));
    direction.Append(Attribute("jitter", ToString(jitter)));
    return direction;
  }

  static Xml StreamFigures(const char* name, const std::string& latency, int32_t loss, int32_t jitter) {
    Xml figures = Element(name);
    figures.Append(Attribute("latency", latency));
    figures.Append(Attribute("loss", ToString(loss)));
    figures.Append(Attribute("jitter", ToString(jitter)));
    return figures;
  }

  // The text lives until this call returns, so the pointer the sink receives is only valid during
  // the sink call.
  void Send(const char* name, const Xml& event) {
    const std::string text = event.ToString();
    sink_(name, text.c_str());
  }

  Controller& controller_;
  Sink sink_;
  // Each member is touched by one thread only: the meters by their device threads, the maps by the RTP
  // session thread.
  int32_t lastOutputMeter_ = -1;
  int32_t lastInputMeter_ = -1;
  std::map<uint32_t, int32_t> lastRxLoss_;
  std::map<uint32_t, int32_t> lastTxLoss_;
  std::map<uint32_t, int32_t> lastAmplitude_;
};

}  // namespace nq::host
