// PacketRecPlay: the local recording and playback shared by the send and receive codecs — a packet writer
// that records every packet, and packet-file and media-file mixers played into the audio.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/codec/PacketMixer.h"
#include "audio/pktfile/PacketWriter.h"

// No lock: the owning controller serialises recording and playback commands with the audio paths.
class PacketRecPlay {
 public:
  PacketRecPlay() = default;
  PacketRecPlay(const PacketRecPlay&) = delete;
  PacketRecPlay& operator=(const PacketRecPlay&) = delete;
  virtual ~PacketRecPlay();

  virtual bool IsInvalid() = 0;
  virtual bool HasMixers() { return !mixers_.empty(); }
  // [ms] the span from the earliest first to the latest last timestamp of the mixers; 0 without mixers.
  virtual uint64_t Duration();
  // Deletes the writer (closing its file) and the mixers, the last first.
  virtual void Close();
  // A composite writer for a composite file name, else a plain one with an empty cfp. An open writer is
  // closed first.
  virtual bool OpenWriter(const std::string& fileName, uint32_t ssrc, const std::string& cfp);
  // Appends one mixer per stream of the file.
  virtual bool AddMixer(const std::string& fileName);
  // The file name of the running packet recording; empty while none runs.
  virtual std::string WriterFileName() { return writer_ ? writer_->FileName() : std::string(); }
  // Plays the recording from ms after its start at now (wall-clock ms); answers the offset given to every
  // mixer (0 without mixers).
  virtual int64_t Seek(uint32_t ms, int64_t now);
  virtual void SetVolume(int percent);
  virtual void SetLoop(bool loop);

 protected:
  // Lets every mixer, in list order, add its due audio to mix, reading the wall clock for each.
  void MixPlayback(AudioMixer& mix);

  std::unique_ptr<PacketWriter> writer_;  // null while not recording
  PacketMixerList mixers_;
};
