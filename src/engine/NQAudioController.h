// NQAudioController: the engine's central object — its thread and 20 ms tick, the capture and playout paths,
// the connection to the audio bridge, and every operation the host side calls; with its records and callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/device/AudioDeviceManager.h"
#include "audio/format/AudioFormat.h"
#include "engine/ControllerTiming.h"
#include "rtp/RTP_Packet.h"
#include "rtp/rtp_Session.h"
#include "runtime/Allocator.h"
#include "runtime/Event.h"
#include "runtime/Mutex.h"
#include "runtime/Thread.h"
#include "runtime/Timer.h"

class AudioConfigBuffer;
class AudioConfigPlayer;
class AudioConfigRecorder;
class AudioQueue;
class Dispatch;
class Event;
class RxCodec;
class TxCodec;
class WebRtcEchoCanceller;
class audioPktFrameWriter;

namespace nq {
class AudioBridgeSource;
class RtpConnect;
}  // namespace nq

// The host's connection parameters, passed to Connect by value. The meeting credential is a secret: it is
// never traced.
struct ConnectionInfo {
  std::string url;                // "": local audio only; with "://": a bridge URL (SETUP first); else a UDP locator
  std::string rtpProtocol;        // "", "auto", "udp", "tcp" or a socket parameter text
  std::string proxy;              // socket parameter text; "" keeps the process-wide proxy
  std::string siteName;           // SDES NAME of the local sender
  std::string email;              // SDES CNAME of the local sender
  std::string meetingCredential;  // the "Nq" descriptor and the packet-encryption pass phrase
  std::string encryptionType;     // packet-encryption type text
  int32_t dscp = 0;
  int32_t bridgeFieldEnabled = 1;  // the "Nq" header goes out only when the low byte is not 0
  int64_t inputShmid = 0;
  int64_t outputShmid = 0;
  bool singleport = false;         // ask the bridge for single-port UDP
};

// What the RTP session knows about one stream, for the conditions report.
struct StreamInfo {
  uint32_t id = 0;
  std::string siteId;       // SDES CNAME (the peer's e-mail)
  std::string siteName;     // SDES NAME
  std::string codecName;    // PRIV "Encoding"
  std::string protocol;     // PRIV "Protocol"
  std::string latency;      // PRIV "Latency"
  std::string droppedCtrl;  // PRIV "DroppedCtrl"
  std::string droppedData;  // PRIV "DroppedData"
  int32_t txLoss = -1;      // [%] -1 unknown
  int32_t rxLoss = -1;      // [%] -1 unknown
  int32_t txJitter = -1;    // [ms] -1 unknown
  int32_t rxJitter = -1;    // [ms] -1 unknown
  int32_t volume = 0;       // 0 while the bridge composites
};

// The connection as a whole, for the conditions report.
struct NetworkStatistics {
  int32_t dataBytesDropped = 0;
  int32_t ctrlBytesDropped = 0;
  std::string protocol;  // "udp" or "tcp"
  int32_t upstreamFps = 0;
  int32_t upstreamKbps = 0;
  int32_t upstreamLoss = 0;     // [%]
  int32_t upstreamLatency = 0;  // [ms] -1 unknown
  int32_t upstreamJitter = 0;
  int32_t downstreamFps = 0;
  int32_t downstreamKbps = 0;
  int32_t downstreamLoss = 0;     // [%]
  int32_t downstreamLatency = 0;  // [ms] -1 unknown
  int32_t downstreamJitter = 0;
  int32_t bars = 0;  // 0 (worst) to 5 (best)
};

struct MeetingStatistics {
  int64_t reserved = 0;
  uint64_t kilobytesSent = 0;  // (data + control bytes sent) / 1000
};

