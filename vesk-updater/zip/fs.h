// The file operations the extractor needs, behind one narrow interface: the native
// layer (fs_posix.cpp / fs_windows.cpp), and wrappers in tests that record calls or
// inject faults. Paths are UTF-8; every path but the package's is absolute and clean.
// Errors carry the extractor's texts, "<op> <path>: <system reason>".
//
// Threads: a layer serves several threads at once. The extractor's calling thread may make
// any call while its workers run; the workers, several at once, call Remove,
// IsOwnProgram, MoveAside, Create and Replace (each on a path no other thread is working
// on), and the package's ReaderAt (ReadAt, Size, Reopen). A WritableFile is used by the one
// thread that created it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vesk-updater/zip/archive.h"
#include "vesk-updater/zip/containment.h"

namespace zip {

enum class FileKind { kNone, kFile, kDirectory, kSymlink, kOther };

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual vesk::Status Write(const void* data, size_t n) = 0;  // all of it, else "write <path>: ..."
  // The metadata of the file, set through the open file after the last write (the same
  // effects and texts as FileSystem::SetTimes and SetMode on its path). SetMode may make
  // no call at all where the file was created new with exactly these bits in effect.
  virtual vesk::Status SetTimes(Instant mtime) = 0;  // "chtimes <path>: ..."
  virtual vesk::Status SetMode(uint32_t perm) = 0;   // "chmod <path>: ..."
  virtual vesk::Status Close() = 0;                  // "close <path>: ..."
};

// A walk through the tree one component at a time, each looked up from where the walk
// stands (in the native POSIX layer, relative to an open directory: a walk of n components
// costs n look-ups however deep it goes, where a look-up of each absolute path would cost
// the depth every time). The walk stands on a directory or, after a step onto something
// else, on that file or link; Path() says where, in the absolute form the layer uses.
// Each call has the effects, results and errors of the path call named beside it, made on
// Path() or Path() joined with the name.
class DirWalk {
 public:
  virtual ~DirWalk() = default;
  const std::string& Path() const { return path_; }
  // Lstat of Path()/name (name: one component, neither "." nor ".."). Unless it gives
  // kNone, the walk then stands there (on a link too: it is not followed).
  virtual vesk::Result<FileKind> Step(std::string_view name) = 0;
  // RealPath of Path(), which is a link: the walk then stands where it leads.
  virtual vesk::Status Resolve() = 0;
  // To Path()'s parent by its letters (at a root, the walk stays).
  virtual void Up() = 0;

 protected:
  std::string path_;
};

