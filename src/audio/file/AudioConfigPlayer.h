// Local audio without a network: the WAV file player, the microphone recorder and the loopback buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/convert/AudioConverter.h"
#include "audio/file/WavAudioFile.h"
#include "audio/queue/AudioQueue.h"

// Plays a WAV file into the playout path, from an optional start offset, once or in a loop.
// No lock: the controller calls it under its device mutex, one thread at a time.
class AudioConfigPlayer {
 public:
  AudioConfigPlayer(std::string fileName, int msecOffset, bool loop);
  AudioConfigPlayer(const AudioConfigPlayer&) = delete;
  AudioConfigPlayer& operator=(const AudioConfigPlayer&) = delete;
  virtual ~AudioConfigPlayer();

  virtual bool IsInvalid() const { return queue_ == nullptr; }
  // Appends the rest of the file, converted to dst's format; neither loops nor pads.
  virtual void PlayAll(AudioQueue& dst);
  // Appends about n frames (whole converter outputs) of the rest of the file to dst, converted to dst's
  // format; neither loops nor pads. Answers the frames added: 0 once the file is exhausted.
  virtual uint32_t PlayUpTo(unsigned n, AudioQueue& dst);
  // Makes dst hold at least n frames: from the file, then silence.
  virtual void Play(unsigned n, AudioQueue& dst);

 private:
  // Makes the converter to dst's format if there is none; true when one serves dst.
  bool MakeConverter(const AudioQueue& dst);
  // Reads one frame and converts what is ready into dst; false (after a trace) on a read error.
  bool PlayFrame(AudioQueue& dst);

  bool loop_;
  std::unique_ptr<WavAudioFileReader> reader_;  // null when opening failed
  std::unique_ptr<AudioQueue> queue_;           // one-frame staging in the file's format; null: invalid
  std::unique_ptr<L16_Converter> converter_;    // file format to the first destination's format
  nq::audio::AudioFormat converterFormat_;      // that destination format
  uint32_t framesRead_ = 0;                     // [frames] of the file consumed, the skipped offset included
};

// Appends the microphone to a WAV file, up to an optional length. The file is complete only when the
// recorder is deleted.
class AudioConfigRecorder {
 public:
  AudioConfigRecorder(std::string fileName, int msecLength);
  AudioConfigRecorder(const AudioConfigRecorder&) = delete;
  AudioConfigRecorder& operator=(const AudioConfigRecorder&) = delete;
  virtual ~AudioConfigRecorder();

  virtual bool IsInvalid() const { return writer_ == nullptr; }
  // Writes src within the limit (a block that crosses it keeps its newest frames) and empties src when
  // the write succeeds; answers the writer's result.
  virtual bool Record(AudioQueue& src);

 private:
  int32_t msecLength_;   // 0: no limit
  int32_t framesWritten_ = -1;  // -1 until the first Record
  std::unique_ptr<WavAudioFileWriter> writer_;  // null when opening failed
};

// The loopback test: keeps the newest stretch of microphone audio in memory and plays it back.
class AudioConfigBuffer {
 public:
  explicit AudioConfigBuffer(int msecLength);
  AudioConfigBuffer(const AudioConfigBuffer&) = delete;
  AudioConfigBuffer& operator=(const AudioConfigBuffer&) = delete;
  virtual ~AudioConfigBuffer();

  virtual bool IsInvalid() const { return false; }
  // Starts playback from the first frame (again).
  virtual void EnablePlaying(bool loop);
  virtual bool IsPlaying() const { return playing_; }
  // Moves all of src into the recording, which keeps at most the newest msecLength ms.
  virtual bool Record(AudioQueue& src);
  // Makes dst hold at least n frames: from the recording, then silence.
  virtual bool Play(unsigned n, AudioQueue& dst);

 private:
  int32_t msecLength_;  // read as unsigned; 0: no limit
  bool loop_ = false;
  bool playing_ = false;
  uint32_t playPosition_ = 0;          // next frame of the recording to play
  std::unique_ptr<AudioQueue> queue_;  // the recording; made by the first Record
};
