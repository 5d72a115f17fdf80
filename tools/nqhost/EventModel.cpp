// Event documents: libxml2 parsing into a small tree, the running call state, readable lines and JSON.
#include "EventModel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace nqhost {

// Returns the first child with that name in document order; later children of the same name, such
// as repeated "participant" elements, can only be reached by walking children. The pointer points
// into children and stays valid only while that vector is unchanged.
const XmlElement* XmlElement::Child(const std::string& childName) const {
  for (const XmlElement& child : children) {
    if (child.name == childName) return &child;
  }
  return nullptr;
}

// Returns the first attribute of that name. An absent attribute and an empty one both give an
// empty text, which ToInt then turns into its fallback.
std::string XmlElement::Attribute(const std::string& attributeName) const {
  for (const auto& [key, value] : attributes) {
    if (key == attributeName) return value;
  }
  return {};
}

// A missing child reads as empty text, so ToInt(root.ChildText("meter"), 0) takes a missing meter
// as level 0.
std::string XmlElement::ChildText(const std::string& childName) const {
  const XmlElement* child = Child(childName);
  return child ? child->text : std::string();
}

namespace {

// libxml2 gives null for absent strings; these become empty text.
std::string ToText(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : std::string(); }

// Copies a libxml2 node and its subtree into an XmlElement, recursing once per level of nesting.
// Attribute values are built with entity references substituted, and the libxml2 buffer is freed
// once copied. Text and CDATA children are joined into one text, so "a<b/>c" gives text "ac" and
// one child b. Comments and processing instructions are dropped.
XmlElement Convert(xmlNode* node) {
  XmlElement element;
  element.name = ToText(node->name);
  for (xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
    xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
    element.attributes.emplace_back(ToText(attribute->name), ToText(value));
    xmlFree(value);
  }
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      element.children.push_back(Convert(child));
    } else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      element.text += ToText(child->content);
    }
  }
  return element;
}

// The whole text must be a decimal int. Empty text, "42 ", "12%" or a value out of int range give
// the fallback; for example "42" gives 42 and "42 " gives -1.
int ToInt(const std::string& text, int fallback = -1) {
  int value = fallback;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : fallback;
}

// Unsigned from_chars takes no minus sign, so "-1" and any malformed text read as 0.
uint64_t ToU64(const std::string& text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Only text that is a whole int64 becomes a JSON number; for example "007" becomes 7. "1.5", ""
// and "abc" stay strings.
nlohmann::json ValueToJson(const std::string& text) {
  if (!text.empty()) {
    int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size()) return number;
  }
  return text;
}

// A bare leaf element becomes its value alone. Anything else becomes an object of attributes, then
// "value" for its text, then its children. A later child overwrites an attribute or an earlier
// child of the same name, except "participant" children, which collect into a "participants"
// array.
nlohmann::json ElementToJson(const XmlElement& element) {
  if (element.attributes.empty() && element.children.empty()) return ValueToJson(element.text);
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : element.attributes) object[key] = ValueToJson(value);
  if (!element.text.empty()) object["value"] = ValueToJson(element.text);
  for (const XmlElement& child : element.children) {
    const bool listed = child.name == "participant";
    if (listed) {
      object[child.name + "s"].push_back(ElementToJson(child));
    } else {
      object[child.name] = ElementToJson(child);
    }
  }
  return object;
}

// With no element, or a missing or non-numeric attribute, each figure stays -1 and the codec stays
// empty. StatusLine then shows these as "--".
Direction ReadDirection(const XmlElement* element) {
  Direction direction;
  if (!element) return direction;
  direction.fps = ToInt(element->Attribute("fps"));
  direction.kbps = ToInt(element->Attribute("kbps"));
  direction.codec = element->Attribute("codec");
  direction.loss = ToInt(element->Attribute("loss"));
  direction.latency = ToInt(element->Attribute("latency"));
  direction.jitter = ToInt(element->Attribute("jitter"));
  return direction;
}

std::string Figure(int value, const char* unit) {
  return value < 0 ? std::string("-") : std::to_string(value) + unit;
}

}  // namespace

// NONET keeps the parser from fetching anything over the network. NOERROR and NOWARNING stop
// libxml2 from printing diagnostics over the output. The tree is copied by Convert, so the libxml2
// document can be freed before returning. A document with no root element also gives nothing.
std::optional<XmlElement> ParseXml(const std::string& text) {
  xmlDoc* document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!document) return std::nullopt;
  std::optional<XmlElement> result;
  if (xmlNode* root = xmlDocGetRootElement(document)) result = Convert(root);
  xmlFreeDoc(document);
  return result;
}