// The controller's device lock. Host operations and the tick hold it exclusively (and recursively, as a
// Mutex); the capture and the playout thread only try to share it, so they never block each other and never
// wait for a host operation: a block that finds it held exclusively is dropped.
class DeviceMutex : public Mutex {
 public:
  bool Lock() override {
    if (!Mutex::Lock()) return false;
    if (depth_++ == 0) shared_.lock();  // waits for at most the device blocks under way
    return true;
  }
  bool TryLock() override {
    if (!Mutex::TryLock()) return false;
    if (depth_ == 0 && !shared_.try_lock()) {
      Mutex::Unlock();
      return false;
    }
    ++depth_;
    return true;
  }
  bool Unlock() override {
    if (!IsOwnedByCaller()) return false;
    if (--depth_ == 0) shared_.unlock();
    return Mutex::Unlock();
  }
  // Device threads: never waits.
  bool TryLockShared() { return shared_.try_lock_shared(); }
  void UnlockShared() { shared_.unlock_shared(); }

 private:
  std::shared_mutex shared_;
  int depth_ = 0;  // exclusive lock levels; touched only by the owner of the Mutex
};

// Deletes an object made through the tracked allocator.
template <typename T>
struct TrackedDelete {
  void operator()(T* object) const { NQ_ALLOCATOR.Delete(object); }
};
template <typename T>
using Tracked = std::unique_ptr<T, TrackedDelete<T>>;

// Deletes the bridge client where its type is known (the controller's bridge source file).
struct BridgeDelete {
  void operator()(nq::AudioBridgeSource* bridge) const;
};

// The engine: a thread that ticks every 20 ms and opens the queues, codecs and echo canceller from the device
// formats; the receiver of the RTP session's reports and of the devices' capture and playout blocks; and the
// target of every host operation.
//
// Threads: the event-loop thread (construction, Connect, Disconnect, destruction, every host operation,
// OnRtspError, OnMediaLost); the controller thread (OnStart, Tick, OnDestroy); the device capture thread
// (RecordedDataIsAvailable); the device playout thread (NeedMorePlayData); the RTP session thread (the
// rtp_Session::Callback reports, and the statistics getters inside the conditions report).
//
// Lock order (a thread holding one lock takes only locks further down the list):
//   1. deviceMutex_        the audio path; host operations and the tick hold it exclusively; the two device
//                          threads only try to share it (a DeviceMutex) and drop the block when it is held
//   1a. aecMutex_          device threads only, tried while the echo canceller runs: capture and playout
//                          then take turns (the canceller serves one of them at a time)
//   2. frameWriterMutex_   the WebM writer; held while the host's WebM callback runs (never with deviceMutex_
//                          taken after it)
//   3. the RTP session's sources_lock and senders_lock, and the device manager's own mutexes
//   4. sourcesMutex_ or rxMutex_ (never both at once)
//   5. textMutex_          leaf
// The session thread never takes deviceMutex_ or frameWriterMutex_. rxMutex_ is taken under deviceMutex_ only for
// a moment (the playout block's decoding, ClearEchoCanceller dropping the receive codec), never the other way
// round. No lock is held while the bridge is waited for.
// The stream and statistics getters run on the session thread inside the conditions report, with the session's
// sources_lock held: they take no controller lock but sourcesMutex_, which no path holds while it calls into
// the session; whether the bridge is set up and composites they read from atomics the bridge client publishes.
class NQAudioController : public SimpleThread, public rtp_Session::Callback, public AudioDeviceManager::Callback {
 public:
  // The host side's event interface. Every operation has an empty default body. The controller calls the
  // meters with deviceMutex_ held (device threads: they must not block), the others without any controller lock.
  class Callback {
   public:
    virtual ~Callback() = default;
    // Playout thread: the highest output level 0..100 since the last report, at most every 250 ms.
    virtual void OnOutputMeter(int32_t /*level*/) {}
    // Capture thread: the highest input level 0..100 since the last report, at most every 250 ms.
    virtual void OnInputMeter(int32_t /*level*/) {}
    // Session thread.
    virtual void OnStreamAdded(uint32_t /*id*/) {}
    virtual void OnStreamRemoved(uint32_t /*id*/) {}
    virtual void OnRxLoss(uint32_t /*id*/, int32_t /*lossPercent*/) {}
    virtual void OnTxLoss(uint32_t /*id*/, int32_t /*lossPercent*/) {}
    virtual void OnStreamAmplitude(uint32_t /*id*/, int32_t /*amplitude*/) {}
    virtual void OnSiteChanged(uint32_t /*id*/, const char* /*siteName*/, const char* /*email*/) {}
    virtual void OnConditions(rtp_Session::NetworkConditions /*conditions*/) {}
    // Event-loop thread: duration and time shift of a packet-file playback [ms].
    virtual void OnPlaybackProgress(int64_t /*durationMs*/, int64_t /*offsetMs*/) {}
    // Event-loop thread, at most once per call: the engine ended the call on its own (the bridge said the
    // meeting is full, the media connection was lost for good); never for a Disconnect the host asked for.
    virtual void OnDisconnected(const char* /*reason*/) {}
  };

