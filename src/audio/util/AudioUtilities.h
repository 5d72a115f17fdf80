// Audio utilities for the controller: file-name tests, recording file names, the level meter and tones.
#pragma once

#include <cstdint>
#include <string>

class AudioQueue;

// Case-sensitive tests that know only the spellings named.
bool IsPktFile(const std::string& name);   // ".pkt" or ".PKT" anywhere
bool IsNqmFile(const std::string& name);   // ".nqm" or ".NQM" anywhere (composite packet files)
bool IsWavFile(const std::string& name);   // ends with ".wav" (lower case only)
bool IsMp4File(const std::string& name);   // ".mp4", ".MP4"
bool IsMpgFile(const std::string& name);   // ".mpg", ".MPG", ".mpeg", ".MPEG"
bool IsAviFile(const std::string& name);   // ".avi", ".AVI"
bool IsWebmFile(const std::string& name);  // ".webm", ".WEBM"
bool IsMkvFile(const std::string& name);   // ".mkv", ".MKV"
bool IsMediaFile(const std::string& name);  // any of the five above
// True when the first occurrence of suffix in text ends exactly at its end.
bool EndsWith(const std::string& suffix, const std::string& text);

// Debug recordings of the send and receive codecs in folder.
std::string TxPktFileName(std::string folder);
std::string RxPktFileName(std::string folder);
// name + ".wav"; an existing extension stays.
std::string WavFileName(std::string name);

// The peak (0..32768) of an L16 queue's samples; 0 for any other encoding. The queue is not changed.
uint32_t QueuePeakLevel(const AudioQueue& queue);
// A peak on the meter's 0..100 scale: about 14 per doubling, 0 up to 256, 100 from 32513.
int32_t LevelToPercent(int32_t peak);

// Replaces a 16-bit queue's content with 100 ms of a sine tone at about 30 % of full scale in every
// channel, starting at phase 0; returns the frames now held. Any other queue is left alone and 0 returned.
uint32_t GenerateTone(uint32_t frequencyHz, AudioQueue& queue);
