# Cross build for Windows x86-64 with Debian's mingw-w64 (posix thread model, for std::thread).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Test programs run through Wine (CMAKE_CROSSCOMPILING_EMULATOR); the Wine prefix lives inside
# the build tree unless WINEPREFIX names another one when CMake is configured.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVO_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot only; programs (wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MORVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the test programs headless in a prefix of their own.
find_program(MORVO_WINE NAMES wine NO_CMAKE_FIND_ROOT_PATH)
if(MORVO_WINE)
  if(DEFINED ENV{WINEPREFIX} AND NOT "$ENV{WINEPREFIX}" STREQUAL "")
    set(MORVO_WINEPREFIX "$ENV{WINEPREFIX}" CACHE PATH "Wine prefix for the test runs")
  else()
    set(MORVO_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix for the test runs")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env "WINEPREFIX=${MORVO_WINEPREFIX}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
      "${MORVO_WINE}")
endif()