  // (name, GUID) of one device, in device-index order.
  using DeviceList = std::vector<std::pair<std::string, std::string>>;

  // Creates the device manager (the controller stays usable without one) and starts the controller thread.
  NQAudioController();
  // Stops the thread, tears the bridge session down and releases the devices.
  ~NQAudioController() override;
  NQAudioController(const NQAudioController&) = delete;
  NQAudioController& operator=(const NQAudioController&) = delete;

  // The host side's event interface (not owned; must outlive the controller, or be cleared first).
  void SetCallback(Callback* callback) { callback_.store(callback); }

  // --- Connecting (event-loop thread) ---
  // True when connected to the bridge, or at once for an empty URL (local audio only). A failure leaves no
  // bridge session, RTP session or race thread behind; a later Connect may try again.
  virtual bool Connect(ConnectionInfo info);
  // Stops the controller thread (releasing the session and the audio path) and tears the bridge session down.
  // May be called more than once.
  virtual void Disconnect();
  // The bridge's error event fired: traced once per connect; a full meeting ends the call.
  void OnRtspError(Dispatch& dispatch, Event& event);
  // The session lost its media connection for good: the call ends.
  void OnMediaLost(Dispatch& dispatch, Event& event);
  // The bridge's last request failed with 503 and a reason containing "Meeting size limit of".
  bool IsMeetingFull();
  // Fills reason with why the last Connect failed, else the bridge's last reason ("OK" when none failed).
  std::string& GetLastErrorReason(std::string& reason);
  // Why the last host operation that answered false refused, in a few words ("folder does not exist");
  // empty when it named no reason. Taking the text empties it, so a later refusal never shows an old one.
  std::string TakeRefusal();

  // --- Devices ---
  virtual bool DumpConfig(std::string fileName);
  virtual void InputDevices(DeviceList& devices);
  virtual void OutputDevices(DeviceList& devices);
  virtual std::string PreferredInputDevice();
  virtual std::string PreferredOutputDevice();
  virtual bool SetPreferredInputDevice();
  virtual bool SetPreferredOutputDevice();
  virtual bool SetInputDevice(std::string name, std::string guid);
  virtual bool SetOutputDevice(std::string name, std::string guid);
  virtual std::string InputDevice();
  virtual std::string OutputDevice();

  // --- Volumes, levels and switches ---
  virtual bool SetInputVolume(int32_t volume);
  virtual int32_t InputVolume();
  virtual int32_t InputLevel();
  virtual bool SetOutputVolume(int32_t volume);
  virtual int32_t OutputVolume();
  virtual int32_t OutputLevel();
  virtual bool EnableAec(bool enable);
  virtual bool IsAecEnabled();
  virtual bool EnableTones(bool enable);
  virtual bool SetShmid(std::string direction, int64_t shmid);

