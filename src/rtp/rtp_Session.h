// rtp_Session: one RTP/RTCP session with the bridge's media endpoint, with its thread and loop, its two
// sockets and their start-up, NAT mapping and keepalives, packet input and dispatch, send queues, and the
// report interfaces to its owner.
#pragma once

#include <cstdint>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rtp/Encryption.h"
#include "rtp/NatMapper.h"
#include "rtp/rtp_Queue.h"
#include "platform/KernelEvent.h"
#include "platform/Sockets.h"
#include "rtp/rtp_Reporter.h"
#include "runtime/BufferPool.h"
#include "runtime/Mutex.h"
#include "runtime/Socket.h"
#include "runtime/Thread.h"
#include "runtime/Timer.h"

class rtp_Participant;
class rtp_Sender;
class rtp_Source;

// The start record of a session, copied by Start.
struct rtp_SessionParameters {
  std::string server;           // transport locator of the bridge's media endpoint, e.g. "udp$host:port(dscp=EF)"
  std::string iface;            // local bind text; empty when the owner bound the sockets already
  std::string key;              // packet-encryption pass phrase
  std::string type;             // packet-encryption type text
  std::string rtsp_session_id;  // the bridge's session id; empty means no NAT mapping
  bool uniport = false;         // RTP and RTCP go to the same remote port
  bool tcp = false;             // the session runs over TCP
  int priority = 0;             // thread priority (SimpleThread::SetPriority)
};

// The local ports of one session kind, written into the bridge's SETUP request.
struct LocalPorts {
  std::string host;
  int dataPort = 0;
  int ctrlPort = 0;
  bool set = false;  // the ports have been filled
};

class rtp_Session : public SimpleThread {
 public:
  static constexpr int kConnectWaitMs = 5000;
  static constexpr int kNatRoundMs = 100;
  static constexpr uint32_t kGiveUpMs = 61000;
  static constexpr uint32_t kReconnectGateMs = 1000;
  static constexpr uint32_t kKeepaliveMs = 10000;
  // [ms] between send passes while the pacing holds data packets back, and while none wait (a queued packet
  // wakes the loop through send_signal).
  static constexpr int kHeldDataPollMs = 10;
  static constexpr int kIdleDataPollMs = 100;
  static constexpr int kSocketBufferSize = 1400000;  // [bytes] data socket only
  static constexpr int kDefaultTtl = 255;
  static constexpr uint32_t kPacketArea = 8192;  // [bytes] largest datagram or TCP frame
  static constexpr uint32_t kTcpOverhead = 20;   // [bytes] counted per packet over TCP
  static constexpr uint32_t kUdpOverhead = 8;    // [bytes] counted per packet over UDP
  // Layout entries kept: as many as one "NQRL" packet carries within a TCP frame after encryption.
  static constexpr size_t kMaxLayoutEntries = 1000;
  static constexpr uint32_t kLayoutRepeatMs = 2000;
  static constexpr uint32_t kSourceTimeoutMs = 10000;
  // Remote sources kept at most: a large meeting fits, a bridge inventing SSRCs does not grow the session.
  static constexpr size_t kMaxSources = 1024;
  // [ms] at least between two traces of new sources ignored at that bound.
  static constexpr uint32_t kIgnoredSourceTraceMs = 10000;
  static constexpr double kRtcpBandwidth = 64000.0;  // [bit/s]

  // The session's byte counters and the last NAT or control arrival, reported after every RTCP pass.
  struct NetworkConditions {
    int64_t dataBytesSent = 0;
    int64_t ctrlBytesSent = 0;
    int64_t dataBytesReceived = 0;
    int64_t ctrlBytesReceived = 0;
    int64_t dataBytesDropped = 0;
    int64_t ctrlBytesDropped = 0;
    int64_t lastNatArrival = 0;  // [ms since 1970] 0 while there has been none
  };

