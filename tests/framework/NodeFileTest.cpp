// The node's local answers and its file and web sinks: what the node answers itself, and files served
// and written only below each sink's root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>
#include <string>

#include "common/TestSupport.h"
#include "framework/FileSink.h"
#include "framework/NodeSink.h"
#include "framework/Source.h"
#include "protocol/Vocabulary.h"

namespace {

namespace fs = std::filesystem;
namespace Methods = nq::protocol::Methods;
namespace Fields = nq::protocol::HeaderFieldNames;
using Req = nq::protocol::Request;
using nq::protocol::Url;

// Read in binary mode, so the bytes on disk are compared exactly, CRLF included.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binary mode, so the text is written without line-ending changes, replacing any earlier file.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file root, a web root and a folder beside them that neither may reach, with a node made the
// current node of a thread of its own for each scenario.
class NodeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process and test so parallel runs and separate tests never share a tree; the
    // remove_all just after clears leftovers of an earlier crash.
    base_ = fs::temp_directory_path() / ("nq-node-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(files_ = base_ / "files");
    fs::create_directories(web_ = base_ / "web");
    fs::create_directories(outside_ = base_ / "outside");
    WriteFile(files_ / "notes.txt", "one\r\ntwo\r\n");
    WriteFile(web_ / "page.html", "<p>hi</p>");
    WriteFile(outside_ / "secret.txt", "secret");
    // A link inside the file root pointing at the outside folder, so escapes through symbolic
    // links can be tried.
    fs::create_directory_symlink(outside_, files_ / "link");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Each scenario gets its own thread with a fresh node as current node; the source is synchronous
  // so Request returns with the final answer. The source sits in an inner block so it is destroyed
  // while the node is still current.
  void Run(const std::function<void(nq::NodeSink&, nq::Source&)>& body) {
    nqtest::RunOnOwnThread([&] {
      nq::NodeSink node(files_.string(), web_.string());
      nq::Locator::SetCurrentNode(&node);
      {
        nq::Source source;
        source.SetAsynchronous(false);
        body(node, source);
      }
      // Cleared before the node goes out of scope, so the thread never refers to a destroyed node.
      nq::Locator::SetCurrentNode(nullptr);
    });
  }

  // Issues one request and returns its status; the final response stays readable in response.
  static int Issue(nq::Source& source, Req& request, nq::protocol::Response* response = nullptr) {
    // Timeout -1; the source is synchronous, so the response can be fetched by request right
    // after.
    source.Request(&request, -1);
    const nq::protocol::Response& final = source.GetResponse(&request);
    if (response != nullptr) *response = final;
    return final.status_.Get();
  }

  // An absolute path already starts with "/", giving the three-slash file URL form.
  std::string FileUrl(const fs::path& path) const { return "file://" + path.string(); }

  fs::path base_, files_, web_, outside_;
};

TEST_F(NodeFiles, NodeAnswersPingToLocalUserItself) {
  Run([](nq::NodeSink&, nq::Source& source) {
    // Ping to this local user path is answered by the node itself, in the request's HTTP/1.0
    // version.
    Req ping(Methods::PING, Url("web://localhost/opt/dravo/user"), nq::protocol::Versions::HTTP10);
    nq::protocol::Response response;
    EXPECT_TRUE(nq::protocol::Status(Issue(source, ping, &response)).IsSuccess());
    EXPECT_TRUE(response.version_.Equals(nq::protocol::Versions::HTTP10)) << response.version_;
    // Any other method to the same URL is a web request like another.
    Req get(Methods::GET, Url("web://localhost/opt/dravo/user"), nq::protocol::Version());
    // The same URL with GET goes to the web sink like any request and is expected to be refused.
    EXPECT_EQ(Issue(source, get), 403);
  });
}

TEST_F(NodeFiles, GetServesFilesBelowTheRoot) {
  Run([&](nq::NodeSink&, nq::Source& source) {
    Req get(Methods::GET, Url(FileUrl(files_ / "notes.txt")), nq::protocol::Version());
    nq::protocol::Response response;
    ASSERT_EQ(Issue(source, get, &response), 200);
    // A .txt file is read in text mode, so the stored CRLF endings come back as LF.
    EXPECT_EQ(response.body_, "one\ntwo\n");  // text is read in text mode
    EXPECT_EQ(response.fields_.GetOr(Fields::ContentType, ""), "text/plain");

    // "./" is resolved against the file root, giving the same file.
    Req relative(Methods::GET, Url("file://./notes.txt"), nq::protocol::Version());
    ASSERT_EQ(Issue(source, relative, &response), 200);
    EXPECT_EQ(response.body_, "one\ntwo\n");

    // Nothing the client accepts: 406, and none of the file goes out.
    Req picky(Methods::GET, Url(FileUrl(files_ / "notes.txt")), nq::protocol::Version());
    picky.fields_.Set(Fields::Accept, "image/png", true);
    ASSERT_EQ(Issue(source, picky, &response), 406);
    EXPECT_EQ(response.body_, "");

    Req chrome(Methods::GET, Url(FileUrl(files_ / "notes.txt")), nq::protocol::Version());
    chrome.fields_.Set(Fields::UserAgent, "Mozilla/5.0 Chrome/120.0", true);
    ASSERT_EQ(Issue(source, chrome, &response), 200);
    EXPECT_EQ(response.fields_.GetOr(Fields::Pragma, ""), "no-cache");

    Req missing(Methods::GET, Url(FileUrl(files_ / "missing.txt")), nq::protocol::Version());
    EXPECT_EQ(Issue(source, missing), 404);
  });
}

TEST_F(NodeFiles, PathsLeavingTheRootAreRefused) {
  Run([&](nq::NodeSink&, nq::Source& source) {
    // Each URL tries another way out of the root: "..", escaped "..", relative climbing, a link, a
    // link behind a missing folder, the root itself, a system file.
    const std::string escapes[] = {
        FileUrl(outside_ / "secret.txt"),                   // absolute path elsewhere
        FileUrl(files_) + "/../outside/secret.txt",         // ".."
        FileUrl(files_) + "/%2e%2e/outside/secret.txt",     // escaped ".."
        "file://../outside/secret.txt",                     // relative, above the root
        FileUrl(files_ / "link" / "secret.txt"),            // symbolic link out of the root
        FileUrl(files_) + "/missing/../link/secret.txt",    // the link behind a missing folder and ".."
        "file://./missing/%2e%2e/link/secret.txt",          // the same, relative and escaped
        FileUrl(files_),                                    // the root itself is no file
        "file:///etc/passwd",
    };
    for (const std::string& url : escapes) {
      for (const nq::protocol::Method& method : {Methods::GET, Methods::PING, Methods::PUT}) {
        Req request(method, Url(url), nq::protocol::Version());
        // The body lets a PUT that escaped leave visible traces, checked after the loop.
        request.body_ = "overwritten";
        nq::protocol::Response response;
        EXPECT_EQ(Issue(source, request, &response), 403) << method.ToString() << " " << url;
        EXPECT_EQ(response.body_.find("secret"), std::string::npos) << url;
      }
    }
    // The outside file keeps its content and no file named after the body appeared.
    EXPECT_EQ(ReadFile(outside_ / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(base_ / "overwritten"));
  });
}

TEST_F(NodeFiles, PutPostAndPingOnTheFileSink) {
  Run([&](nq::NodeSink&, nq::Source& source) {
    Req put(Methods::PUT, Url(FileUrl(files_ / "new.bin")), nq::protocol::Version());
    // Binary body with CRLF and a NUL, stored byte for byte.
    put.body_ = std::string("a\r\nb\0c", 6);
    EXPECT_TRUE(nq::protocol::Status(Issue(source, put)).IsSuccess());
    EXPECT_EQ(ReadFile(files_ / "new.bin"), std::string("a\r\nb\0c", 6));

    Req post(Methods::POST, Url(FileUrl(files_ / "new.bin")), nq::protocol::Version());
    post.body_ = "x";
    EXPECT_TRUE(nq::protocol::Status(Issue(source, post)).IsSuccess());
    EXPECT_EQ(ReadFile(files_ / "new.bin"), "x");  // replaced, not appended

    Req ping(Methods::PING, Url(FileUrl(files_ / "new.bin")), nq::protocol::Version());
    EXPECT_TRUE(nq::protocol::Status(Issue(source, ping)).IsSuccess());
    Req pingMissing(Methods::PING, Url(FileUrl(files_ / "gone.bin")), nq::protocol::Version());
    EXPECT_EQ(Issue(source, pingMissing), 404);

    Req remove(Methods::DELETE, Url(FileUrl(files_ / "new.bin")), nq::protocol::Version());
    // DELETE is not implemented and must leave the file in place.
    EXPECT_EQ(Issue(source, remove), 501);
    EXPECT_TRUE(fs::exists(files_ / "new.bin"));

    // PUT creates no missing folders, so a path through them is answered 404.
    Req noFolder(Methods::PUT, Url(FileUrl(files_ / "no" / "such" / "x.bin")), nq::protocol::Version());
    EXPECT_EQ(Issue(source, noFolder), 404);
  });
}

TEST_F(NodeFiles, WebSinkIsReadOnlyAndRunsNoScripts) {
  Run([&](nq::NodeSink&, nq::Source& source) {
    const std::string page = "web://localhost" + (web_ / "page.html").string();
    Req get(Methods::GET, Url(page), nq::protocol::Version());
    nq::protocol::Response response;
    ASSERT_EQ(Issue(source, get, &response), 200);
    EXPECT_EQ(response.body_, "<p>hi</p>");

    // Every writing or listing method on the web sink is refused with 405 and the page stays
    // unchanged.
    for (const nq::protocol::Method& method : {Methods::PUT, Methods::POST, Methods::DELETE, Methods::LIST}) {
      Req write(method, Url(page), nq::protocol::Version());
      write.body_ = "changed";
      EXPECT_EQ(Issue(source, write), 405) << method.ToString();
    }
    EXPECT_EQ(ReadFile(web_ / "page.html"), "<p>hi</p>");

    // Scripts are answered at once; a request of scheme "cgi" does not come back round the node.
    for (const char* script : {"index.php", "run.cgi", "tool.pl"}) {
      Req run(Methods::GET, Url("web://localhost" + (web_ / script).string()), nq::protocol::Version());
      EXPECT_EQ(Issue(source, run), 501) << script;
    }
    Req cgi(Methods::GET, Url("cgi://localhost" + (web_ / "x").string()), nq::protocol::Version());
    EXPECT_EQ(Issue(source, cgi), 501);
    // Upper case is not a script extension: served (here: missing) as a file.
    Req upper(Methods::GET, Url("web://localhost" + (web_ / "INDEX.PHP").string()), nq::protocol::Version());
    EXPECT_EQ(Issue(source, upper), 404);
    // A folder is not served.
    fs::create_directory(web_ / "sub");
    Req folder(Methods::GET, Url("web://localhost" + (web_ / "sub").string() + "/"), nq::protocol::Version());
    EXPECT_EQ(Issue(source, folder), 404);
  });
}

TEST_F(NodeFiles, UnroutableUrls) {
  Run([&](nq::NodeSink& node, nq::Source& source) {
    // No authority to route by: 404, and the node is expected to retain nothing for the request.
    Req noAuthority(Methods::GET, Url("nq:///x"), nq::protocol::Version());
    EXPECT_EQ(Issue(source, noAuthority), 404);
    EXPECT_EQ(node.RetainedCount(), 0u);
  });
}

// Initialize makes one node per thread and sets it as the locator's current node; a second call
// keeps the same node, another thread gets its own, and Uninitialize clears both readings.
TEST(NodeSinkThreads, InitializeMakesOneNodePerThread) {
  nqtest::RunOnOwnThread([] {
    EXPECT_EQ(nq::NodeSink::GetCurrent(), nullptr);
    nq::NodeSink::Initialize();
    nq::NodeSink* node = nq::NodeSink::GetCurrent();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(nq::Locator::GetCurrentNode(), node);
    nq::NodeSink::Initialize();
    EXPECT_EQ(nq::NodeSink::GetCurrent(), node);
    nqtest::RunOnOwnThread([node] {
      nq::NodeSink::Initialize();
      EXPECT_NE(nq::NodeSink::GetCurrent(), node);
      nq::NodeSink::Uninitialize();
    });
    nq::NodeSink::Uninitialize();
    EXPECT_EQ(nq::NodeSink::GetCurrent(), nullptr);
    EXPECT_EQ(nq::Locator::GetCurrentNode(), nullptr);
    // A second Uninitialize on a thread with no node is expected to be harmless.
    nq::NodeSink::Uninitialize();
  });
}

}  // namespace