  // --- Streams and statistics (session thread inside the conditions report, or event-loop thread) ---
  virtual bool GetStreams(std::set<uint32_t>& streams);
  virtual bool GetSiteName(uint32_t id, std::string& name);
  virtual bool GetSiteID(uint32_t id, std::string& site);
  virtual bool GetCodecName(uint32_t id, std::string& value);
  virtual bool GetProtocol(uint32_t id, std::string& value);
  virtual bool GetLatency(uint32_t id, std::string& value);
  virtual bool GetDroppedCtrl(uint32_t id, std::string& value);
  virtual bool GetDroppedData(uint32_t id, std::string& value);
  virtual bool SetVolume(uint32_t id, int32_t volume);
  virtual bool GetVolume(uint32_t id, int32_t& volume);
  virtual bool GetTxLoss(uint32_t id, int32_t& loss);
  virtual bool GetRxLoss(uint32_t id, int32_t& loss);
  virtual bool GetTxJitter(uint32_t id, int32_t& jitter);
  virtual bool GetRxJitter(uint32_t id, int32_t& jitter);
  virtual bool GetNetworkStatistics(NetworkStatistics& stats);
  virtual bool GetMeetingStatistics(MeetingStatistics& stats);
  virtual bool GetStreamInfo(uint32_t id, StreamInfo& info);

  // --- Encodings and the send and receive switches ---
  // False when the name is no valid format; otherwise the audio path is rebuilt at the next tick.
  virtual bool SetTxEncoding(std::string encoding);
  virtual std::string TxEncoding();
  virtual bool EnableTx(bool enable);
  virtual bool IsTxEnabled();
  // Asks the bridge for the encoding of its stream; false when it does not composite or refuses.
  virtual bool SetRxEncoding(std::string encoding);
  // The receive codec's encoding name; empty before the first packet or without a receive codec.
  virtual std::string RxEncoding();
  // Sends PLAY or PAUSE to the bridge while its session is set up.
  virtual bool EnableRx(bool enable);
  virtual bool IsRxEnabled();

  // --- Local playback and recording ---
  virtual bool StartLocalPlayback(std::string location, int32_t msecOffset, bool loop);
  virtual bool StopLocalPlayback();
  virtual bool SeekLocalPlayback(int32_t msecOffset);
  virtual bool SetLocalPlaybackVolume(int32_t volume);
  virtual bool EnableLocalPlayback(bool enable);
  virtual bool IsLocalPlaybackEnabled();
  virtual bool PlayFromQueue(bool loop);
  virtual bool StartLocalRecording(std::string location, int32_t msecLength, std::string cfp);
  virtual bool StopLocalRecording();
  virtual bool RecordToQueue(int32_t msecLength);
  virtual bool ConvertLocalRecording(std::string location);
  virtual bool DisableConfig();

  // --- rtp_Session::Callback (session thread; with the session's sources_lock held where it says so) ---
  void OnSourceCreated(uint32_t ssrc, bool isLocal) override;
  void OnSourceDestroyed(uint32_t ssrc, bool isLocal) override;
  void OnRtpPacket(Buffer* packet) override;
  bool FilterRtpPacket(Buffer* /*packet*/) override { return false; }
  bool FilterRtcpPacket(Buffer* /*compound*/) override { return false; }
  void OnLossReport(uint32_t ssrc, int siteLoss, int averageLoss) override;
  void OnAmplitude(uint32_t ssrc, int amplitude) override;
  bool OnSourceChanged(uint32_t ssrc, const char* name, const char* cname, bool isLocal) override;
  void OnNetworkConditions(rtp_Session::NetworkConditions conditions) override;
  void OnConnectionLost(rtp_Session* session) override;
  void SetSession(rtp_Session* session) override;