// A clean absolute path's parent by its letters, in place; a root stays as it is.
void UpByLetters(std::string* path, vesk::path::Style style);

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual vesk::path::Style Style() const = 0;
  // Two paths name one file when their keys are equal. POSIX compares names letter for
  // letter: the key is the path. Windows compares them case-blind, each UTF-16 code unit
  // upper-cased by the volume's table: the key is the path so upper-cased, separators and
  // the number of components unchanged, the key of a path's prefix the same prefix of its
  // key. The native Windows layer asks the system; this default (for layers that show
  // Windows paths in tests) folds ASCII and Latin-1 (containment::FoldCase).
  virtual std::string NameKey(const std::string& path) const {
    return Style() == vesk::path::Style::kWindows ? containment::FoldCase(path) : path;
  }
  // The package, opened read-only for positional reads ("open <path>: ...").
  virtual vesk::Result<std::unique_ptr<ReaderAt>> OpenPackage(const std::string& path) = 0;
  // The absolute form of a path (relative ones against the working directory).
  virtual vesk::Result<std::string> FullPath(const std::string& path) = 0;
  // What is at a path without following a final link; kNone when it or a directory on
  // the way does not exist.
  virtual vesk::Result<FileKind> Lstat(const std::string& path) = 0;
  // The same, following links.
  virtual vesk::Result<FileKind> Stat(const std::string& path) = 0;
  // The physical location of an existing path, every link resolved; an error of kind
  // kNotFound when something on the way does not exist.
  virtual vesk::Result<std::string> RealPath(const std::string& path) = 0;
  // A walk standing at dir: at RealPath(dir) when resolve (with its errors), else at dir
  // itself, which must be a physical location already. This default walks by path: each
  // call is the named call on the whole path.
  virtual vesk::Result<std::unique_ptr<DirWalk>> Walk(const std::string& dir, bool resolve);
  // The target text of the link at path ("readlink <path>: ...").
  virtual vesk::Result<std::string> ReadLink(const std::string& path) = 0;
  // Creates one directory ("mkdir <path>: ..."); an error of kind kExists when the name is
  // taken.
  virtual vesk::Status MakeDir(const std::string& path) = 0;
  // The error for a path component that exists but is no directory.
  virtual vesk::Error NotADirectory(const std::string& op, const std::string& path) const = 0;
  // Removes a file (also a read-only one), a link or an empty directory; nothing there is
  // fine ("remove <path>: ...").
  virtual vesk::Status Remove(const std::string& path) = 0;
  // Whether path names this process's own program file (the same file, however written).
  virtual vesk::Result<bool> IsOwnProgram(const std::string& path) = 0;
  // Renames the file at path to a name in its directory that nothing has yet (see
  // LeftoverPrefix); a running program's file can be renamed where it cannot be removed
  // ("rename <path>: ...").
  virtual vesk::Status MoveAside(const std::string& path) = 0;
  // Creates or truncates a file for writing ("open <path>: ..."). A file it creates gets
  // the permission bits perm (on Windows: read-only when they lack the owner-write bit);
  // one that was there keeps its own (Windows: is removed, and a new file made).
  virtual vesk::Result<std::unique_ptr<WritableFile>> Create(const std::string& path, uint32_t perm) = 0;
  // Remove, then Create: a new file where whatever was at path is gone. A layer may first
  // create the file exclusively and go the long way only when that fails, so that the usual
  // case (nothing there) costs one call; the effects and errors are those of the two calls.
  virtual vesk::Result<std::unique_ptr<WritableFile>> Replace(const std::string& path, uint32_t perm) {
    if (auto st = Remove(path); !st) return vesk::Fail(st.error());
    return Create(path, perm);
  }
  // Access time now, modification time as given ("chtimes <path>: ...").
  virtual vesk::Status SetTimes(const std::string& path, Instant mtime) = 0;
  // Applies the permission bits: POSIX mode bits, or the read-only attribute on Windows
  // ("chmod <path>: ...").
  virtual vesk::Status SetMode(const std::string& path, uint32_t perm) = 0;
  // Creates a symbolic link ("symlink <text> <path>: ...").
  virtual vesk::Status Symlink(const std::string& text, const std::string& path) = 0;
};

// Names MoveAside gives a file: this prefix, then "<process id>-<n>".
inline std::string LeftoverPrefix(const std::string& name) { return "." + name + ".old-"; }

// Whether two file names are one name to the system: byte for byte on POSIX systems,
// case-blind on Windows.
using SameName = bool (*)(std::string_view a, std::string_view b);
inline bool ExactName(std::string_view a, std::string_view b) { return a == b; }
// Whether name is one that MoveAside gives a file called program: LeftoverPrefix(program),
// then "<process id>-<n>", two decimal numbers written as the program writes them (digits
// only, no sign, no leading zero). The program's name is compared with same.
bool IsLeftoverName(std::string_view name, std::string_view program, SameName same);

// Removes from dir what MoveAside made of a file called program (IsLeftoverName, names
// compared as the system compares them), where no longer in use. Only regular files go:
// a link (or junction) of such a name is not this program's doing and stays, never
// followed, as do directories and anything that cannot be removed. Nothing is reported.
void RemoveLeftoversIn(const std::string& dir, const std::string& program);

// The FILETIME (100 ns ticks since 1601-01-01 UTC) SetFileTime is given for t. A time at
// or before 1601 gives 1, the earliest time there is: 0 would tell SetFileTime to leave the
// time unchanged. A time past the range gives the last valid FILETIME, 0x7FFFFFFFFFFFFFFF
// (above it the values are no times; all ones would stop later updates).
uint64_t FileTimeTicks(Instant t);

// The layer of the system this program was built for.
std::shared_ptr<FileSystem> NativeFileSystem();
// Logical processors in the process's affinity mask (the system's count when that cannot
// be read), at least 1.
int LogicalProcessors();

}  // namespace zip