  // The session's reports to its owner. Every operation is called on the session thread, and every one
  // with sources_lock held (the loss and amplitude reports with senders_lock as well); the owner's
  // implementation must lock its own state. A handler may call back into the session on that thread (both
  // locks are re-entrant), but must never wait for another thread that may need either lock, or it
  // deadlocks. No report is made with layout_lock held. The owner keeps the object alive until the session
  // is destroyed, and detaches it by clearing `callback` under sources_lock: once that lock is released
  // again, no report reaches the old object.
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void OnSourceCreated(uint32_t /*ssrc*/, bool /*isLocal*/) {}
    virtual void OnSourceDestroyed(uint32_t /*ssrc*/, bool /*isLocal*/) {}
    // Takes the Buffer. Called for every received packet of a known source: it must not block.
    virtual void OnRtpPacket(Buffer* packet) { Buffer::Free(packet); }
    // True: the owner has taken the Buffer and the session forgets it.
    virtual bool FilterRtpPacket(Buffer* /*packet*/) { return false; }
    virtual bool FilterRtcpPacket(Buffer* /*compound*/) { return false; }
    // [%] -1 when unknown.
    virtual void OnLossReport(uint32_t /*ssrc*/, int /*txLoss*/, int /*rxLoss*/) {}
    virtual void OnAmplitude(uint32_t /*ssrc*/, int /*amplitude*/) {}
    // [ms] the data channel's one-way latency, in both arguments.
    virtual void OnLatency(int /*latency*/, int /*latency2*/) {}
    // True when handled; false offers the change again with the source's next SDES packet.
    virtual bool OnSourceChanged(uint32_t /*ssrc*/, const char* /*name*/, const char* /*cname*/, bool /*isLocal*/) {
      return false;
    }
    virtual void OnNetworkConditions(NetworkConditions /*conditions*/) {}
    // At most once per session: the media connection is lost for good, that is a TCP connection closed while
    // running (the bridge ended or broke it), or UDP once reconnecting has given up.
    virtual void OnConnectionLost(rtp_Session* /*session*/) {}
    virtual void OnRemoteLayout(uint32_t /*ssrc*/, int /*window*/) {}
    virtual void OnAppValues(int /*v1*/, int /*v2*/, int /*v3*/, int /*v4*/) {}
    virtual void SetSession(rtp_Session* /*session*/) {}
  };

  // The outcome of the start-up, called once on the session thread. A failure is followed by the
  // session ending its own thread; the owner may then destroy the session from another thread.
  class ConnectCallback {
   public:
    virtual ~ConnectCallback() = default;
    virtual void OnTcpSuccess(rtp_Session* session) = 0;
    virtual void OnTcpFail(rtp_Session* session) = 0;
    virtual void OnUdpSuccess(rtp_Session* session) = 0;
    virtual void OnUdpFail(rtp_Session* session) = 0;
  };

  rtp_Session();
  // Stops and joins the session thread before any member goes.
  ~rtp_Session() override;

  // --- Lifecycle (any thread) ---
  // Starts the session thread with a copy of the record; false when a thread runs already or cannot start.
  virtual bool Start(rtp_SessionParameters param);
  // Ends the session thread; from another thread waits until it has ended, on the thread itself only
  // ends the loop after the current step. The start-up's waits (the TCP connect wait, the NAT rounds) and
  // the loop's socket wait end at once.
  void Destroy() override;
  using SimpleThread::Create;

  // --- Sockets and connection (owner thread before Start, then the session thread) ---
  // type 1 stream (TCP) or 2 datagram (UDP); dscp -1 leaves the DSCP alone.
  virtual bool InitializeSockets(int dscp, int type, const std::string& iface, LocalPorts* ports);
  virtual bool ResolveAndConnect(const std::string& server, const std::string& iface, bool uniport);
  virtual void CloseSockets();
  virtual void OnDataConnected();
  virtual void OnCtrlConnected();
  // [ms] before the next loop step: 10 after success, 0 otherwise.
  virtual int PerformInitialization();
  virtual bool ReinitializeNetwork();
  virtual void SetEncryption(const std::string& key, const std::string& type);
  virtual std::string GetEncryptionKey();
  virtual Socket::Address GetDataRemoteAddress();
  virtual Socket::Address GetCtrlRemoteAddress();

  // --- NAT mapping and keepalive (session thread) ---
  virtual bool DoDataKeepalive();
  virtual bool DoCtrlKeepalive();
  virtual bool DoDataMapping(std::string id);
  virtual bool DoDataDemapping(std::string id);
  virtual bool RefreshDataMapping(std::string id);
  virtual bool DoCtrlMapping(std::string id);
  virtual bool DoCtrlDemapping(std::string id);
  virtual bool RefreshCtrlMapping(std::string id);

  // --- Send queues (session thread; Post* from any thread) ---
  // Copies the bytes; the caller keeps the Buffer. plain sends them unencrypted (NAT packets).
  virtual bool QueueDataPacket(Buffer* packet, bool plain);
  virtual bool QueueCtrlPacket(Buffer* packet, bool plain);
  // True when nothing remains pending on the socket afterwards.
  virtual bool FlushDataSocket();
  virtual bool FlushCtrlSocket();
  // Takes the Buffer; the next pump sends it.
  virtual bool PostDataPacket(Buffer* packet);
  virtual bool PostCtrlPacket(Buffer* packet);

  // --- Packet input and dispatch (session thread) ---
  // False only when the read failed and the sockets were closed.
  virtual bool OnDataReadable(bool skipMedia);
  virtual bool OnCtrlReadable(bool skipMedia);
  // > 0: a packet of that length in *out, owned by the caller; 0: nothing complete or dropped;
  // < 0: a socket failure after which both sockets are closed.
  virtual int ReadDataPacket(Buffer** out);
  virtual int ReadCtrlPacket(Buffer** out);
  // Both take the Buffer.
  virtual void ParseRtpPacket(Buffer* packet);
  virtual void ParseRtcpPacket(Buffer* compound, bool flag);

  // --- Received RTCP handlers, pumps and periodic check ---
  virtual bool AddSenderReport(const uint8_t* packet, bool flag);
  virtual bool AddReceiverReport(const uint8_t* packet);
  virtual bool OnSdes(const uint8_t* packet);
  virtual bool OnBye(const uint8_t* packet);
  virtual bool OnApp(const uint8_t* packet);
  // [ms] until the next run.
  virtual int DoSendData();
  virtual int DoSendCtrl();
  virtual int DoPeriodicCheck();

  // --- Senders (any thread; senders_lock taken inside) ---
  // Null when the SSRC has a sender already.
  virtual rtp_Sender* AddSender(uint32_t ssrc);
  // A new sender with the NAME and CNAME items; its SSRC.
  virtual uint32_t CreateSender(std::string name, std::string email);
  // A random SSRC that no sender has (1..0xFFFFFFFE).
  virtual uint32_t NewSsrc();
  // The caller holds senders_lock.
  virtual rtp_Sender* FindSender(uint32_t ssrc);
  virtual int GetSenderCount();
  virtual bool MarkSenderForDeletion(uint32_t ssrc);
  virtual void MarkAllSendersForDeletion();
  // Marks the sender, has the session thread send its goodbye and remove it, and waits for that with a
  // bound. True when the sender is gone.
  virtual bool DestroySender(uint32_t ssrc);
  virtual bool UpdateSenderInfo(uint32_t ssrc, std::string note, std::string encoding, std::string nativeSize,
                                std::string tool);
  virtual bool SetSenderSdesItem(uint32_t ssrc, int type, std::string text);
  virtual bool SetSenderEncoding(uint32_t ssrc, std::string text);
  virtual bool SetSenderNativeSize(uint32_t ssrc, std::string text);
  // [1024 bit/s] the sender's data bit rate, which paces its queue.
  virtual bool SetSenderBitrate(uint32_t ssrc, double bitrate);
  virtual bool DisableSenderAutoSequence(uint32_t ssrc);
  // The packet's length when queued (the sender owns it then), 0 when refused (the caller keeps it).
  virtual int SendDataPacket(uint32_t ssrc, Buffer* packet);
  virtual int SendCtrlPacket(uint32_t ssrc, Buffer* packet);
  virtual int GetSenderReporterCount(uint32_t ssrc);
  virtual bool GetSenderFps(uint32_t ssrc, float& fps);
  virtual bool GetSenderKbps(uint32_t ssrc, float& kbps);
  // -1 when unknown.
  virtual bool GetSenderTxLoss(uint32_t ssrc, int& loss);
  virtual bool GetSenderRxLoss(uint32_t ssrc, int& loss);
  virtual bool GetSenderTxJitter(uint32_t ssrc, int& jitter);
  virtual bool GetSenderRxJitter(uint32_t ssrc, int& jitter);
  virtual int GetSenderDataQueueCount(uint32_t ssrc);
  virtual int GetSenderCtrlQueueCount(uint32_t ssrc);
  virtual int GetSenderDataQueueBytes(uint32_t ssrc);
  virtual int GetSenderCtrlQueueBytes(uint32_t ssrc);

  // --- Sources (any thread; sources_lock taken inside) ---
  // Null when the SSRC has a source already, or when kMaxSources are kept and none of them has said
  // goodbye or timed out (those are destroyed to make room). No report is made.
  virtual rtp_Source* CreateSource(uint32_t ssrc);
  virtual bool DestroySource(uint32_t ssrc);
  virtual void DestroyAllSources();
  // The pointer stays valid only while the caller holds sources_lock.
  virtual rtp_Source* FindSource(uint32_t ssrc);
  virtual int GetSourceCount();
  // Sources heard from (data or control) within the last 10000 ms.
  virtual int GetActiveSourceCount();
  virtual bool IsSourceAlive(uint32_t ssrc);
  // The SSRC is one of the session's own senders.
  virtual bool IsLocalSource(uint32_t ssrc);
  virtual void GetSources(std::set<uint32_t>& ssrcs);
  virtual void GetRemoteSources(std::set<uint32_t>& ssrcs);
  virtual void GetLocalSources(std::set<uint32_t>& ssrcs);
  virtual bool GetSourceSdesItem(uint32_t ssrc, int type, std::string& text);
  virtual bool GetSourceEncoding(uint32_t ssrc, std::string& text);
  virtual bool GetSourceProtocol(uint32_t ssrc, std::string& text);
  virtual bool GetSourceLatency(uint32_t ssrc, std::string& text);
  virtual bool GetSourceDroppedCtrl(uint32_t ssrc, std::string& text);
  virtual bool GetSourceDroppedData(uint32_t ssrc, std::string& text);
  virtual bool GetSourceNativeSize(uint32_t ssrc, std::string& text);
  virtual bool GetSourceSampledLoss(uint32_t ssrc, float& loss);
  virtual bool GetSourceFps(uint32_t ssrc, float& fps);
  virtual bool GetSourceKbps(uint32_t ssrc, float& kbps);
  virtual bool GetSourceRtt(uint32_t ssrc, float& rtt);
  virtual bool GetSourceRttDeviation(uint32_t ssrc, float& deviation);
  virtual bool GetSourcePayloadType(uint32_t ssrc, int& payloadType);
  virtual bool GetSourceTxLoss(uint32_t ssrc, int& loss);
  virtual bool GetSourceRxLoss(uint32_t ssrc, int& loss);
  virtual bool GetSourceTxJitter(uint32_t ssrc, int& jitter);
  virtual bool GetSourceRxJitter(uint32_t ssrc, int& jitter);

  // --- Session statistics ---
  virtual double GetDataBytesSent();
  virtual double GetCtrlBytesSent();
  virtual int GetDataBytesDropped();
  virtual int GetCtrlBytesDropped();
  virtual std::string GetTransportName();
  // [ms] one-way latency of the data channel; -1 unknown.
  virtual int GetLatency();
  // Averaged loss [%] and jitter [ms] down and up; the quality bars 0..5.
  virtual int GetAverageStatistics(float& downstreamLoss, float& upstreamLoss, float& downstreamJitter,
                                   float& upstreamJitter);
  // The data socket's IP time-to-live (else the ctrl socket's); -1 when neither can be read.
  virtual int GetSocketOption();

  // --- Remote layout and APP values ---
  // Gives the SSRC the window; another SSRC holding that window (other than 0) gets 0. The layout goes to
  // the bridge with the periodic check.
  virtual void SetRemoteLayout(uint32_t ssrc, int window);
  // The SSRC gets window 0; true when that changed the layout.
  virtual bool ClearRemoteLayout(uint32_t ssrc);
  virtual bool GetLayoutEntry(uint32_t ssrc, int& window);
  // Hands the four values to the control pump, which sends them as an "NQVI" packet at its next pass.
  virtual bool SendAppValues(int v1, int v2, int v3, int v4);
  // Sends the layout as an "NQRL" packet now (session thread); true when sent or nothing to send.
  virtual bool SendCtrlPacketNow();
  virtual void FormatRemoteLayout(std::vector<uint8_t>& out);

  // --- Sources gone ---
  // Reports a source created by a received report.
  virtual void NotifySourceCreated(uint32_t ssrc);
  // Reports the source gone and drops the reports it made about the session's senders.
  virtual void RemoveReporter(uint32_t ssrc);
  // The received "NQRL" and "NQVI" APP packets; false when not understood.
  virtual bool OnRemoteLayout(const uint8_t* packet, uint32_t size);
  virtual bool OnAppValues(const uint8_t* packet, uint32_t size);

  // --- Reports to the owner ---
  virtual void NotifyRtpPacket(Buffer* packet);
  virtual void NotifyRemoteLayout(uint32_t ssrc, int window);
  virtual void NotifyAppValues(int v1, int v2, int v3, int v4);
  virtual void NotifyLossReport(uint32_t ssrc, float txLoss, float rxLoss);
  virtual void NotifyAmplitude(uint32_t ssrc, int amplitude);
  virtual void OnConnected();
  virtual void OnConnectFailed();
  virtual void OnDataRtt(int ms);

  // --- Queries used by tests and the owner (any thread) ---
  NetworkConditions GetNetworkConditions();
  bool IsTcp() const { return tcp; }
  bool HasMappers() const { return has_mappers; }
  bool IsEncryptionEnabled() const { return encryption_enabled; }

  // Set by the owner before Start; not owned. `callback` is read and called only with sources_lock held,
  // and cleared by the owner under sources_lock. `connect_callback` does not change while the thread runs.
  Callback* callback = nullptr;
  ConnectCallback* connect_callback = nullptr;
  // Guards sources, the byte counters, data_rtt and last_nat_arrival, the remote addresses, the
  // encryption key, the packet queues and callback.
  Mutex sources_lock;
  // Guards senders and each sender reached through it.
  Mutex senders_lock;

 protected:
  // The SimpleThread hooks.
  bool OnStart(void* param) override;
  int Tick(bool woken) override;
  void OnDestroy() override;
  // OnStart: takes the start record.
  virtual bool Create(const rtp_SessionParameters* param);
  // One loop step; [ms] to wait before the next.
  virtual int DoLoop(bool woken);
  // Tells the callback, once, that the media connection is lost for good.
  void ReportConnectionLost();

  // The text of a socket error, for trace lines.
  static std::string SocketErrorText(int error);
  // Per-packet trace lines are written at level 7, and only formatted when a sink takes that level.
  static constexpr int kTracePackets = 7;
  static bool TracesPackets();
  // A loss or jitter figure of a sender or source for the owner: -1 when unknown, else truncated toward
  // zero. False without the participant.
  static bool Figure(const rtp_Participant* participant, float (rtp_Participant::*get)() const, int& out);
  // Sets the SSRC's window in layout_map (layout_lock held) and records every entry that changed;
  // true when something changed.
  virtual bool UpdateLayoutMap(uint32_t ssrc, int window, std::map<uint32_t, int>& changes);
  // Finds or creates the source of a report's sender; false when none can be created.
  bool FindReporter(uint32_t reporter, rtp_Source*& source);
  // Sets ctrl_interval to 0 so that the loop runs the RTCP pass at its next step.
  void ForceRtcpUpdate();
  // Overhead counted per packet.
  uint32_t Overhead() const { return tcp ? kTcpOverhead : kUdpOverhead; }

 private:
  // The data and control channels are twins: one code path works on either through this view.
  struct Channel {
    bool data;               // the data (RTP) channel, else the control (RTCP) one
    const char* name;        // "data" or "ctrl", as the trace texts write it
    const char* socketName;  // "data_socket" or "ctrl_socket"
    Socket& socket;
    Socket::Address& address;
    rtp_Buffer& sendBuffer;
    rtp_Buffer& receiveBuffer;
    bool& connecting;
    Timer& keepaliveTimer;
    rtp_Bytes& received;
  };
  NatMapper* Mapper(const Channel& channel) const;
  Channel DataChannel();
  Channel CtrlChannel();
  bool SendNatPacket(const Channel& channel, const char* name, int kind, const std::string& id);
  bool QueuePacket(const Channel& channel, Buffer* packet, bool plain);
  // The pumps' socket tests, then the writer and a flush; false (traced) when the packet was dropped.
  // The caller keeps the Buffer.
  bool PumpPacket(const Channel& channel, Buffer* packet);
  // Traces and handles a send result: false for would-block (nothing sent) and for errors and a
  // disconnection (both sockets closed); true when bytes went out, a partial count traced.
  bool CheckSent(const Channel& channel, int sent, int wanted);
  bool FlushSocket(const Channel& channel);
  int ReadPacket(const Channel& channel, Buffer** out);
  // Reads one datagram from the channel's remote address into area; 0 would block or dropped, -1 closed.
  int ReceiveDatagram(const Channel& channel, uint8_t* area, int& length);
  // Receives into the TCP receive state; 1 when the wanted bytes are all there, 0 not yet, -1 closed.
  int ReceiveFrame(const Channel& channel, bool body);
  void CloseChannel(const Channel& channel);
  void ConnectWaitFailed(Socket& socket, const Socket::Address& address, int error);

 protected:
  // Written by SetEncryption (sources_lock held), read by any thread.
  std::atomic<bool> encryption_enabled{false};
  std::string encryption_key;  // guarded by sources_lock
  Encryption encryption;       // session thread only (SetEncryption runs there once the thread runs)
  Socket data_socket;
  Socket ctrl_socket;
  Socket::Address data_address;
  Socket::Address ctrl_address;
  Timer reconnect_timer;
  Timer* giveup_timer = nullptr;  // owned
  std::string reconnect_server;
  bool connection_lost_reported = false;  // OnConnectionLost was called; session thread only
  std::string reconnect_iface;
  bool reconnect_uniport = false;
  bool data_connecting = false;
  bool ctrl_connecting = false;
  // The mappers belong to the session thread; has_mappers tells other threads whether they exist.
  DataNatMapper* data_mapper = nullptr;  // owned; exists exactly when ctrl_mapper does
  CtrlNatMapper* ctrl_mapper = nullptr;  // owned
  std::atomic<bool> has_mappers{false};
  Timer data_keepalive_timer;
  Timer ctrl_keepalive_timer;
  uint32_t app_ssrc;
  std::map<uint32_t, int> layout_map;        // SSRC -> window; guarded by layout_lock
  std::map<uint32_t, uint64_t> layout_age;   // SSRC -> when its entry was last set; guarded by layout_lock
  uint64_t layout_clock = 0;                 // guarded by layout_lock
  bool layout_changed = false;               // guarded by layout_lock
  Timer layout_sent_timer;                   // guarded by layout_lock
  Timer layout_received_timer;               // guarded by layout_lock
  Mutex layout_lock;
  std::map<uint32_t, rtp_Sender*> senders;  // owned; guarded by senders_lock
  // The events of the DestroySender calls that wait, set after a pass that removed senders; guarded by
  // senders_lock.
  std::vector<nq::platform::KernelEvent*> sender_waiters;
  rtp_Queue data_packets{0};                // guarded by sources_lock
  rtp_Queue ctrl_packets{0};                // guarded by sources_lock
  rtp_Buffer data_send_buffer;
  rtp_Buffer ctrl_send_buffer;
  // Written on the session thread and read by the statistics queries: all guarded by sources_lock.
  rtp_Bytes data_bytes_sent;
  rtp_Bytes ctrl_bytes_sent;
  rtp_Bytes data_bytes_dropped;
  rtp_Bytes ctrl_bytes_dropped;
  rtp_Bytes data_bytes_received;
  rtp_Bytes ctrl_bytes_received;
  rtp_Rtt data_rtt;
  std::map<uint32_t, rtp_Source*> sources;  // owned; guarded by sources_lock
  uint64_t ignored_sources = 0;             // new SSRCs refused at kMaxSources since the last trace; sources_lock
  Timer ignored_sources_timer{false};       // since that trace; sources_lock
  rtp_Buffer data_receive_buffer;
  rtp_Buffer ctrl_receive_buffer;
  Timer data_timer;
  Timer ctrl_timer;
  Timer check_timer;
  int data_interval = 0;   // [ms]
  std::atomic<int> ctrl_interval{0};  // [ms] set to 0 by other threads to force an RTCP pass
  int check_interval = 0;  // [ms]
  bool initialized = false;
  std::string server;
  std::string iface;
  bool uniport = false;
  std::string key;
  std::string type;
  std::string rtsp_session_id;
  std::atomic<bool> tcp{false};  // set by Create on the session thread, read by any thread
  Timer connect_timer;
  // Set by Destroy (any thread), cleared by Start: ends the session thread's socket waits at once.
  nq::platform::WakeSignal stop_signal;
  // Set when a data packet is queued (any thread), cleared by the session thread as it sends: a packet
  // leaves as soon as it is made instead of on the next poll.
  nq::platform::WakeSignal send_signal;
  int64_t last_nat_arrival = 0;  // [ms since 1970] guarded by sources_lock
};
