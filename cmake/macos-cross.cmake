# Toolchain: trelmo-bridge and trelmo-console for macOS, built on Linux with clang and
# ld64.lld against a macOS SDK. It proves that the programs compile against Apple's headers
# and libc++ with warnings as errors and link against the SDK's stubs; nothing built here
# can run here.
#
#   TRELMO_MACOS_ARCH         x86_64 (default) or arm64
#   TRELMO_MACOS_SDK          an unpacked MacOSX.sdk (or the environment variable of that
#                             name; on a Mac: xcrun --show-sdk-path). When unset, the
#                             archive below is unpacked into <build>/macos-sdk.
#   TRELMO_MACOS_SDK_ARCHIVE  the SDK archive (or the environment variable of that name);
#                             default ../shared/macos-sdk/MacOSX11.3.sdk.tar.xz from
#                             the repository's root
#
# Presets: macos-x86_64, macos-arm64; scripts/macos-cross.sh builds both and checks them.

set(CMAKE_SYSTEM_NAME Darwin)

if(NOT TRELMO_MACOS_ARCH)
  set(TRELMO_MACOS_ARCH x86_64)
endif()
if(NOT TRELMO_MACOS_ARCH MATCHES "^(x86_64|arm64)$")
  message(FATAL_ERROR "TRELMO_MACOS_ARCH must be x86_64 or arm64, not ${TRELMO_MACOS_ARCH}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${TRELMO_MACOS_ARCH})
set(CMAKE_OSX_ARCHITECTURES ${TRELMO_MACOS_ARCH})

# The SDK: named, or unpacked once from the archive into the build folder.
if(NOT TRELMO_MACOS_SDK AND DEFINED ENV{TRELMO_MACOS_SDK})
  set(TRELMO_MACOS_SDK "$ENV{TRELMO_MACOS_SDK}")
endif()
if(NOT TRELMO_MACOS_SDK)
  if(NOT TRELMO_MACOS_SDK_ARCHIVE)
    if(DEFINED ENV{TRELMO_MACOS_SDK_ARCHIVE})
      set(TRELMO_MACOS_SDK_ARCHIVE "$ENV{TRELMO_MACOS_SDK_ARCHIVE}")
    else()
      get_filename_component(TRELMO_MACOS_SDK_ARCHIVE
        "${CMAKE_CURRENT_LIST_DIR}/../../shared/macos-sdk/MacOSX11.3.sdk.tar.xz" ABSOLUTE)
    endif()
  endif()
  get_filename_component(_trelmo_sdk_name "${TRELMO_MACOS_SDK_ARCHIVE}" NAME)
  string(REGEX REPLACE "\\.tar(\\.[a-z0-9]+)?$" "" _trelmo_sdk_name "${_trelmo_sdk_name}")
  set(_trelmo_sdk_root "${CMAKE_BINARY_DIR}/macos-sdk")
  set(TRELMO_MACOS_SDK "${_trelmo_sdk_root}/${_trelmo_sdk_name}")
  if(NOT EXISTS "${TRELMO_MACOS_SDK}/SDKSettings.json")
    if(NOT EXISTS "${TRELMO_MACOS_SDK_ARCHIVE}")
      message(FATAL_ERROR
        "The macOS SDK archive is missing: expected at ${TRELMO_MACOS_SDK_ARCHIVE}. "
        "Set TRELMO_MACOS_SDK_ARCHIVE to the archive, or TRELMO_MACOS_SDK to an unpacked SDK.")
    endif()
    message(STATUS "Unpacking ${TRELMO_MACOS_SDK_ARCHIVE} into ${_trelmo_sdk_root}")
    file(MAKE_DIRECTORY "${_trelmo_sdk_root}")
    execute_process(COMMAND tar -xJf "${TRELMO_MACOS_SDK_ARCHIVE}" -C "${_trelmo_sdk_root}"
                    RESULT_VARIABLE _trelmo_untar)
    if(NOT _trelmo_untar EQUAL 0 OR NOT EXISTS "${TRELMO_MACOS_SDK}/SDKSettings.json")
      message(FATAL_ERROR "Unpacking ${TRELMO_MACOS_SDK_ARCHIVE} did not give ${TRELMO_MACOS_SDK}")
    endif()
  endif()
endif()
if(NOT EXISTS "${TRELMO_MACOS_SDK}/System/Library/Frameworks/IOBluetooth.framework")
  message(FATAL_ERROR "Not a macOS SDK with IOBluetooth: ${TRELMO_MACOS_SDK}")
endif()
set(TRELMO_MACOS_SDK "${TRELMO_MACOS_SDK}" CACHE PATH "The macOS SDK built against" FORCE)
# try_compile projects (compiler checks, FindThreads) see the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRELMO_MACOS_ARCH TRELMO_MACOS_SDK)
set(CMAKE_OSX_SYSROOT "${TRELMO_MACOS_SDK}")

# The minimum macOS is the project's (CMAKE_OSX_DEPLOYMENT_TARGET); arm64 Macs start at
# macOS 11, which the macos-arm64 preset sets.

find_program(TRELMO_CLANG NAMES clang clang-14 REQUIRED)
find_program(TRELMO_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${TRELMO_CLANG})
set(CMAKE_CXX_COMPILER ${TRELMO_CLANGXX})
set(CMAKE_OBJCXX_COMPILER ${TRELMO_CLANGXX})
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET ${TRELMO_MACOS_ARCH}-apple-darwin)
endforeach()
if(NOT CMAKE_HOST_APPLE)
  # Archives of Mach-O objects need LLVM's archiver for a symbol index ld64.lld can read;
  # a Mac has its own tools.
  find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
  find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
  find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14
               REQUIRED)
