# Toolchain: the programs for 64-bit Windows, built on Linux with mingw-w64 and run here
# under wine (CMAKE_CROSSCOMPILING_EMULATOR), so ctest runs the Windows test programs.
#
# The posix thread model is named explicitly: GCC 12's win32 model has no std::mutex or
# std::condition_variable, and installing it switches the plain compiler name to it.
# Everything is linked statically: the program then needs only KERNEL32, msvcrt and the
# system's own libraries (ws2_32, bthprops), nothing of mingw beside it.
#
# Presets: windows-x86_64; scripts/windows.sh builds, tests and runs the programs under wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_trelmo_mingw x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_trelmo_mingw}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_trelmo_mingw}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_trelmo_mingw}-windres)
find_program(CMAKE_AR NAMES ${_trelmo_mingw}-gcc-ar-posix ${_trelmo_mingw}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${_trelmo_mingw}-gcc-ranlib-posix ${_trelmo_mingw}-ranlib REQUIRED)

# Release (the preset): mingw's debug information is DWARF, which Windows debuggers do not
# read, and it made the program 25 MB. At -O2, as the other builds: GCC 12 at -O3 reports
# string concatenations as overlapping copies (a known false -Wrestrict).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Headers and libraries of the target only; programs (wine, python) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_trelmo_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TRELMO_WINE NAMES wine wine64)
if(TRELMO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRELMO_WINE})
endif()

# Debian has no mingw build of Boost: Boost.JSON is compiled into the program from its
# headers (the host's, which are plain C++).
set(TRELMO_BOOST_JSON_FROM_HEADERS ON CACHE BOOL "Compile Boost.JSON from its headers")