// Only the root's children are taken; the root's own attributes and text are left out of the
// object.
nlohmann::json EventToJson(const std::string& name, const XmlElement& root) {
  nlohmann::json object = {{"event", name}};
  for (const XmlElement& child : root.children) {
    if (child.name == "participant") {
      object["participants"].push_back(ElementToJson(child));
    } else {
      object[child.name] = ElementToJson(child);
    }
  }
  return object;
}

std::string CallState::Apply(const std::string& name, const XmlElement& root, double seconds) {
  const XmlElement* stream = root.Child("stream");
  // A missing "stream" child or an unreadable id gives 0, which is the same id as kMixedStream.
  const uint32_t id = stream ? static_cast<uint32_t>(ToU64(stream->Attribute("id"))) : 0;
  if (name == "input_meter" || name == "output_meter") {
    // The level is clamped to 0..100 and the peak only ever rises. Seeing a meter is what
    // WaitForAudioPath in the host waits for.
    const int level = std::clamp(ToInt(root.ChildText("meter"), 0), 0, 100);
    int& current = name == "input_meter" ? inputMeter : outputMeter;
    int& peak = name == "input_meter" ? inputMeterPeak : outputMeterPeak;
    current = level;
    peak = std::max(peak, level);
    (name == "input_meter" ? inputMeterSeen : outputMeterSeen) = true;
    return {};
  }
  if (name == "audio_stream_added") {
    ++streamsAdded;
    streams[id].id = id;
    // announcedStreams keeps the id after removal, so late loss reports on a removed stream are
    // told apart from the two streams that are never announced.
    announcedStreams.insert(id);
    return "stream " + std::to_string(id) + " added";
  }
  if (name == "audio_stream_removed") {
    streams.erase(id);
    return "stream " + std::to_string(id) + " removed";
  }
  if (name == "audio_site_changed" && stream) {
    // operator[] creates the entry if the stream was not added yet, so later loss reports for this
    // id update it as a known stream.
    Participant& participant = streams[id];
    participant.id = id;
    participant.site = stream->ChildText("site");
    participant.email = stream->ChildText("email");
    return "stream " + std::to_string(id) + " is " + participant.site +
           (participant.email.empty() ? "" : " <" + participant.email + ">");
  }
  if ((name == "rx_loss" || name == "tx_loss" || name == "amplitude") && stream) {
    // An unreadable figure is stored as -1.
    const int value = ToInt(stream->ChildText(name));
    auto found = streams.find(id);
    if (found == streams.end()) {
      if (announcedStreams.count(id) != 0) return {};  // a late report on a stream that has gone
      // Two streams are never announced: the bridge's mixed stream (id 0), whose receive loss is what we
      // measure of it, and the stream we send, whose figures are the bridge's report about it. Each value
      // is said once.
      if (name == "amplitude" || value < 0) return {};
      const bool mixed = id == kMixedStream;
      if (mixed && name != "rx_loss") return {};
      int& shown = mixed ? shownDownstreamLoss : shownUpstreamLoss;
      if (!mixed) {
        // Each report, even one repeating the shown value, closes the interval of the figure shown
        // so far. For example, 2% shown since second 10 and a report at second 40 add 60 to the
        // weighted sum and 30 to the seconds, and the interval restarts at 40.
        if (upstreamLossSince >= 0) {
          const double stood = std::max(0.0, seconds - upstreamLossSince);
          upstreamLossWeighted += shownUpstreamLoss * stood;
          upstreamLossSeconds += stood;
        }
        upstreamLossSince = seconds;
      }
      // A repeated figure adds no line.
      if (value == shown) return {};
      shown = value;
      return std::string(mixed ? "downstream" : "upstream") + " loss: " + Figure(value, "%");
    }
    int& slot = name == "rx_loss" ? found->second.rxLoss
                : name == "tx_loss" ? found->second.txLoss
                                    : found->second.amplitude;
    slot = value;
    if (name == "amplitude") return {};
    return std::string(name == "rx_loss" ? "receive" : "send") + " loss on stream " + std::to_string(id) + ": " +
           Figure(value, "%");
  }
  if (name == "audio_update_conditions") {
    const XmlElement* conditions = root.Child("conditions");
    if (!conditions) return {};
    ++conditionsReports;
    // These take the latest report's values as they are, not summed; a missing figure reads as 0,
    // or -1 for bars.
    dataBytesDropped = ToU64(conditions->ChildText("data_bytes_dropped"));
    if (const XmlElement* up = conditions->Child("upstream")) upstream = ReadDirection(up);
    if (const XmlElement* down = conditions->Child("downstream")) downstream = ReadDirection(down);
    // The reports at the start of the call count the mapping and the first reports, not the call's audio.
    if (upstream.kbps > 0 || downstream.kbps > 0) {
      sentKb = ToU64(conditions->ChildText("sent"));
      receivedKb = ToU64(conditions->ChildText("received"));
      bytesCountedSeconds = seconds;
    }
    // Once set, these stay true for the rest of the call, even if a later report shows 0 kb/s.
    upstreamRateMeasured = upstreamRateMeasured || upstream.kbps > 0;
    downstreamRateMeasured = downstreamRateMeasured || downstream.kbps > 0;
    protocol = conditions->ChildText("protocol");
    bars = ToInt(conditions->ChildText("bars"));
    return {};
  }
  if (name == "audio_disconnected") {
    // main reports it once, as the reason the call ended.
    disconnected = true;
    disconnectReason = root.ChildText("reason");
    return {};
  }
  if (name == "audio_local_playback") {
    // A missing duration reads as 0. The line shows whole seconds rounded down, so 2500 ms prints
    // "2 s".
    playbackDurationMs = static_cast<int64_t>(ToU64(root.ChildText("duration")));
    return "local playback: " + std::to_string(playbackDurationMs / 1000) + " s";
  }
  // Events this state does not handle print their name as the line.
  return name;
}

