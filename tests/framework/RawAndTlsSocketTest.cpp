// Tests of the plain and TLS socket wrappers: how socket outcomes become endpoint errors, and TLS with verification.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "EndpointTestSupport.h"
#include "framework/RawSocket.h"
#include "framework/SocketSourceSink.h"
#include "framework/SslManager.h"
#include "protocol/Vocabulary.h"

namespace {

using namespace nq::protocol;
using nq::SocketSourceSink;
using nqtest::Peer;
using nqtest::Pump;
using nqtest::RunOnOwnThread;

// An endpoint without a transport of its own: it only collects the errors a wrapper raises on it.
class ErrorOwner : public nq::IOSourceSink {
 public:
  std::string GetTransport() const override { return "raw"; }

 protected:
  int32_t Read(uint8_t*, int32_t) override { return 0; }
  int32_t Write(const uint8_t*, int32_t size) override { return size; }
};

struct RawPair {
  Socket mine;
  Socket theirs;
  ErrorOwner owner;
  RawSocket raw{&mine, &owner};
  RawPair() {
    EXPECT_TRUE(nqtest::TcpPair(theirs, mine));
    mine.SetNonBlocking(true);
  }
};

TEST(RawSocket, ReceiveOutcomes) {
  RunOnOwnThread([] {
    uint8_t buffer[64];
    {
      RawPair p;  // nothing sent yet: would block, no error
      EXPECT_EQ(p.raw.Recv(buffer, sizeof(buffer)), 0);
      EXPECT_EQ(p.owner.GetError(), nq::NoError);
      p.theirs.Send("abc", 3);
      ASSERT_TRUE(p.mine.Wait(true, false, false, 2000));
      EXPECT_EQ(p.raw.Peek(buffer, 4), 3);
      EXPECT_EQ(p.raw.Recv(buffer, sizeof(buffer)), 3);
      p.theirs.Close();  // orderly close
      ASSERT_TRUE(p.mine.Wait(true, false, false, 2000));
      EXPECT_EQ(p.raw.Recv(buffer, sizeof(buffer)), 0);
      EXPECT_EQ(p.owner.GetError(), nq::Disconnected);
      EXPECT_EQ(p.owner.GetErrorText(), "Disconnected");
    }
    {
      RawPair p;  // reset by the peer
      const linger hard{1, 0};
      setsockopt(p.theirs.GetFd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      p.theirs.Close();
      ASSERT_TRUE(p.mine.Wait(true, false, false, 2000));
      EXPECT_EQ(p.raw.Recv(buffer, sizeof(buffer)), 0);
      EXPECT_EQ(p.owner.GetError(), nq::Disconnected);
      EXPECT_EQ(p.owner.GetErrorText(), "Connection reset");
    }
  });
}

TEST(RawSocket, SendOutcomes) {
  RunOnOwnThread([] {
    {
      RawPair p;
      // Fill the connection: a send that would block is no error, the data simply waits.
      const std::string block(65536, 'x');
      int total = 0, sent;
      while ((sent = p.raw.Send(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int32_t>(block.size()))) > 0)
        total += sent;
      EXPECT_GT(total, 0);
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(p.owner.GetError(), nq::NoError);
    }
    {
      RawPair p;  // the peer is gone: a real failure counts as a lost connection
      const linger hard{1, 0};
      setsockopt(p.theirs.GetFd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      p.theirs.Close();
      ASSERT_TRUE(p.mine.Wait(true, false, false, 2000));
      const uint8_t byte = 'x';
      int32_t sent = 0;
      for (int i = 0; i < 3 && p.owner.GetError() == nq::NoError; ++i) sent = p.raw.Send(&byte, 1);
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(p.owner.GetError(), nq::Disconnected);
    }
  });
  EXPECT_EQ(SocketErrorText(SOCKET_NETWORK_UNREACHABLE), "Network is unreachable");
}

TEST(EndpointError, Texts) {
  const std::pair<int32_t, const char*> table[] = {
      {0, "No error has occurred"}, {1, "Disconnected"},     {2, "Input failure"},
      {3, "Output failure"},        {4, "Input timed-out"},  {5, "Output timed-out"},
      {6, "Input overflowed"},      {7, "Output overflowed"}, {8, "Unknown error"},
      {42, "Unknown error (42)"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(nq::ErrorText(code), text);
}

TEST(IOSourceSink, BaseNameAndMessageDumps) {
  RunOnOwnThread([] {
    ErrorOwner owner;
    const std::string name = owner.GetName();
    ASSERT_EQ(name.size(), std::string("IOSourceSink<>").size() + 10);
    EXPECT_EQ(name.rfind("IOSourceSink<", 0), 0u);
    EXPECT_EQ(name.find_first_not_of("0123456789", 13), name.size() - 1);

    Request request(Methods::POST, Url("rtsp://h:1/a"), Versions::RTSP);
    request.body_ = std::string("\x80" "binary", 7);
    request.fields_.Set("authorization", "Basic dXNlcjpwYXNz", true);
    const std::string binary = nq::IOSourceSink::DumpText(request);
    EXPECT_NE(binary.find("<binary data - not displayed>"), std::string::npos);
    EXPECT_EQ(binary.find("dXNlcjpwYXNz"), std::string::npos);
    request.body_ = "name: value\r\n";
    EXPECT_NE(nq::IOSourceSink::DumpText(request).find("name: value\r\n"), std::string::npos);
  });
}

// A self-signed certificate for localhost and 127.0.0.1, made by the openssl tool.
struct TestCertificate {
  std::filesystem::path dir;
  std::string cert, key;
  bool made = false;
  TestCertificate() {
    dir = std::filesystem::temp_directory_path() / ("nq-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                                key + " -out " + cert + " >/dev/null 2>&1";
    made = std::system(command.c_str()) == 0;
  }
  ~TestCertificate() { std::filesystem::remove_all(dir); }
};

// A TLS connection: the client endpoint sends through a local source, the server endpoint issues into a node.
struct TlsConnection {
  nqtest::RecordingSink node;
  std::unique_ptr<SocketSourceSink> server, client;
  nq::Source local;
  TlsConnection(int32_t serverMode, const std::string& peerName) {
    Socket a, b;
    EXPECT_TRUE(nqtest::TcpPair(a, b));
    server = std::make_unique<SocketSourceSink>(b, true, serverMode);
    client = std::make_unique<SocketSourceSink>(a, false, SocketSourceSink::Ssl, peerName);
    server->Register(Url(), &node, false);
    local.Register(Url(), static_cast<nq::Sink*>(client.get()), false);
    server->Start();
    client->Start();
  }
  ~TlsConnection() { local.Unregister(Url()); }
};

TEST(SslSocket, RequestAndAnswerOverVerifiedTls) {
  TestCertificate certificate;
  if (!certificate.made) GTEST_SKIP() << "no openssl tool";
  SslManager::Instance().SetServerCertificate(certificate.cert, certificate.key);
  SslManager::Instance().SetTrustFile(certificate.cert);
  RunOnOwnThread([] {
    for (int32_t mode : {SocketSourceSink::Ssl, SocketSourceSink::Detect}) {
      TlsConnection c(mode, "127.0.0.1");
      Request a(Methods::SETUP, Url("rtsp://127.0.0.1:1/a"), Versions::RTSP);
      c.local.Request(&a, -1);
      ASSERT_TRUE(Pump([&] { return !c.node.held.empty(); })) << c.client->GetErrorText() << c.server->GetErrorText();
      EXPECT_EQ(c.server->GetTransport(), "ssl");
      EXPECT_TRUE(c.node.held[0]->secure_);
      c.node.Answer(c.node.held[0], 404);
      ASSERT_TRUE(Pump([&] { return !c.local.IsPending(&a); }));
      EXPECT_EQ(c.local.GetResponse(&a).status_.Get(), 404);
    }
  });
}

TEST(SslSocket, PeerThatFailsVerificationOrServerWithoutCertificate) {
  TestCertificate certificate;
  if (!certificate.made) GTEST_SKIP() << "no openssl tool";
  SslManager::Instance().SetServerCertificate(certificate.cert, certificate.key);
  SslManager::Instance().SetTrustFile(certificate.cert);
  RunOnOwnThread([] {
    TlsConnection c(SocketSourceSink::Ssl, "other.example");  // the certificate names localhost only
    Request a(Methods::SETUP, Url("rtsp://127.0.0.1:1/a"), Versions::RTSP);
    c.local.Request(&a, -1);
    ASSERT_TRUE(Pump([&] { return c.client->GetError() != nq::NoError; }));
    EXPECT_EQ(c.client->GetError(), nq::InputFailure);
    EXPECT_NE(c.client->GetErrorText().find("certificate verify failed"), std::string::npos) << c.client->GetErrorText();
    EXPECT_TRUE(c.node.texts.empty());
  });
  // No certificate set: the server role has no TLS at all.
  SslManager::Instance().SetServerCertificate("", "");
  RunOnOwnThread([] {
    TlsConnection c(SocketSourceSink::Ssl, "127.0.0.1");
    Request a(Methods::SETUP, Url("rtsp://127.0.0.1:1/a"), Versions::RTSP);
    c.local.Request(&a, -1);
    ASSERT_TRUE(Pump([&] { return c.server->GetError() != nq::NoError; }));
    EXPECT_EQ(c.server->GetError(), nq::InputFailure);
    EXPECT_TRUE(c.node.texts.empty());
  });
}

}  // namespace
