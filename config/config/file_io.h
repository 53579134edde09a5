#pragma once
// The configuration file on disk. Every system call's failure is turned
// into an error value here and nowhere else.
//
// Internal to the config library.

#include <optional>
#include <string>
#include <string_view>

#include "quorle/error.h"

namespace config::detail {

// "config: <op> "<path>": <system's text for err>".
quorle::Error SysError(std::string_view op, const std::string& path, int err);

// The file's whole text, or nullopt when there is nothing to read: no such
// file (a dangling link included), a path through something that is not a
// directory, or a directory. A file that exists but cannot be read, or whose
// status cannot be examined, is an error: it must not be mistaken for a
// missing one and overwritten.
quorle::Result<std::optional<std::string>> ReadConfigFile(const std::string& path);

// Replaces the file at path with data so that a crash at any point leaves
// either the old file or the new one: write "<path>.tmp" with mode 0600,
// flush it, rename it over path, flush the directory. On failure the old
// file is left as it was and the temporary file is removed.
quorle::Status WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace config::detail
