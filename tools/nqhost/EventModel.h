// The call as the host sees it through the engine's event documents: parsing, the running state and JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nqhost {

// One XML element of an event document: attributes in order, text value, child elements in order.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<XmlElement> children;

  const XmlElement* Child(const std::string& childName) const;
  std::string Attribute(const std::string& attributeName) const;
  std::string ChildText(const std::string& childName) const;
};

// Parses a whole document; nothing when the text is not well-formed XML.
std::optional<XmlElement> ParseXml(const std::string& text);

// The event as one JSON object: {"event": name, ...}, attributes and children as members, numbers as numbers,
// repeated children ("participant") as arrays.
nlohmann::json EventToJson(const std::string& name, const XmlElement& root);

struct Direction {
  int fps = -1;
  int kbps = -1;
  std::string codec;
  int loss = -1;
  int latency = -1;
  int jitter = -1;
};

struct Participant {
  uint32_t id = 0;
  std::string site;
  std::string email;
  int rxLoss = -1;
  int txLoss = -1;
  int amplitude = -1;
};

// The stream id of the bridge's mixed stream in the engine's events (never announced as a stream).
constexpr uint32_t kMixedStream = 0;

// What the events have told so far; updated on the main thread only.
struct CallState {
  int inputMeter = 0;
  int outputMeter = 0;
  int inputMeterPeak = 0;
  int outputMeterPeak = 0;
  bool inputMeterSeen = false;   // the engine's audio path runs in this direction
  bool outputMeterSeen = false;
  std::map<uint32_t, Participant> streams;
  std::set<uint32_t> announcedStreams;  // every stream added during the call, removed ones too
  // The session's byte counts as the latest conditions report that measured audio flowing gave them, and
  // when [s of the call] it came; -1 before any (reports come every few seconds, the first ones at the start
  // of the call, before the audio).
  uint64_t sentKb = 0;
  uint64_t receivedKb = 0;
  double bytesCountedSeconds = -1;
  uint64_t dataBytesDropped = 0;
  Direction upstream;
  Direction downstream;
  std::string protocol;
  int bars = -1;
  int conditionsReports = 0;
  int streamsAdded = 0;
  int64_t playbackDurationMs = -1;
  bool upstreamRateMeasured = false;    // a report has shown a rate above 0 in this direction
  bool downstreamRateMeasured = false;
  int shownUpstreamLoss = -1;           // [%] last shown loss of the stream we send, as the bridge reported it
  int shownDownstreamLoss = -1;         // [%] last shown loss of the bridge's mixed stream, as we measured it
  double upstreamLossSince = -1;        // [s of the call] when the bridge's latest figure about our stream came
  double upstreamLossWeighted = 0;      // [% * s] the earlier figures, each times how long it stood
  double upstreamLossSeconds = 0;       // [s] how long the earlier figures stood
  bool disconnected = false;     // the engine ended the call on its own
  std::string disconnectReason;  // why, as the engine said

  // Applies one event that came at seconds into the call; returns a readable line for it, or an empty text
  // for events shown only in the status line (meters, conditions).
  std::string Apply(const std::string& name, const XmlElement& root, double seconds);
  // [%] the loss of the stream we send over the call up to endSeconds, as the bridge reported it: the mean
  // of its figures, each weighted by how long it stood (the engine reports a figure only when it changes);
  // -1 without any figure.
  int UpstreamLoss(double endSeconds) const;
  // One terminal line of at most width characters: level bars, transport and quality bars, both directions'
  // rate, loss and jitter, then the streams as far as they fit (narrower bars, or levels as numbers, make room
  // for the figures first).
  std::string StatusLine(size_t width) const;
};

// A level 0..100 as a bar of width cells.
std::string LevelBar(int level, int width);

}  // namespace nqhost
