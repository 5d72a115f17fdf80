// The RTP payload types each codec family's encoder and decoder accept.
#pragma once

namespace nq::audio {

// L16 at 44100 Hz (10 stereo, 11 mono) and our own 111 to 117 and 122.
inline bool IsL16PayloadType(int payloadType) {
  return payloadType == 10 || payloadType == 11 || (payloadType >= 111 && payloadType <= 117) ||
         payloadType == 122;
}

// G.711 mu-law: the static 0 and our own 83 to 89.
inline bool IsPcmuPayloadType(int payloadType) { return payloadType == 0 || (payloadType >= 83 && payloadType <= 89); }

inline bool IsSpeexPayloadType(int payloadType) { return payloadType >= 96 && payloadType <= 101; }

}  // namespace nq::audio
