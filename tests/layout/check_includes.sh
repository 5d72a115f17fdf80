#!/usr/bin/env bash
# Checks where system and third-party headers are included in the subsystems below the framework (runtime,
# protocol, rtp, audio): operating-system headers only in src/platform/ (the socket wrapper
# runtime/Socket.cpp is the one file still outside it), and no third-party library header in any of their
# headers (consumers must not need a library's headers to include ours).
set -euo pipefail
cd "$(dirname "$0")/../.."

os='#include <(sys/|arpa/|netinet/|net/|netdb\.h|unistd\.h|fcntl\.h|poll\.h|errno\.h|pthread\.h|dlfcn\.h|syslog\.h|signal\.h|time\.h|dirent\.h|ifaddrs\.h|termios\.h)'
third='#include [<"](openssl/|speex/|portaudio|libav|libsw|webrtc/|modules/audio_processing|vorbis/|ogg/)'
status=0
folders=(src/runtime src/protocol src/rtp src/audio)
if out=$(grep -rnE "$os" "${folders[@]}" --include='*.cpp' --include='*.h' | grep -v '^src/runtime/Socket\.cpp:'); then
  echo "operating-system headers outside src/platform/:"; echo "$out"; status=1
fi
if out=$(grep -rnE "$third" src/platform "${folders[@]}" --include='*.h'); then
  echo "third-party headers in headers:"; echo "$out"; status=1
fi
[ $status -eq 0 ] && echo "include layout ok"
exit $status
