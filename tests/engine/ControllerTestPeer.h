// The one friend of NQAudioController in the engine tests: reaches its locks and members where a test needs
// them. Every engine test file uses this class (a second definition elsewhere would break the one-definition
// rule); add what a test needs here.
#pragma once

#include <string>
#include <vector>

#include "audio/CodecTestSignals.h"
#include "audio/codec/RxCodec.h"
#include "audio/file/AudioConfigPlayer.h"
#include "audio/queue/AudioQueue.h"
#include "engine/NQAudioController.h"

class NQAudioControllerTestPeer {
 public:
  static void StandInBridge(NQAudioController& c, NQAudioController::BridgeStandIn* standIn) {
    c.StandInBridge(standIn);
  }
  static void StandInSession(NQAudioController& c, rtp_Session* session, uint32_t localSsrc) {
    c.StandInSession(session, localSsrc);
  }
  static Mutex& DeviceMutex(NQAudioController& c) { return c.deviceMutex_; }
  // The media-lost event is set: the call ends once the event loop handles it.
  static bool MediaLost(NQAudioController& c) { return c.mediaLost_.IsSignalled(); }
  // One playout block's work, with the device lock held as the playout thread would hold it.
  static void ProcessRxBlock(NQAudioController& c, uint32_t frames) {
    SingleLock lock(&c.deviceMutex_);
    c.ProcessRxBlock(frames);
    LastBlock() = codec_test::Samples(*c.renderQueue_);
    c.renderQueue_->Clear();
  }
  // Gives the controller a receive codec (as when connected) and a WAV player (as a notification started
  // while connected).
  static bool StartNotification(NQAudioController& c, const std::string& wav) {
    SingleLock lock(&c.deviceMutex_);
    {
      SingleLock rx(&c.rxMutex_);
      c.rxCodec_.reset(NQ_ALLOCATOR.New<RxCodec>(c.renderQueue_->Format()));
    }
    c.player_.reset(NQ_ALLOCATOR.New<AudioConfigPlayer>(wav, 0, false));
    return !c.player_->IsInvalid();
  }
  static bool HasPlayer(NQAudioController& c) {
    SingleLock lock(&c.deviceMutex_);
    return c.player_ != nullptr;
  }
  static uint32_t ToneFrames(NQAudioController& c) {
    SingleLock lock(&c.deviceMutex_);
    return c.toneQueue_->FrameCount();
  }
  // The samples of the last block ProcessRxBlock made.
  static std::vector<int16_t>& LastBlock() {
    static std::vector<int16_t> block;
    return block;
  }
  static bool StartFrameWriter(NQAudioController& c, const std::string& location) {
    SingleLock lock(&c.deviceMutex_);
    return c.StartFrameWriter(location);
  }
  static void StopFrameWriter(NQAudioController& c) {
    SingleLock lock(&c.deviceMutex_);
    c.StopFrameWriter();
  }
  static bool DeviceMutexIsMine(NQAudioController& c) { return c.deviceMutex_.IsOwnedByCaller(); }
  static int32_t SiteCount(NQAudioController& c) {
    SingleLock lock(&c.sourcesMutex_);
    return c.siteCount_;
  }
};

