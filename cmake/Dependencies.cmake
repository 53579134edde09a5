find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(OPENAL REQUIRED IMPORTED_TARGET openal)
# The test microphone is an ALSA plugin (libasound2-dev).
if(TOLVAN_TESTS OR TOLVAN_BENCH)
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
endif()
# Character widths and composition for the toolkit's cells.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# The capture pipeline's noise suppression, automatic gain and speech
# probability.
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
# The program's profiling listener: CPU profiles from gperftools, served by
# cpp-httplib.
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# libtermbox ships no pkg-config file or CMake package on Debian.
find_path(TERMBOX_INCLUDE_DIR termbox.h REQUIRED)
find_library(TERMBOX_LIBRARY termbox REQUIRED)
add_library(termbox::termbox UNKNOWN IMPORTED)
set_target_properties(termbox::termbox PROPERTIES
  IMPORTED_LOCATION ${TERMBOX_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${TERMBOX_INCLUDE_DIR})
if(TOLVAN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOLVAN_BENCH)
  find_package(benchmark REQUIRED)
endif()