  // --- AudioDeviceManager::Callback (device threads: one try-lock of deviceMutex_, never a wait) ---
  void RecordedDataIsAvailable(const void* samples, uint32_t nSamples, uint8_t nBytesPerSample, unsigned nChannels,
                               uint32_t samplesPerSec, uint32_t totalDelayMs, int32_t clockDrift,
                               uint32_t currentMicLevel) override;
  // Always writes nSamples × nBytesPerSample bytes: silence where the controller has nothing (or is busy).
  void NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, unsigned nChannels, uint32_t samplesPerSec,
                        void* buffer) override;

 protected:
  // --- Thread hooks (controller thread) ---
  bool OnStart(void* param) override;
  void OnDestroy() override;
  int Tick(bool woken) override;

  // --- Audio path steps, all with deviceMutex_ held ---
  // Ends the WAV player, the microphone recorder and the loopback buffer and empties the capture-side and
  // render queues (the tone queue keeps its samples).
  virtual void ResetLocalSources();
  // Tick: the capture-side queues, and the send codec while connected.
  virtual bool OpenTxCodec(nq::audio::AudioFormat format);
  // Capture thread: meters, records and encodes txQueue_.
  virtual void ProcessTxBlock();
  // Tick: the render-side queues, and the receive codec while connected.
  virtual bool OpenRxCodec(nq::audio::AudioFormat format);
  // Playout thread: tones, notification, decoded audio or local playback into renderQueue_.
  virtual void ProcessRxBlock(uint32_t frames);
  // Drops the echo canceller, the four queues, the send codec and the receive codec (under rxMutex_, in the
  // same hold of deviceMutex_, so the next tick rebuilds both sides together), then ResetLocalSources.
  virtual void ClearEchoCanceller();
  virtual void UpdateOutputLevel();
  virtual void UpdateInputLevel();

  // --- Helpers for the host operations ---
  // Deletes the receive codec unless the tick has reopened the path since the last ClearEchoCanceller (which
  // drops it already); kept for the host operations' reset sequence.
  void DropRxCodec();
  // With deviceMutex_ held: replaces the WebM writer by a new one for location; false (nothing running) when
  // the host has set no WebM callback.
  bool StartFrameWriter(const std::string& location);
  // With deviceMutex_ held: ends the WebM writer, if any.
  void StopFrameWriter();
  // The embedded bridge client, event-loop thread only. Every use of the bridge goes through these.
  void CreateBridge();
  // Any thread (the session thread asks inside the conditions report): they read the state the bridge client
  // publishes for other threads, without a lock. A bridge stand-in, when set, answers the three instead.
  bool BridgeIsSetUp();
  bool BridgeIsCompositing();
  bool BridgeModifyStream(uint32_t id, int32_t gain);
  // Tests: answers the three bridge queries above in place of a bridge session (not owned; must outlive its
  // use, cleared with null). A stand-in rather than a subclass: the controller's thread runs from its
  // constructor, so a subclass's overrides would race with its construction and destruction.
 public:
  struct BridgeStandIn {
    virtual ~BridgeStandIn() = default;
    virtual bool IsSetUp() = 0;
    virtual bool IsCompositing() = 0;
    virtual bool ModifyStream(uint32_t id, int32_t gain) = 0;
  };

 protected:
  void StandInBridge(BridgeStandIn* standIn) { bridgeStandIn_.store(standIn); }
  std::atomic<BridgeStandIn*> bridgeStandIn_{nullptr};
  // Tests: stands session (not owned; kept alive by the caller until it is replaced by null) and its local
  // sender in for a connected session, without a race.
  void StandInSession(rtp_Session* session, uint32_t localSsrc) { AdoptSession(session, localSsrc); }
  // Makes session (null: none) and its local sender the call's own once the connect race is decided; a loss
  // the session reported before then counts now. Without deviceMutex_.
  void AdoptSession(rtp_Session* session, uint32_t localSsrc);
  // Makes proxy (already checked) the framework's process-wide proxy.
  void BridgePublishProxy(const std::string& proxy);
  // SETUP, "repeat_mode" off and "create_stream", synchronously; then asynchronous with OnRtspError
  // registered. False with lastError_ set (the bridge session may be left set up: AbandonConnect).
  bool BridgeSetup(const ConnectionInfo& info);
  std::string BridgeUdpLocator();
  std::string BridgeTcpLocator();
  std::string BridgeSessionId();
  bool BridgeSinglePortGranted();
  // The reason text of the bridge's last response ("OK" while none failed).
  std::string BridgeLastReason();
  bool BridgeSetEncoding(const std::string& encoding);
  // PLAY (true) or PAUSE (false) while set up, without waiting for the answer.
  void BridgePlay(bool play);
  // Sends TEARDOWN and waits at most 2 s for its answer when the session is set up; an unanswered one is
  // withdrawn (status 408).
  void TeardownBridge();
  void UnregisterRtspError();
  // Stops watching the call: the bridge's error event and the media-lost event.
  void UnregisterCallEvents();
  // Ends a call the host did not end: Disconnect, then OnDisconnected with reason, once per call.
  void EndCall(const std::string& reason);

 private:
  friend class NQAudioControllerTestPeer;

  // Undoes a Connect that failed part-way: stops the race (its sessions and threads) and tears the bridge
  // session down with a bounded TEARDOWN. The controller thread keeps running.
  void AbandonConnect();
  // Stops the session: detached, its thread ended; the object stays with rtpConnect_. deviceMutex_ held.
  void StopSession();
  void SetLastError(const std::string& reason);
  // Keeps reason for TakeRefusal, traces it and answers false: a host operation's refusal.
  bool Refuse(const std::string& reason);
  // The reason a file cannot be written (its folder missing, not a regular file, or the file itself) or
  // read (missing, not a regular file, unreadable, or not something the players understand), for a host
  // operation's refusal.
  static std::string WhyNotWritable(const std::string& file);
  static std::string WhyNotReadable(const std::string& file);
  // Refusal reasons several operations share.
  static constexpr char kNoSoundSystem[] = "no sound system";
  static constexpr char kNoCallAudio[] = "the call's audio path is not running";
  static constexpr char kNotMixing[] = "the bridge does not mix the audio";
  static constexpr char kNothingPlaying[] = "nothing is playing";
  // The device selections of both sides: the preferred device (name and guid ignored) or the named one, then
  // the audio-path rebuild. Event-loop thread, without deviceMutex_.
  bool SelectDevice(bool input, bool preferred, const std::string& name, const std::string& guid);
  // Controller thread, without deviceMutex_: hands the staged audio to the WebM writer and lets it export.
  void ExportFrames();
  // Device threads, deviceMutex_ held: copies a block into the WebM staging queue.
  void StageFrames(Tracked<AudioQueue>& stage, const AudioQueue& block, bool silent);

  // --- Bridge and connection (event-loop thread) ---
  std::unique_ptr<nq::AudioBridgeSource, BridgeDelete> bridge_;  // made in the constructor; never null
  Tracked<nq::RtpConnect> rtpConnect_;     // the race of the current connect; owns the RTP sessions
  bool rtspErrorRegistered_ = false;       // OnRtspError registered with the event-loop thread's Dispatch
  AsyncEvent mediaLost_;                   // set by the session thread, handled by OnMediaLost
  bool mediaLostRegistered_ = false;       // OnMediaLost registered with the event-loop thread's Dispatch
  // Sessions that reported their loss while not (yet) the call's own: each reports once, and the winner of
  // the race may do so before AdoptSession stores it. At most one entry per session of a race; emptied when
  // a session is adopted and when a connect starts. Guarded by lostMutex_.
  std::vector<rtp_Session*> lostBeforeAdopted_;
  bool callUp_ = false;                    // connected and not ended since: EndCall tells the host

  // --- Audio path: guarded by deviceMutex_. While the device threads share it, the capture-side members are
  // the capture thread's and the render-side members the playout thread's; what both use (the echo canceller)
  // needs aecMutex_ as well. ---
  Tracked<AudioDeviceManager> deviceManager_;  // null when it could not be created
  Tracked<AudioQueue> captureQueue_;  // raw capture blocks, input format (used while the echo canceller runs)
  Tracked<AudioQueue> txQueue_;       // the block to meter, record and encode, input format
  Tracked<AudioQueue> renderQueue_;   // the playout block being assembled, output format
  Tracked<AudioQueue> toneQueue_;     // pending tone and notification samples, output format
  Tracked<AudioQueue> pulled_;        // scratch for a decoded block that tone samples partly replace, output format
  WebRtcEchoCanceller* echoCanceller_ = nullptr;  // the process-wide instance; ClearEchoCanceller releases it
  bool aecEnabled_ = false;
  int32_t toneInterval_ = 3000;  // [ms] between two tones of a kind; -1: tones off
  LevelMeter inputMeter_;        // the input level, its peak and report timer
  LevelMeter outputMeter_;       // the output level, its peak and report timer
  Tracked<TxCodec> txCodec_;     // its input queue is txQueue_, which lives as long as it
  RTP_Packet txPacket_{12, nullptr, -1};  // the send codec's packet holder, kept so blocks do not allocate it
  Tracked<AudioConfigPlayer> player_;
  Tracked<AudioConfigRecorder> recorder_;
  Tracked<AudioConfigBuffer> loopbackBuffer_;
  Timer joinToneTimer_{false};   // since the last join tone; stopped until the first
  Timer leaveToneTimer_{false};  // since the last leave tone; stopped until the first (or tones off)
  bool notificationStarted_ = false;  // player_ is being streamed into the tone queue
  // WebM staging: blocks copied on the device threads, taken by the tick, so that the writer's encoding and
  // the host's WebM callback run without deviceMutex_.
  bool frameWriterActive_ = false;
  Tracked<AudioQueue> webmTxStage_;
  Tracked<AudioQueue> webmRxStage_;

  // --- Controller thread only ---
  Timer audioTimer_{true};
  TickSchedule tickSchedule_;  // 20 ms period with slack; restarted in OnStart (under deviceMutex_)
  Tracked<AudioQueue> webmTxOut_;  // staged audio taken from the device side, on its way to the writer
  Tracked<AudioQueue> webmRxOut_;

  // --- Receive codec: guarded by rxMutex_ ---
  Tracked<RxCodec> rxCodec_;

  // --- WebM writer: guarded by frameWriterMutex_ ---
  Tracked<audioPktFrameWriter> frameWriter_;

  // --- Remote sources and tone state: guarded by sourcesMutex_ ---
  std::set<uint32_t> remoteSources_;  // 0 is the bridge's composite stream
  int32_t siteCount_ = 0;             // remote sites (0 excluded) at the last tone decision

  // --- Texts: guarded by textMutex_ ---
  std::string txEncodingName_;  // e.g. "SPEEX-16K-MONO"; written by SetTxEncoding, read by OpenTxCodec
  std::string lastError_;       // why the last Connect failed; empty after success
  std::string refusal_;         // why the last host operation refused, until taken

  // --- Read across threads without a lock; written under deviceMutex_ (session_ also by SetSession) ---
  std::atomic<rtp_Session*> session_{nullptr};  // owned by rtpConnect_
  std::atomic<uint32_t> localSsrc_{0};
  std::atomic<bool> localPlaybackEnabled_{true};
  std::atomic<bool> rxEnabled_{false};
  std::atomic<bool> txEnabled_{false};
  std::atomic<bool> txMarkerPending_{false};
  std::atomic<Callback*> callback_{nullptr};

  Mutex sourcesMutex_;
  Mutex rxMutex_;
  Mutex lostMutex_;  // orders OnConnectionLost against AdoptSession; taken inside a session's sources_lock
  DeviceMutex deviceMutex_;  // recursive: SetPreferred*Device takes it again through Preferred*Device
  Mutex aecMutex_;
  Mutex frameWriterMutex_;
  Mutex textMutex_;
};
