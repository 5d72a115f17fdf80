// MakeCodecStage: the queue and transcoder pair every encoder and decoder puts between its audio and its payloads.
#pragma once

#include <memory>

#include "audio/convert/AudioTranscoder.h"
#include "audio/queue/AudioQueue.h"

namespace nq::audio {

// Makes a queue in queueFormat and a Transcoder from `from` to `to` (one of them is queueFormat); sets both
// only when both are valid, so a codec without them stays invalid. True on success.
template <typename Transcoder>
bool MakeCodecStage(const AudioFormat& queueFormat, const AudioFormat& from, const AudioFormat& to,
                    std::unique_ptr<AudioQueue>& queue, std::unique_ptr<AudioTranscoder>& transcoder) {
  auto madeQueue = std::make_unique<AudioQueue>(queueFormat);
  if (madeQueue->IsInvalid()) return false;
  auto madeTranscoder = std::make_unique<Transcoder>(from, to);
  if (madeTranscoder->IsInvalid()) return false;
  queue = std::move(madeQueue);
  transcoder = std::move(madeTranscoder);
  return true;
}

}  // namespace nq::audio
