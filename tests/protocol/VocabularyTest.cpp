// The protocol vocabulary constants.
#include <gtest/gtest.h>

#include <string>

#include "protocol/Vocabulary.h"

namespace nq::protocol {
namespace {

// Built by an ordinary static initialiser of another file: the vocabulary is already there.
const std::string kCopiedAtLoad = HeaderFieldNames::CSeq + "/" + ProductTokens::DRAvo_Server.ToString();

// kCopiedAtLoad is built during static initialisation of this file, so this passes only if the
// vocabulary constants can be used before main, whatever order the files initialise in.
TEST(Vocabulary, BuiltBeforeOtherStatics) { EXPECT_EQ(kCopiedAtLoad, "CSeq/DRAvo_Server"); }

// Each constant is compared with its exact spelling; NQ and Nq are distinct constants that differ
// only in case.
TEST(Vocabulary, Spellings) {
  EXPECT_EQ(HeaderFieldNames::CSeq, "CSeq");
  EXPECT_EQ(HeaderFieldNames::WWWAuthenticate, "WWW-Authenticate");
  EXPECT_EQ(HeaderFieldNames::NQ, "NQ");
  EXPECT_EQ(HeaderFieldNames::Nq, "Nq");
  EXPECT_EQ(HeaderFieldNames::NqSession, "Nq-Session");
  EXPECT_EQ(HeaderFieldNames::UdpSingleport, "Udp-Singleport");
  EXPECT_EQ(HeaderFieldNames::SslProtocol, "Ssl-Protocol");
  EXPECT_EQ(Methods::SETUP.ToString(), "SETUP");
  EXPECT_EQ(Methods::GET_PARAMETER.ToString(), "GET_PARAMETER");
  EXPECT_EQ(Schemes::rtsps, "rtsps");
  EXPECT_EQ(AuthSchemes::NQToken, "NQToken");
  EXPECT_EQ(CacheDirectives::nocache, "no-cache");
  EXPECT_EQ(TransportTokens::unicast, "unicast");
  EXPECT_EQ(ProductNames::Corvanti, "Corvanti");
}

// Versions::NQ and NQ2 compare equal under both == and Equals but are separate objects, so version
// constants must be compared by value, not by address. Assign copies a constant into a
// default-built Version, and the copy then equals its source.
TEST(Vocabulary, ObjectConstants) {
  EXPECT_TRUE(Versions::NQ == Versions::NQ2);
  EXPECT_TRUE(Versions::NQ.Equals(Versions::NQ2));
  EXPECT_NE(&Versions::NQ, &Versions::NQ2);
  EXPECT_EQ(Versions::RTSP.ToString(), "RTSP/1.0");
  EXPECT_EQ(Versions::HTTP.ToString(), "HTTP/1.1");
  EXPECT_EQ(Versions::HTTP10.ToString(), "HTTP/1.0");
  EXPECT_EQ(MediaTypes::AnyAny.ToString(), "*/*");
  EXPECT_EQ(MediaTypes::AudioPCMU.ToString(), "audio/PCMU");
  EXPECT_EQ(MediaTypes::VideoH264.ToString(), "video/H264");
  EXPECT_EQ(MediaTypes::TextParameters.ToString(), "text/parameters");
  EXPECT_EQ(MediaTypes::ApplicationXWwwFormUrlencoded.ToString(), "application/x-www-form-urlencoded");
  EXPECT_EQ(ProductTokens::DRAvo_Server.ToString(), "DRAvo_Server");
  EXPECT_EQ(ProductTokens::peLMAR.ToString(), "peLMAR/2.0");
  Version assigned;
  assigned.Assign(Versions::RTSP);
  EXPECT_TRUE(assigned.Equals(Versions::RTSP));
}

}  // namespace
}  // namespace nq::protocol
