/* Compiles include/nqaudio.h as C: the header must stay usable by hosts written in C. */
#include "nqaudio.h"

static void OnStatus(const char* name, const char* xml) {
  (void)name;
  (void)xml;
}

void nqaudio_header_check(void) {
  AudioStatusCallback status = OnStatus;
  AudioWriteCallback write = fwrite;
  bool (*connect)(const char*, const char*, const char*, const char*, const char*, const char*, const char*, int32_t,
                  bool) = AudioConnect;
  (void)status;
  (void)write;
  (void)connect;
}
