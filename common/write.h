// Writing every byte of a buffer to an open file or stream, the one loop both systems'
// layers share.
#pragma once

#include <cstddef>

namespace vesk {

// The system's own reference to an open file: a descriptor on POSIX, a HANDLE on Windows.
#if defined(_WIN32)
using NativeFile = void*;
#else
using NativeFile = int;
#endif

// Writes all size bytes, in as few calls as the system allows: a write interrupted by a
// signal is made again, a short one goes on with the rest, and on Windows the bytes go in
// pieces of at most 1 GiB (WriteFile counts in a DWORD). Returns false at the first
// failed call, leaving its error in errno / GetLastError() for the caller's message; on
// Windows a call that succeeds with nothing written counts as failed too (repeating it
// would spin).
bool WriteAll(NativeFile file, const void* data, size_t size);

}  // namespace vesk
