// Text, Base64, folder and random-number functions shared by the whole library.
#pragma once

#include <cstdint>
#include <string>

std::string ToString(uint32_t value);
std::string ToString(int32_t value);

// Standard alphabet with '=' padding, no line breaks, no terminating zero. Writes whole
// four-character groups only, while room remains; returns the characters written.
uint32_t Base64Encode(char* out, uint32_t outSize, const uint8_t* data, uint32_t length);
// Decodes whole four-character groups while three bytes of room remain; stops at the first
// character outside the alphabet (blanks and line breaks included). Returns the bytes written.
uint32_t Base64Decode(uint8_t* out, uint32_t outSize, const char* text, uint32_t length);

std::string CopyString(const std::string& text);
std::string ToUpper(const std::string& text);  // ASCII letters only
std::string ToLower(const std::string& text);  // ASCII letters only
int CompareNoCase(const std::string& a, const std::string& b);

// The text after the last '.' of the whole name; empty when there is none.
std::string GetFileExtension(const std::string& name);

// The shared application data folder followed by "/dravo" (no trailing separator);
// empty when the system names no data folder.
std::string GetCommonDataFolder();
// Kept for callers that build Windows-style paths; every '/' becomes '\'.
void ToBackslashes(std::string& path);
// The folder of the host executable followed by "sounds/"; empty folder part when unknown.
std::string GetSoundsFolder();

// Draws a number uniformly from [lo, hi] out of the process-wide generator. Thread-safe;
// the generator is seeded once, on first use, from a non-deterministic source.
uint32_t RandomUniform(uint32_t lo, uint32_t hi);
