#!/usr/bin/env bash
# Windows CI: the 64- and 32-bit Windows builds, cross-compiled with
# MinGW-w64 and tested under Wine, in build-win64 and build-win32, and their
# zips (tarvelo-VERSION-win64.zip, -win32.zip). Installs
# the packages it needs with apt-get. Called at the end of .ci/run; runs
# alone as well: bash scripts/windows-ci.sh
#
# Wine runs in a prefix of its own inside build-win64 (about 1.3 GB, made on
# the first run), with one persistent server for the whole run: test
# discovery and every test start Wine, and without a running server each
# start costs seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
export CI="${CI:-true}"
jobs="$(nproc)"

# 32-bit Windows programs need the 32-bit Wine loader (wine32:i386).
sh scripts/install-deps.sh g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64 wine32:i386

mkdir -p build-win64
export WINEPREFIX="$PWD/build-win64/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d"  # a crash ends the program instead of starting a debugger
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "=== Wine prefix $WINEPREFIX"
  wineboot -i
fi
wineserver -w
wineserver -p
trap 'wineserver -k || true' EXIT
wine cmd /c exit 0  # the first start after the server's sets up what later ones need

for bits in 64 32; do
  if [ "$bits" = 64 ]; then toolchain=cmake/mingw-w64-x86_64.cmake; else toolchain=cmake/mingw-w64-i686.cmake; fi
  echo "=== Windows $bits-bit (MinGW-w64, tests under Wine)"
  cmake -S . -B "build-win$bits" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "build-win$bits" -j "$jobs"
  # Wine's own process exit crashes on rare occasions after a test has
  # passed; one more try keeps that from failing the run, while a test that
  # really fails fails both times.
  ctest --test-dir "build-win$bits" --output-on-failure -j "$jobs" --repeat until-pass:2 --timeout 300
  (cd "build-win$bits" && cpack -G ZIP >/dev/null && ls "$PWD"/tarvelo-*-win"$bits".zip)
done
