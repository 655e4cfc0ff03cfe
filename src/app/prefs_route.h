// GET and POST "/api/prefs": the interface's remembered choices (the media
// path, the chosen targets, the switches) kept in one small JSON file, so
// they outlive the page's origin. The desktop window serves on a new port at
// every launch, and the web view keeps local storage per origin.
//
// The file holds one JSON object the page wrote, replaced whole at each
// write (through a temporary file and a rename), so a reader never sees half
// of it. The server does not look inside the object: the page owns its keys.
//
// Failure: reading is best effort (a missing, unreadable or damaged file
// reads as the empty object), but a FIFO or a device in the file's place
// throws StateFileError "preferences file PATH is not a regular file" at
// once, on reading and writing, and is never read or replaced. A write
// whose body is not JSON, not an object, or larger than kPrefsMaxBytes
// throws ValueError (code "bad_prefs", field "prefs"), and the file keeps
// its old content; a write the file system refuses throws std::system_error.
//
// Thread-safety: writes are serialised by one lock in the process and a
// file lock across processes (StateFileLock); the last write wins whole.
// Reads take the file as a rename left it.
#pragma once

#include "app/http_server.h"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kPrefsMaxBytes = 16 * 1024;

// The stored object, {} when there is none.
HttpResponse get_prefs_route(const std::filesystem::path& file);

// Replaces the stored object with the body's; answers {"ok": true}.
HttpResponse put_prefs_route(const std::filesystem::path& file, std::string_view body);

}  // namespace corvane
