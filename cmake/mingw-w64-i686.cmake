# Cross build for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686),
# tests run under Wine (Debian: wine, wine32:i386):
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(TARVELO_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TARVELO_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
