# What both MinGW-w64 toolchain files share; they set TARVELO_MINGW_TRIPLET,
# CMAKE_SYSTEM_PROCESSOR and TARVELO_WINE_NAMES first.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers: GoogleTest needs std::mutex and std::thread, which the
# -win32 thread model lacks. (GoogleTest's project enables C as well.)
find_program(CMAKE_CXX_COMPILER NAMES ${TARVELO_MINGW_TRIPLET}-g++-posix ${TARVELO_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${TARVELO_MINGW_TRIPLET}-gcc-posix ${TARVELO_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TARVELO_MINGW_TRIPLET}-windres)

# Libraries, headers and packages come from MinGW's tree only, with one
# exception: nlohmann/json is header-only, so Debian's package of it
# (nlohmann-json3-dev) serves the cross build as well. Its CMake package
# names /usr/include, where the host's C headers would shadow MinGW's; a root
# of its own in the build tree holds links to just its headers and package.
set(TARVELO_SHARED_HEADERS_ROOT ${CMAKE_BINARY_DIR}/cross-shared-headers)
if(EXISTS /usr/include/nlohmann AND EXISTS /usr/share/cmake/nlohmann_json)
  file(MAKE_DIRECTORY ${TARVELO_SHARED_HEADERS_ROOT}/include ${TARVELO_SHARED_HEADERS_ROOT}/share/cmake)
  file(CREATE_LINK /usr/include/nlohmann ${TARVELO_SHARED_HEADERS_ROOT}/include/nlohmann SYMBOLIC)
  file(CREATE_LINK /usr/share/cmake/nlohmann_json ${TARVELO_SHARED_HEADERS_ROOT}/share/cmake/nlohmann_json SYMBOLIC)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TARVELO_MINGW_TRIPLET} ${TARVELO_SHARED_HEADERS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and GoogleTest's test discovery) run under Wine.
find_program(TARVELO_WINE NAMES ${TARVELO_WINE_NAMES} PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TARVELO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVELO_WINE})
endif()
