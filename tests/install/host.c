/* A minimal C host built from an installed nqaudio: version, a local engine, the root document, disconnect. */
#include <stdio.h>
#include <string.h>

#include <nqaudio.h>

int main(void) {
  char text[65536];
  if (!AudioVersion(text, sizeof text)) return 10;
  printf("version %s\n", text);
  if (!AudioConnect("", "auto", "", "c-host", "", "", "NONE", 0, false)) {
    AudioGetLastError(text, sizeof text);
    fprintf(stderr, "connect failed: %s\n", text);
    return 11;
  }
  memset(text, 0, sizeof text);
  if (!AudioGetRoot(text, sizeof text - 1)) return 12;
  if (strstr(text, "<audio>") == NULL) return 13;
  printf("root %s\n", text);
  if (!AudioDisconnect()) return 14;
  return 0;
}
