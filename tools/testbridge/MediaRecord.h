// What the test bridge makes of the client's media packets: RTP per SSRC (payload types, marker bits,
// sequence gaps) and RTCP compounds (SR, RR, SDES with its private items, BYE), recorded into a
// Snapshot. Pure functions over bytes; any bytes are safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TestBridge.h"

namespace nq::testbridge {

// A version-2 RTP packet of at least 12 bytes; its SSRC, or false.
bool ReadRtpSsrc(const uint8_t* packet, size_t size, uint32_t& ssrc);
// An RTCP compound in the clear: version-2 packets of types 200..204 whose lengths add up to size.
bool LooksLikeRtcp(const uint8_t* packet, size_t size);

// Records one decrypted RTP packet; false (nothing recorded) when it is not RTP.
bool RecordRtp(const uint8_t* packet, size_t size, Snapshot& snapshot);
// Records every packet of a decrypted RTCP compound that reads; false when the compound does not read
// to its end.
bool RecordRtcp(const uint8_t* compound, size_t size, Snapshot& snapshot);

}  // namespace nq::testbridge
