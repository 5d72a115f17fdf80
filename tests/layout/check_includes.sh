#!/usr/bin/env bash
# Checks where system and third-party headers are included in the library's sources: operating-system
# headers only in src/platform/ (every other folder under src/ reaches the system through it), and no
# third-party library header in any header of src/ (consumers must not need a library's headers to include
# ours). The media-file adapter's private function table (audio/media/FfmpegLibrary.h, included only by the
# adapter's own sources) is the one such header. The programs under tools/ are not checked.
set -euo pipefail
cd "$(dirname "$0")/../.."

os='#include <(sys/|arpa/|netinet/|net/|netdb\.h|unistd\.h|fcntl\.h|poll\.h|errno\.h|pthread\.h|dlfcn\.h|syslog\.h|signal\.h|time\.h|dirent\.h|ifaddrs\.h|termios\.h)'
third='#include [<"](openssl/|speex/|portaudio|alsa/|libav|libsw|webrtc/|modules/audio_processing|vorbis/|ogg/)'
status=0
folders=()
for folder in src/*/; do
  folder=${folder%/}
  [ "$folder" = src/platform ] || folders+=("$folder")
done
if out=$(grep -rnE "$os" "${folders[@]}" --include='*.cpp' --include='*.c' --include='*.h'); then
  echo "operating-system headers outside src/platform/:"; echo "$out"; status=1
fi
if out=$(grep -rnE "$third" src --include='*.h' | grep -v '^src/audio/media/FfmpegLibrary\.h:'); then
  echo "third-party headers in headers:"; echo "$out"; status=1
fi
[ $status -eq 0 ] && echo "include layout ok"
exit $status
