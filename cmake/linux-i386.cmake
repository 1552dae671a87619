# 32-bit Linux build of the same sources (i686: 4-byte size_t and pointers, the shipped
# programs' integer sizes and address space), run under qemu-i386-static, since the
# kernel here cannot execute 32-bit code. File offsets and times are counted in 64 bits,
# as on Windows (FILETIME, mingw's 64-bit time_t).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The emulator gives each program a 2 GiB address space, what a 32-bit Windows process
# has (by default the guest would get nearly 4 GiB). An address-space limit (RLIMIT_AS) on
# the emulator would count the emulator's own reservations; tests that want a smaller
# space change this -R value instead (tests/lib/harness.py).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386-static -R 0x80000000)
# The i386 development packages (curl, OpenSSL, zlib), not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
