#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small C host from it twice: through
# pkg-config and through the CMake package. Usage: check.sh <build dir> <extra C flags (sanitizers)>
set -euo pipefail
build="$1"
cflags="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir="$(find "$work/prefix" -name libnqaudio.so -printf '%h\n' | head -1)"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
export NQAUDIODEVICE=virtual

# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $cflags "$here/host.c" -o "$work/pc_host" \
  $(pkg-config --cflags --libs nqaudio) -Wl,-rpath,"$libdir"
"$work/pc_host" | grep -q '^version '
echo "pkg-config host: ok"

cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$cflags" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/cmake_host" | grep -q '^root '
echo "CMake package host: ok"
[ -x "$work/prefix/bin/nqhost" ] && "$work/prefix/bin/nqhost" --help >/dev/null
echo "installed nqhost: ok"
