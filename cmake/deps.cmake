# Third-party libraries. Host build: Debian's -dev packages. Windows builds: zlib from
# libz-mingw-w64-dev (static), the rest is the system's own (WinHTTP, BCrypt).
set(ZLIB_USE_STATIC_LIBS ${WIN32})
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# libdeflate decodes whole entries. Host and 32-bit Linux builds: Debian's libdeflate-dev
# (the i386 one for linux32). Windows builds: scripts/windows-libs builds it static from Debian's
# source package into build/deps/libdeflate-<arch>; it is linked in like zlib.
if(WIN32)
  set(VESK_LIBDEFLATE_DIR ${PROJECT_SOURCE_DIR}/build/deps/libdeflate-${CMAKE_SYSTEM_PROCESSOR}
      CACHE PATH "libdeflate built for this target by scripts/windows-libs (include/, lib/libdeflate.a)")
  set(VESK_LIBDEFLATE_LIBRARY ${VESK_LIBDEFLATE_DIR}/lib/libdeflate.a)
  set(VESK_LIBDEFLATE_INCLUDE ${VESK_LIBDEFLATE_DIR}/include)
  if(NOT EXISTS ${VESK_LIBDEFLATE_LIBRARY} OR NOT EXISTS ${VESK_LIBDEFLATE_INCLUDE}/libdeflate.h)
    message(FATAL_ERROR "libdeflate for ${CMAKE_SYSTEM_PROCESSOR} not found in ${VESK_LIBDEFLATE_DIR}: "
                        "run scripts/windows-libs (it builds it there; scripts/build runs it), or set VESK_LIBDEFLATE_DIR")
  endif()
else()
  find_path(VESK_LIBDEFLATE_INCLUDE libdeflate.h)
  find_library(VESK_LIBDEFLATE_LIBRARY deflate)
  if(NOT VESK_LIBDEFLATE_INCLUDE OR NOT VESK_LIBDEFLATE_LIBRARY)
    message(FATAL_ERROR "libdeflate not found: install libdeflate-dev (libdeflate-dev:i386 for the 32-bit "
                        "build), e.g. by running scripts/setup")
  endif()
endif()
add_library(LibDeflate::LibDeflate UNKNOWN IMPORTED)
set_target_properties(LibDeflate::LibDeflate PROPERTIES IMPORTED_LOCATION ${VESK_LIBDEFLATE_LIBRARY}
                                                        INTERFACE_INCLUDE_DIRECTORIES ${VESK_LIBDEFLATE_INCLUDE})
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Public conformance data, read in place beside the project.
get_filename_component(VESK_CORPUS_DIR ${PROJECT_SOURCE_DIR}/../shared/corpus ABSOLUTE)

if(NOT WIN32)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

if(VESK_TESTS)
  if(CMAKE_CROSSCOMPILING OR NOT EXISTS /usr/lib/x86_64-linux-gnu/libgtest.a)
    # Debian ships GoogleTest sources for builds that cannot use the host's binaries.
    set(gtest_disable_pthreads ${WIN32} CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
