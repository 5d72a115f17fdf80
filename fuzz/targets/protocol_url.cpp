// Fuzz target: URLs and their parts, the "%" decoding of paths and the local file path a URL names.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/Url.h"

namespace {
using namespace nq::protocol;

// Seeds cover a port, "%" escapes and a query; a URL built from parts; a file URL with a drive
// letter; a bracketed host; a UNC-style path; a relative path; and a path with "..".
std::vector<std::string> Seeds() {
  Url url("rtsp://127.0.0.1:8554/meeting/room%201/audio?track=1&x=%41");
  Url local("ip", "127.0.0.1:80", Path("/sounds/ring.wav"));
  return {url.ToString(), local.ToString(), Url("file:///c:/Program%20Files/a.wav").ToString(),
          Url("http://ip=[::1]:80/").ToString(), "//server/share/x.pkt", "relative/path/?q", "/a/b/../c/"};
}
}  // namespace

NQ_FUZZ_TARGET(protocol_url, Seeds) {
  using nq::fuzz::ReadWriteReread;
  const std::string text = nq::fuzz::Text(data, size);
  ReadWriteReread<Url>(text);
  ReadWriteReread<Path>(text);
  ReadWriteReread<Query>(text);
  ReadWriteReread<Host>(text);
  ReadWriteReread<Segment>(text);
  (void)UrlDecode(text);
  Url url;
  IStream in(text);
  // Only a URL that reads goes on: normalising, splitting host and port, changing the port, then
  // rereading its text into a copy compared both ways.
  if (url.Read(in)) {
    (void)url.Normalize();
    std::string host, port;
    url.GetHostPort(host, port);
    url.SetPort("8080");
    Url copy(url.ToString());
    (void)copy.Less(url);
    (void)copy.Equals(url);
  }
}
