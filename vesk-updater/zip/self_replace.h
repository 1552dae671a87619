// What is in the way of an extracted file, and the one exception for this program's own
// file: Windows cannot remove a running program's file but can rename it. When the file
// that could not be removed is this program's own (FileSystem::IsOwnProgram), it is moved
// aside (FileSystem::MoveAside: a fresh name in its directory, LeftoverPrefix of its name
// then "<process id>-<n>") and the new file is written in its place.
//
// The leftover rule: what was moved aside stays until a later update run of the program,
// which removes the files of exactly that form beside its own file (links never), where no
// longer in use (RemoveLeftovers in zip.h, RemoveLeftoversIn in fs.h, defined by each
// system's file layer); what cannot be removed then stays, without a word.
//
// Threads: called by the workers, several at once, each on a path no other thread is
// working on; the FileSystem calls made are ones the layer serves on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "vesk-updater/zip/fs.h"

namespace zip {

// Removes what is in the way of a file (a file, a link or an empty directory; nothing
// there is fine). Any removal failure but the own program's stands.
vesk::Status RemoveInWay(FileSystem& fs, const std::string& path);

// Replace (remove, then create) with the same exception for the running program's own
// file: when it is what could not be removed, it is moved aside and the file created.
vesk::Result<std::unique_ptr<WritableFile>> ReplaceInWay(FileSystem& fs, const std::string& path, uint32_t perm);

// After a failed removal of path: moves it aside when it is this program's own file,
// else the failure stands.
vesk::Status MoveAsideIfOwn(FileSystem& fs, const std::string& path, vesk::Error failed);

}  // namespace zip
