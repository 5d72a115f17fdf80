// The NAT mapping packets of the data channel (RTP-shaped) and the control channel (APP "NQBR"): their
// words, builders and tests, and the process-wide NAT sequence counter. NAT packets always travel in the
// clear, also when packet encryption is on.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kNatHeartbeat = "HEARTBEAT";
inline constexpr const char* kNatMap = "MAP";
inline constexpr const char* kNatDemap = "DEMAP";
inline constexpr const char* kNatAck = "ACK";
inline constexpr const char* kNatNack = "NACK";
inline constexpr const char* kNatAckMap = "ACK MAP";
inline constexpr const char* kNatAckDemap = "ACK DEMAP";
inline constexpr const char* kNatNackMap = "NACK MAP";
inline constexpr const char* kNatNackDemap = "NACK DEMAP";

// Where the text of a NAT packet starts; what the tests below return for a match.
inline constexpr int kNatHeaderLength = 12;

// Draws the next data NAT sequence number: one 16-bit counter for the whole process, starting at 1 and
// never handing out 0 (65535 is followed by 1). Safe to call from several threads at once.
uint16_t NextNatSequence();
// Makes next the number the following draw returns (0 is taken as 1). For tests.
void SetNatSequence(uint16_t next);

// Builders write into out (capacity bytes) and return the packet size. A null out returns the size and
// writes nothing; too small a capacity returns 0 and writes nothing.
// Data: 0x80, 0xC8 (marker, type 72), sequence, timestamp 0, SSRC 0xFFFFFFFF, text, NUL: 13 + n bytes.
uint32_t FormatDataNatPacket(uint8_t* out, uint32_t capacity, const std::string& text, uint16_t sequence);
// Control: APP packet 0x80, 204, length, SSRC 0xFFFFFFFF, "NQBR", text, NUL, zeros to the next word.
uint32_t FormatCtrlNatPacket(uint8_t* out, uint32_t capacity, const std::string& text);

// "MAP <id>" / "DEMAP <id>" on the data channel; the number drawn is reported through sequence even when
// the capacity is too small.
uint32_t FormatDataMapPacket(const std::string& rtspSessionId, uint8_t* out, uint32_t capacity, uint16_t& sequence);
uint32_t FormatDataDemapPacket(const std::string& rtspSessionId, uint8_t* out, uint32_t capacity,
                               uint16_t& sequence);
uint32_t FormatDataHeartbeatPacket(uint8_t* out, uint32_t capacity);
uint32_t FormatCtrlMapPacket(const std::string& rtspSessionId, uint8_t* out, uint32_t capacity);
uint32_t FormatCtrlDemapPacket(const std::string& rtspSessionId, uint8_t* out, uint32_t capacity);
uint32_t FormatCtrlHeartbeatPacket(uint8_t* out, uint32_t capacity);

// 12 when the datagram is a NAT packet of that channel, else 0.
int IsDataNatPacket(const uint8_t* packet, uint32_t size);
int IsCtrlNatPacket(const uint8_t* packet, uint32_t size);
// 12 when the datagram is a NAT packet of that channel whose text begins with word, else 0.
int MatchDataNatCommand(const uint8_t* packet, uint32_t size, const char* word);
int MatchCtrlNatCommand(const uint8_t* packet, uint32_t size, const char* word);

bool IsDataMapPacket(const uint8_t* packet, uint32_t size);
bool IsDataDemapPacket(const uint8_t* packet, uint32_t size);
bool IsDataAckDemapPacket(const uint8_t* packet, uint32_t size);
bool IsDataNackDemapPacket(const uint8_t* packet, uint32_t size);
bool IsCtrlMapPacket(const uint8_t* packet, uint32_t size);
bool IsCtrlDemapPacket(const uint8_t* packet, uint32_t size);
bool IsCtrlAckDemapPacket(const uint8_t* packet, uint32_t size);
bool IsCtrlNackDemapPacket(const uint8_t* packet, uint32_t size);
