/* nqaudio.h: the C interface of libnqaudio.so, the audio engine a conferencing host loads. */
#ifndef NQAUDIO_H
#define NQAUDIO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#define NQAUDIO_EXPORT __attribute__((visibility("default")))

/* The host's status callback: one notification, its name and its XML "event" document, both
 * zero-terminated and valid only during the call. Called only on the library's "EventCallback" thread,
 * one notification at a time, in the order the engine made them. It must return promptly; calls it makes
 * to AudioConnect, AudioDisconnect, AudioGetRoot, AudioSetRoot or AudioGetLastError are refused (false). */
typedef void (*AudioStatusCallback)(const char* name, const char* xml);
/* Among the notifications: "audio_disconnected", sent once when the engine ends a call on its own (the
 * bridge says the meeting is full, the media connection is lost for good), never for AudioDisconnect:
 *   <event name="audio_disconnected"><reason>Meeting size limit of 50 reached</reason></event>
 * The engine has left the call by then; the host still calls AudioDisconnect to stop it. */

/* The host's write function, shaped like fwrite: returns the number of elements written. Called on the
 * threads that record (capture, playout, RTP session) whenever a composite packet recording writes, with
 * the stream the "central_file_ptr" text named. It must not call AudioSetRoot or AudioDisconnect (they
 * wait for the threads that record). */
typedef size_t (*AudioWriteCallback)(const void* data, size_t elementSize, size_t count, FILE* stream);

/* The host's WebM sink: the object given to AudioSetWebmCallback, one chunk and its length; the host
 * copies the bytes during the call and returns non-zero on success. Called on the "AudioController"
 * thread. */
typedef int (*AudioWebmCallback)(void* object, const uint8_t* data, int length);

/* Connects to the audio bridge at url and starts the engine; blocks until connected or refused. Null
 * texts count as empty. False when refused (AudioGetLastError tells why) or already connected.
 *
 * url: "rtsp://host[:port]/path" (port 554 when none is given) sends SETUP and connects the media to the
 *   locators of the bridge's answer; "host:port" without "://" is a UDP media endpoint reached without
 *   SETUP; "" starts the engine without a bridge (devices, local playback and recording only).
 * rtpProtocol: "" or "auto" tries UDP and TCP media at once and keeps the first that connects; "udp" or
 *   "tcp" only that one. The words are lower case: any other text, "UDP" included, is read as a socket
 *   parameter text "type$host:port" naming the local address the media sockets bind to, whose type must
 *   be udp or tcp ("udp$192.0.2.7:0"); a text that does not parse so makes AudioConnect answer false.
 * proxy: "" or "host:port" of a proxy for the signalling connection; a text that does not parse so makes
 *   AudioConnect answer false.
 * siteName, email: how the bridge and the other participants name this one.
 * meetingCredential: sent in SETUP, and the pass phrase of packet encryption; "" sends none and encrypts
 *   nothing.
 * encryptionType: with a credential, "AES128" or "AES256" encrypt with that cipher; "NONE" or "None"
 *   encrypt nothing; any other text ("DES", "", "none" and "aes128" included) selects DES.
 * dscp: 0 leaves the media packets' DSCP at the default; 1 to 63 marks them; any other value makes the
 *   media connection fail (AudioConnect answers false).
 * singleport: true asks the bridge for one UDP port for RTP and RTCP; the bridge may keep two.
 *
 * The engine sends nothing until a control document names a send profile (the input device's "profile",
 * for example "SPEEX-16K-MONO"): there is no default one. Sending and receiving are off until a control
 * document enables them. NQAUDIODEVICE, NQVIRTUALINPUT and NQVIRTUALOUTPUT are read here, when the engine
 * is built: a change takes effect at the next AudioConnect. */
NQAUDIO_EXPORT bool AudioConnect(const char* url, const char* rtpProtocol, const char* proxy,
                                 const char* siteName, const char* email, const char* meetingCredential,
                                 const char* encryptionType, int32_t dscp, bool singleport);
/* Disconnects and stops the engine. False when not connected, or while a timed-out AudioSetRoot has
 * not finished (try again later). */
NQAUDIO_EXPORT bool AudioDisconnect(void);
/* Copies the root document (the sound devices) into buffer, zero-terminated. False when not connected,
 * or when the document does not fit (the buffer then holds its beginning, terminated). The document takes
 * about 100 bytes per device besides its name and GUID: 64 KiB holds it on any ordinary machine; after a
 * false answer while connected, a larger buffer (twice the size, say) may be tried. */
NQAUDIO_EXPORT bool AudioGetRoot(char* buffer, uint32_t length);
/* Applies one control document; waits at most 15 s. The text may be freed as soon as this returns.
 * Each step of the document counts: when one fails the result is false, and AudioGetLastError names the
 * first failed step and, where the engine knows it, why ("Unable to start local recording: folder does not
 * exist"), until the next control document. A refused setting does not keep the rest of the document from
 * applying; a document without "/audio", a device section without "id", a refused device selection, a
 * refused tones or echo switch or an unknown local recording command ends it there (what was applied
 * before stays). A device name the sound system does not know is not a failure: the audio path is rebuilt
 * at the next tick with the devices it offers. Without a connection, or when called from the status
 * callback, the result is false and the last error is left as it was; after the 15 s have run out it is
 * "Fatal Error" (see AudioDisconnect). */
NQAUDIO_EXPORT bool AudioSetRoot(const char* xml);
/* The status callback for the next AudioConnect (a running engine keeps the one it started with). */
NQAUDIO_EXPORT void AudioSetCallback(AudioStatusCallback callback);
/* The write callback of composite packet recordings (null: none); takes effect at once. Once this
 * returns, the library never calls the callback it replaced again: it waits for calls of it already
 * under way on the recording threads, so the host may close their streams right after. The same holds
 * once a control document with the "record_stop" command has returned. Called from inside the write
 * callback itself, it does not wait (it would wait for its own caller): later calls use the new
 * callback, while the calling one and any under way on other threads end with the old one. */
NQAUDIO_EXPORT void AudioSetWriteCallback(AudioWriteCallback callback);
/* The WebM callback and the object passed back with every chunk; takes effect at once. */
NQAUDIO_EXPORT void AudioSetWebmCallback(AudioWebmCallback callback, void* object);
/* Copies the last error text into buffer, zero-terminated (cut when too long). False only for a null
 * buffer or a zero length. */
NQAUDIO_EXPORT bool AudioGetLastError(char* buffer, uint32_t length);
/* Copies the version text ("17.6.14.1") into buffer, zero-terminated (cut when too long). False only
 * for a null buffer or a zero length. */
NQAUDIO_EXPORT bool AudioVersion(char* buffer, int32_t length);
/* Sets the trace history and verbose levels (0 none .. 7); false for a level above 7. */
NQAUDIO_EXPORT bool AudioSetTraceLevel(uint32_t level);
/* The current trace history level. */
NQAUDIO_EXPORT int32_t AudioGetTraceLevel(void);
/* Writes the trace history to the named file (replacing it) and empties the history. */
NQAUDIO_EXPORT void TraceOutputHistory(const char* fileName);

#ifdef __cplusplus
}
#endif

#endif /* NQAUDIO_H */
