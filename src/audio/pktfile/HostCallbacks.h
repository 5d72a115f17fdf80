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
// every write, through a hold. Once it returns, no call reaches the callback it replaced: it waits for
// the holds that took that callback to end. Called inside the callback itself (on a thread that has a
// hold) it does not wait, since the hold it would wait for is its own caller's: later calls use the new
// callback, while the calling one and those already under way on other threads end with the old one.
void SetAudioWriteCallback(AudioWriteCallback callback);
// The callback now set, for a look only (whether one is set); a writer that calls it takes a hold.
AudioWriteCallback GetAudioWriteCallback();

// Takes the write callback for one call: SetAudioWriteCallback does not return while a hold on the
// callback it replaces exists. Holds never wait for one another or for a setter; keep one only for
// the call itself, on the stack.
class AudioWriteCallbackHold {
 public:
  AudioWriteCallbackHold();
  ~AudioWriteCallbackHold();
  AudioWriteCallbackHold(const AudioWriteCallbackHold&) = delete;
  AudioWriteCallbackHold& operator=(const AudioWriteCallbackHold&) = delete;

  // The callback this hold took (null: none was set).
  AudioWriteCallback Callback() const { return callback_; }

 private:
  int slot_;
  AudioWriteCallback callback_;
};

// The WebM callback and its object, always set and read as one pair.
struct AudioWebmTarget {
  AudioWebmCallback fn = nullptr;  // null: no WebM callback registered
  void* object = nullptr;
};
void SetAudioWebmCallback(AudioWebmCallback fn, void* object);
AudioWebmTarget GetAudioWebmCallback();