endif()

# The SDK's own libc++ headers, not the host's; libc++ at link time too (or clang asks
# for libstdc++).
foreach(lang CXX OBJCXX)
  set(CMAKE_${lang}_FLAGS_INIT
      "-stdlib=libc++ -nostdinc++ -isystem ${TRELMO_MACOS_SDK}/usr/include/c++/v1")
endforeach()
# (The compile flags reach the link line too, where -nostdinc++ means nothing.)
set(_trelmo_link "-stdlib=libc++ -Wno-unused-command-line-argument")
# Off a Mac, ld64.lld (Debian's lld) links against the SDK's .tbd stubs; a Mac links with
# its own ld.
if(NOT CMAKE_HOST_APPLE)
  find_program(TRELMO_LD64_LLD NAMES ld64.lld ld64.lld-14 REQUIRED)
  # Named by path, clang cannot tell the linker's version; a recent one takes the target's
  # platform and versions as -platform_version.
  string(APPEND _trelmo_link " --ld-path=${TRELMO_LD64_LLD} -mlinker-version=711")
  # Every program signed ad hoc: ld64.lld signs arm64 outputs by default (Apple Silicon runs
  # nothing unsigned) but x86_64 ones only when asked. A change to the bytes after the link
  # (strip, patch) breaks the signature (scripts/macho-check.py verifies it), so the debug
  # map is left out at the link instead (-S): it names this machine's object files and their
  # times, and is of no use without them. The top CMakeLists.txt adds these to every link on
  # each configure (a linker flag of this file would stay in an existing build's cache).
  set(TRELMO_CROSS_LINK_OPTIONS "LINKER:-adhoc_codesign" "LINKER:-S")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_trelmo_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_trelmo_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_trelmo_link}")

# Nothing of the host: libraries, headers and packages come from the SDK alone; the console
# finds Apple's libedit (no pkg-config file there, so the search falls back to the SDK).
set(CMAKE_FIND_ROOT_PATH "${TRELMO_MACOS_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${TRELMO_MACOS_SDK}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TRELMO_MACOS_SDK}")
# clang hands every LIBRARY_PATH entry to the linker.
unset(ENV{LIBRARY_PATH})

# Boost is not in the SDK: Boost.JSON is compiled into the program from its headers.
set(TRELMO_BOOST_JSON_FROM_HEADERS ON CACHE BOOL "Compile Boost.JSON from its headers")