int CallState::UpstreamLoss(double endSeconds) const {
  if (upstreamLossSince < 0) return -1;
  const double stood = std::max(0.0, endSeconds - upstreamLossSince);
  const double total = upstreamLossSeconds + stood;
  // total is 0 only when the one figure came at endSeconds; that figure is then the answer.
  if (total <= 0) return shownUpstreamLoss;
  // For example, 2% for 30 s (60 weighted) and then 5% from second 40 to second 50 give (60 + 5 ×
  // 10) / 40 = 2.75, which rounds to 3.
  return static_cast<int>(std::lround((upstreamLossWeighted + shownUpstreamLoss * stood) / total));
}

std::string LevelBar(int level, int width) {
  // Cells round down: level 55 at width 10 gives 5 '#' and 5 '.'.
  const int filled = std::clamp(level, 0, 100) * width / 100;
  return std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.');
}

std::string CallState::StatusLine(size_t width) const {
  // A figure not known yet reads "--". A rate stays unknown until the first report that measured one: audio
  // flows before the session has measured it, and "0kb/s" would say that nothing flows.
  auto known = [](int value, const char* unit) {
    return value < 0 ? std::string("--") : std::to_string(value) + unit;
  };
  auto rate = [](const Direction& direction, bool measured) {
    return measured && direction.kbps >= 0 ? std::to_string(direction.kbps) + "kb/s" : std::string("--");
  };
  const std::string figures =
      (protocol.empty() ? std::string("--") : protocol) + " q" + (bars < 0 ? std::string("-") : std::to_string(bars)) +
      "/5 up " + rate(upstream, upstreamRateMeasured) + " loss " + known(upstream.loss, "%") + " down " +
      rate(downstream, downstreamRateMeasured) + " loss " + known(downstream.loss, "%") + " jitter " +
      known(downstream.jitter, " ms");
  // The line never wraps (a wrapped line leaves its remains behind when it is redrawn): the level bars narrow,
  // then become numbers, before a figure is left out; the streams take what room is left.
  std::string line;
  // Each cell taken from the bars saves two characters, from width 10 down to 4. The first
  // candidate that fits is kept.
  for (int barWidth = 10; barWidth >= 4 && line.empty(); --barWidth) {
    std::string candidate =
        "mic [" + LevelBar(inputMeter, barWidth) + "] spk [" + LevelBar(outputMeter, barWidth) + "] " + figures;
    if (candidate.size() <= width) line = std::move(candidate);
  }
  if (line.empty()) {
    line = "mic " + std::to_string(inputMeter) + " spk " + std::to_string(outputMeter) + " " + figures;
    // Even with the levels as numbers the line is too wide: it is cut and no streams are shown.
    if (line.size() > width) return line.substr(0, width);
  }
  std::vector<std::string> parts = {streams.empty() ? std::string("streams: none")
                                                    : "streams: " + std::to_string(streams.size())};
  for (const auto& [id, participant] : streams) {
    std::string site = participant.site.empty() ? std::to_string(id) : participant.site;
    // A site name is the bridge's text: control characters would move the cursor.
    std::replace_if(site.begin(), site.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '?');
    parts.push_back(site);
  }
  for (const std::string& part : parts) {
    // Parts are added in map order, and the first one that does not fit ends the list. Shorter
    // parts after it are not tried, and even the stream count may be left out.
    if (line.size() + 1 + part.size() > width) break;
    line += ' ' + part;
  }
  return line;
}

}  // namespace nqhost
