// The coreconf document: where it is, reading and checking it, writing it back.
//
// The functions take the run-wide coreconf path by reference: an empty path is filled with
// the default location on the first read, and the write goes to the path the read used.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "vesk-adm-cli/coreconf/file.h"
#include "vesk-adm-cli/coreconf/json.h"
#include "vesk-adm-cli/coreconf/path.h"

namespace coreconf {

// The default location from a WINDIR value: WINDIR, SysNative, config, systemprofile,
// vesk-core and coreconf joined and cleaned in the given style (the host build uses "/").
// nullopt when WINDIR is not defined; an empty WINDIR gives a relative path.
std::optional<std::string> DefaultLocation(PathStyle style, const std::optional<std::string>& windir);

// The default location from this process's WINDIR. When WINDIR is not defined it writes
// "Unable to found WINDIR env" on standard output and ends the process with status -1.
std::string getWindowsCoreconf();
// The default location for this platform.
std::string coreconfLocation();

// The whole file; fills an empty coreconfFile with the default location first. Errors are
// the system's ("open <path>: <reason>", ...) or "empty coreconf file".
// stamp, when given, receives the identity of the file read.
vesk::Result<std::string> GetCoreconfContent(std::string& coreconfFile, FileStamp* stamp = nullptr);

// The document read from content: present only for valid JSON whose top value is an object.
std::optional<json::Document> ParseCoreconf(std::string content);
// Reads and parses the file; an unusable content gives an absent document, not an error.
vesk::Result<std::optional<json::Document>> GetCoreconf(std::string& coreconfFile, FileStamp* stamp = nullptr);

// GetCoreconf plus the check that "users" is there, not null, and an object. Errors begin
// with "coreconf error: ".
vesk::Result<json::Document> GetUsers(std::string& coreconfFile, FileStamp* stamp = nullptr);

// Writes doc back to coreconfFile, its "users" member as the caller changed it in place
// and every other top-level member as read. The file is replaced atomically (see
// FileReplacement), and only while it is still the file doc was read from (stamp, and the
// bytes doc keeps); otherwise nothing changes and the error is of kind
// vesk::Error::Kind::kChanged. Errors are the system's text, without a prefix.
vesk::Status SaveCoreconf(const std::string& coreconfFile, const json::Document& doc, const FileStamp& stamp);

// How often unreg reads, changes and writes the document before it gives up on a file that
// keeps changing under it.
inline constexpr int kRewriteAttempts = 8;

}  // namespace coreconf
