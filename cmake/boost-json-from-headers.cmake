# Boost.JSON compiled into the program from its headers (one translation unit including
# boost/json/src.hpp), for builds where no Boost library is built for the target (the
# macOS cross build) or where it must be compiled with the same instrumentation as ours
# (the sanitized builds). Gives the same Boost::json target as find_package.
#
# The headers are reached through a folder of the build tree that holds only `boost/`:
# naming the host's include folder itself would put the host's C library in front of the
# target's.
find_path(TRELMO_BOOST_INCLUDE_DIR boost/json/src.hpp NO_CMAKE_FIND_ROOT_PATH
          DOC "Folder holding boost/ (Boost 1.81 or later)")
if(NOT TRELMO_BOOST_INCLUDE_DIR)
  message(FATAL_ERROR "Boost.JSON headers not found; set TRELMO_BOOST_INCLUDE_DIR")
endif()
set(_trelmo_boost_only ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${_trelmo_boost_only})
file(CREATE_LINK ${TRELMO_BOOST_INCLUDE_DIR}/boost ${_trelmo_boost_only}/boost SYMBOLIC)

add_library(trelmo_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp)
target_include_directories(trelmo_boost_json SYSTEM PUBLIC ${_trelmo_boost_only})
target_compile_definitions(trelmo_boost_json PUBLIC BOOST_ALL_NO_LIB)
add_library(Boost::json ALIAS trelmo_boost_json)
