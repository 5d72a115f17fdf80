// Validity checks of received RTP packets and RTCP compounds, and their multi-line trace texts.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

// False for a null packet, fewer than 12 bytes, a version other than 2, payload type 72 or 73 (an SR or RR
// seen as RTP), or padding, CSRC list or header extension that leave no payload byte.
bool IsValidRtpPacket(const uint8_t* packet, uint32_t length);

// The compound's length without its padding, or -1 (with a level-6 trace line) when it has no header,
// a version other than 2, a first packet other than SR, RR, BYE or APP, a padding count beyond the length,
// or packet lengths that do not add up to the length less the padding.
int IsValidRtcpPacket(const uint8_t* packet, uint32_t length);

// One packet of a compound, length being the bytes from its start to the end of the compound: the header,
// the padding and the minimum sizes of SR, RR and BYE. False with a level-6 trace line.
bool IsValidRtcpSubpacket(const uint8_t* packet, uint32_t length);

// The trace texts of a packet. They read only the given bytes, whatever the header fields claim.
std::string FormatRtpPacket(const uint8_t* packet, uint32_t length);
std::string FormatRtcpPacket(const uint8_t* packet, uint32_t length);

// Writes "key"="value" pairs in key order, separated by ", ".
std::ostream& FormatOptionList(std::ostream& out, const std::map<std::string, std::string>& options);
