// The process's own streams, the same on both systems: bytes written as given (binary
// mode, no "\r" added), UTF-8 inside.
#pragma once

#include <cstring>
#include <string_view>

namespace vesk {

// Puts standard output and error in binary mode and the console's output code page to
// UTF-8 (Windows); no-op elsewhere.
void InitStdio();
// Gives the console back the output code page it had before InitStdio (the code page
// belongs to the console, which outlives the program). The entry calls it when
// ProgramMain returns, ExitNow before it ends the process, and a console break (Ctrl+C,
// closing the window) before the system ends it; no-op elsewhere.
void RestoreStdio();
// Writes all bytes in as few writes as the system allows (one for a short line).
// Returns false when the stream is closed or the write fails.
bool WriteStdout(std::string_view bytes);
bool WriteStderr(std::string_view bytes);
// head, text and a line feed to standard output in one write from a buffer on the stack,
// for when the heap may be exhausted or a lock is taken: text is cut so that the line
// fits in size bytes (at most 4096; head must leave room).
inline void WriteStdoutLineDirect(std::string_view head, std::string_view text, size_t size) noexcept {
  char line[4096];
  if (size > sizeof line) size = sizeof line;
  if (head.size() >= size) head = head.substr(0, size - 1);
  const size_t room = size - head.size() - 1;
  if (text.size() > room) text = text.substr(0, room);
  std::memcpy(line, head.data(), head.size());
  std::memcpy(line + head.size(), text.data(), text.size());
  const size_t n = head.size() + text.size();
  line[n] = '\n';
  (void)WriteStdout(std::string_view(line, n + 1));
}

}  // namespace vesk
