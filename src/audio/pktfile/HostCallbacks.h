// The host's write and WebM callbacks: process-wide, set by the host interface, read by the recorders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The host's write function, shaped like fwrite: returns the number of elements written.
// Composite packet writers call it with (record, 1, 32 + packet size, stream), stream being null or the
// host's own handle from the "central_file_ptr" text, passed back unchanged.
using AudioWriteCallback = size_t (*)(const void* data, size_t elementSize, size_t count, FILE* stream);

// The host's WebM sink: called on the controller thread with the registered object, one chunk (48-byte
// header and payload) and its length; the host copies the bytes during the call. A non-zero low byte of
// the result means success.
using AudioWebmCallback = int (*)(void* object, const uint8_t* data, int length);

// Replaces the process-wide write callback (null: none). Safe from any thread; writers read it anew at
// every write.
void SetAudioWriteCallback(AudioWriteCallback callback);
AudioWriteCallback GetAudioWriteCallback();

// The WebM callback and its object, always set and read as one pair.
struct AudioWebmTarget {
  AudioWebmCallback fn = nullptr;  // null: no WebM callback registered
  void* object = nullptr;
};
void SetAudioWebmCallback(AudioWebmCallback fn, void* object);
AudioWebmTarget GetAudioWebmCallback();
