// PacketMixer: plays one stream of a packet file, or a media file's audio, into a mix at the wall-clock time;
// the mixer-list functions and the offline mixdown of recordings into one WAV file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/codec/AudioDecoder.h"
#include "audio/mixer/AudioMixer.h"
#include "audio/pktfile/PacketReader.h"
#include "audio/queue/AudioQueue.h"
#include "rtp/RTP_Packet.h"

// Packet files are decoded through a jitter buffer of their own; media files through the media-file reader.
// No lock: used by one thread at a time (capture path, playout path or a mixdown), serialised by its owner.
class PacketMixer {
 public:
  // [bytes] the record buffer NextPacket reads into.
  static constexpr int32_t kRecordBufferBytes = 2816;
  // Records one MixInto takes at most (and damaged records one NextPacket passes over at most): a looping
  // file whose records all fall due at once would otherwise never let the mix finish.
  static constexpr int32_t kMaxRecordsPerMix = 256;

  // ".pkt"/".PKT" anywhere: the plain packet reader; a composite name: that SSRC's records; any other
  // file: the media-file reader.
  PacketMixer(std::string fileName, uint32_t ssrc);
  PacketMixer(const PacketMixer&) = delete;
  PacketMixer& operator=(const PacketMixer&) = delete;
  virtual ~PacketMixer();

  virtual bool IsInvalid() { return reader_ == nullptr; }
  // [ms since 1970 for packet files, from 0 for media files] the first and last recorded times.
  virtual int64_t FirstTimestamp() { return first_; }
  virtual int64_t LastTimestamp() { return last_; }
  // A record at T plays at T + offset, from now [wall-clock ms] on (records overdue at now are passed).
  virtual void Seek(int64_t offset, int64_t now);
  // Applies to media files only.
  virtual void SetVolume(int percent) { volume_ = percent; }
  virtual void SetLoop(bool loop);
  // Adds the audio due at now (wall-clock ms) to target's frames, as many frames as target holds.
  virtual void MixInto(AudioMixer& target, int64_t now);
  // Appends exactly frames frames of the audio due at now to lane (silence where there is none) and answers
  // the gain (Q8) they take in a mix: what MixInto adds to a mix of that many frames is lane's frames scaled
  // by it. lane is a 16-bit queue in the mix's format.
  virtual int32_t AppendDue(AudioQueue& lane, uint32_t frames, int64_t now);
  // The next record due at now as a packet: payload type, timestamp and payload of the record, without
  // padding, extension, CSRCs or marker; sequence number and SSRC of out stay. Records that do not hold a
  // sound RTP packet are skipped.
  virtual bool NextPacket(RTP_Packet& out, int64_t now);

 private:
  int32_t AppendMedia(AudioQueue& lane, uint32_t frames, int64_t now);
  int32_t AppendPackets(AudioQueue& lane, uint32_t frames, int64_t now);

  std::string fileName_;
  uint32_t ssrc_;
  std::unique_ptr<PacketReader> reader_;    // null: the mixer is invalid
  int64_t first_ = -1;
  int64_t last_ = -1;
  std::unique_ptr<AudioDecoder> decoder_;   // packet files: made from the first packet's payload type
  bool media_ = false;
  std::unique_ptr<AudioQueue> pcm_;         // media files: decoded audio in the mix's format
  int volume_ = 100;                        // [percent]
};

// An ordered list of owned mixers, played in list order.
using PacketMixerList = std::vector<std::unique_ptr<PacketMixer>>;

// Appends one mixer per audio stream of fileName (the composite file's audio SSRCs in ascending order, or
// 0xFFFFFFFF for any other file). False when a mixer cannot be made; those appended before stay.
bool AddPacketMixer(PacketMixerList& list, const std::string& fileName);
// The smallest first and largest last timestamp of a non-empty list, compared as unsigned values, and
// last - first (0 when last is not greater).
uint64_t MixerListFirstTimestamp(const PacketMixerList& list);
uint64_t MixerListLastTimestamp(const PacketMixerList& list);
uint64_t MixerListDuration(const PacketMixerList& list);
// Deletes the mixers from the last to the first.
void ClearMixerList(PacketMixerList& list);

// [ms] the longest mixdown a WAV file can hold: 10 ms blocks of 16 kHz mono 16-bit within 32-bit lengths.
constexpr uint64_t kMaxMixdownMs = (0xFFFFFFFFull - 36) / 320 * 10;

// Mixes recordings into one 16 kHz mono WAV file in 10 ms steps, as fast as it can (not paced by real time),
// with the earliest recorded moment first; the clock is read once, for the time base every step counts from.
// The streams are decoded a stretch at a time (at most 5 s, shorter the more streams there are) by the calling
// thread and one helper thread, each stream always by the same thread; their sum adds modulo 2^32 and clips
// once per sample, so the file is byte for byte what mixing every block stream after stream gives. The helper
// has ended when this returns. False when no mixer could be made, when the span exceeds kMaxMixdownMs, when
// the WAV file cannot be opened or a write to it fails.
bool MixPacketFilesToWav(const std::vector<std::string>& files, const std::string& wavFileName);
