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

# The README's pkg-config line exactly as written (it must give a host that starts: the library's run path),
# run in a folder holding host.c, with this build's warnings and sanitizer flags after it.
line="$(grep -m1 '^    cc host.c ' "$here/../../README.md" | sed -e 's/^ *//' -e 's/ *#.*$//')"
[ -n "$line" ] || { echo "no pkg-config line in README.md"; exit 1; }
cp "$here/host.c" "$work/host.c"
# shellcheck disable=SC2086
(cd "$work" && eval "$line -std=c11 -Wall -Wextra -Werror $cflags")
version="$("$work/host" | sed -n 's/^version //p')"
[ -n "$version" ] || { echo "the pkg-config host printed no version"; exit 1; }
# One version: what the library reports is what its pkg-config file and CMake package say.
[ "$(pkg-config --modversion nqaudio)" = "$version" ] ||
  { echo "pkg-config version $(pkg-config --modversion nqaudio), library version $version"; exit 1; }
echo "pkg-config host: ok (version $version)"

cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$cflags" -DCMAKE_BUILD_RPATH="$libdir" -DNQ_EXPECTED_VERSION="$version" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/cmake_host" | grep -q '^root '
echo "CMake package host: ok"
[ -x "$work/prefix/bin/nqhost" ] && "$work/prefix/bin/nqhost" --help >/dev/null
echo "installed nqhost: ok"
