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
 * texts count as empty. False when refused (AudioGetLastError tells why) or already connected. */
NQAUDIO_EXPORT bool AudioConnect(const char* url, const char* rtpProtocol, const char* proxy,
                                 const char* siteName, const char* email, const char* meetingCredential,
                                 const char* encryptionType, int32_t dscp, bool singleport);
/* Disconnects and stops the engine. False when not connected, or while a timed-out AudioSetRoot has
 * not finished (try again later). */
NQAUDIO_EXPORT bool AudioDisconnect(void);
/* Copies the root document (the sound devices) into buffer, zero-terminated. False when not connected,
 * or when the document does not fit (the buffer then holds its beginning, terminated). */
NQAUDIO_EXPORT bool AudioGetRoot(char* buffer, uint32_t length);
/* Applies one control document; waits at most 15 s. The text may be freed as soon as this returns.
 * Each step of the document counts: the first that fails ends it (what was applied before stays, nothing
 * after it is tried) and the result is false. AudioGetLastError then names the step and, where the engine
 * knows it, why ("Unable to start local recording: folder does not exist"), until the next control
 * document. A device name the sound system does not know is not a failure: the audio path is rebuilt
 * at the next tick with the devices it offers. Without a connection the result is false and the last
 * error is left as it was; after the 15 s have run out it is "Fatal Error" (see AudioDisconnect). */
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
