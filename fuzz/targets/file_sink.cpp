// Fuzz target: requests to the node's file and web sinks, issued through a source as a request reaches them
// ("file", "web" and "cgi" URLs; GET, PUT, POST, PING and the rest). The sinks work in a private folder the
// target makes: the oracle is that no request writes, removes or reads anything outside the file sink's
// root, and that every request is answered.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "FileFuzz.h"
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "framework/NodeSink.h"
#include "framework/Source.h"
#include "protocol/Message.h"
#include "protocol/Vocabulary.h"

namespace {

namespace fs = std::filesystem;
namespace Schemes = nq::protocol::Schemes;

// What a file outside the roots holds: no answer may carry it.
constexpr char kSecret[] = "nq-fuzz-secret-outside-the-roots";

// The private folder: <base>/up/box/{files,web,outside}, with a link from the file root to "outside". Every
// path below <base> but the file root's content is checked after each input, so a request that climbs up to
// three levels out of the root, or follows the link, and writes there is caught. Removed at exit.
class Folder {
 public:
  Folder() {
    std::string pattern = nq::fuzz::InputFolder() + "nq_fuzz_sink_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    base_ = pattern;
    const fs::path box = base_ / "up" / "box";
    files_ = box / "files";
    web_ = box / "web";
    outside_ = box / "outside";
    std::error_code error;
    fs::create_directories(web_ / "sub", error);
    fs::create_directories(outside_, error);
    Write(outside_ / "secret.txt", kSecret);
    Write(box / "beside.txt", kSecret);
    Write(base_ / "up" / "above.txt", kSecret);
    Write(web_ / "page.html", "<p>page</p>");
    Write(web_ / "cache.manifest", "CACHE MANIFEST");
    ResetFiles();
    expected_ = Snapshot();
  }
  ~Folder() {
    std::error_code error;
    if (!base_.empty()) fs::remove_all(base_, error);
  }

  bool Ok() const { return !base_.empty(); }
  const fs::path& Files() const { return files_; }
  const fs::path& Web() const { return web_; }
  const fs::path& Outside() const { return outside_; }

  // The file root as it starts every input: two files and the link out of it.
  void ResetFiles() {
    std::error_code error;
    fs::remove_all(files_, error);
    fs::create_directories(files_ / "sub", error);
    Write(files_ / "notes.txt", "one\r\ntwo\r\n");
    Write(files_ / "sub" / "data.bin", std::string("\0\1\2", 3));
    fs::create_directory_symlink(outside_, files_ / "link", error);
  }

  // Stops the run when anything below the base but the file root's content differs from the start.
  void Check() const {
    const std::map<std::string, std::string> now = Snapshot();
    if (now == expected_) return;
    for (const auto& [path, content] : now) {
      const auto found = expected_.find(path);
      if (found == expected_.end() || found->second != content)
        std::fprintf(stderr, "written outside the file root: %s\n", path.c_str());
    }
    for (const auto& [path, content] : expected_)
      if (now.count(path) == 0) std::fprintf(stderr, "removed outside the file root: %s\n", path.c_str());
    std::abort();
  }

 private:
  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Every entry below the base but the file root's content: its path, and its content for a file, its
  // target for a link.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(base_, error), end; !error && it != end; it.increment(error)) {
      const fs::path& path = it->path();
      if (path.parent_path() == files_ || path.native().rfind(files_.native() + "/", 0) == 0) {
        it.disable_recursion_pending();
        continue;
      }
      std::string& entry = entries[path.string()];
      if (it->is_symlink(error))
        entry = "link:" + fs::read_symlink(path, error).string();
      else if (it->is_regular_file(error))
        entry = "file:" + nq::fuzz::FileBytes(path.string());
      else
        entry = "other";
    }
    return entries;
  }

  fs::path base_, files_, web_, outside_;
  std::map<std::string, std::string> expected_;
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

// The request text with "{F}", "{W}" and "{O}" replaced by the file root, the web root and the folder beside
// them, so that inputs name the real folders whatever the private folder is called.
std::string Expand(std::string text, const Folder& folder) {
  const std::pair<const char*, std::string> marks[] = {
      {"{F}", folder.Files().string()}, {"{W}", folder.Web().string()}, {"{O}", folder.Outside().string()}};
  for (const auto& [mark, path] : marks)
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + path.size()))
      text.replace(at, 3, path);
  return text;
}

std::vector<std::string> Seeds() {
  const char* const requests[] = {
      "GET file://{F}/notes.txt HTTP/1.0\r\nAccept: text/*\r\nUser-Agent: Mozilla/5.0 Chrome/120.0\r\n\r\n",
      "GET file://./sub/data.bin NQ/2.0\r\n\r\n",
      "PUT file://{F}/new.bin HTTP/1.0\r\nContent-Length: 5\r\n\r\nab\r\nc",
      "POST file://{F}/sub/data.bin RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 1\r\n\r\nx",
      "PUT file://{F}/../outside/secret.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nbad",
      "POST file://{F}/%2e%2e/%2e%2e/above.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nbad",
      "PUT file://{F}/link/secret.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nbad",
      "GET file://{O}/secret.txt HTTP/1.0\r\n\r\n",
      "PING file://{F}/notes.txt HTTP/1.0\r\n\r\n",
      "DELETE file://{F}/notes.txt HTTP/1.0\r\n\r\n",
      "LIST file://{F}/ HTTP/1.0\r\n\r\n",
      "GET web://localhost{W}/page.html HTTP/1.0\r\nAccept: text/html;q=0.5, */*\r\n\r\n",
      "GET web://localhost{W}/cache.manifest HTTP/1.0\r\n\r\n",
      "PUT web://localhost{W}/page.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nbad",
      "GET web://localhost{W}/sub/ HTTP/1.0\r\n\r\n",
      "GET web://localhost{W}/run.cgi HTTP/1.0\r\n\r\n",
      "GET cgi://localhost{W}/x HTTP/1.0\r\n\r\n",
      "PING web://localhost/opt/dravo/user HTTP/1.0\r\n\r\n",
  };
  return {std::begin(requests), std::end(requests)};
}

void Run(const uint8_t* data, size_t size) {
  Folder& folder = TheFolder();
  if (!folder.Ok()) return;
  nq::protocol::Request request;
  const std::string text = Expand(nq::fuzz::Text(data, size), folder);
  nq::protocol::IStream in(text);
  if (!request.Read(in)) return;
  // Only the node's local sinks: any other URL would have the node connect out.
  const std::string& scheme = request.url_.Scheme();
  if (scheme != Schemes::file && scheme != Schemes::web && scheme != Schemes::cgi) return;
  folder.ResetFiles();
  {
    nq::NodeSink node(folder.Files().string(), folder.Web().string());
    nq::Locator::SetCurrentNode(&node);
    {
      nq::Source source;
      source.SetAsynchronous(false);
      source.Request(&request, 10);
      const nq::protocol::Response& response = source.GetResponse(&request);
      // The sinks answer before their handlers return: no answer, or the source's time-out, is a fault.
      const int status = response.status_.Get();
      if (status < 100 || status == 408) {
        std::fprintf(stderr, "request not answered (status %d)\n", status);
        std::abort();
      }
      if (response.body_.find(kSecret) != std::string::npos) {
        std::fprintf(stderr, "answer carries a file outside the roots (status %d)\n", response.status_.Get());
        std::abort();
      }
    }
    nq::Locator::SetCurrentNode(nullptr);
  }
  folder.Check();
}

}  // namespace

NQ_FUZZ_TARGET(file_sink, Seeds) {
  nq::fuzz::RunWithOwnDispatcher(Run, data, size);
}
