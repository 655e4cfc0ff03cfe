// Replacing a small file so that readers only ever see the old or the new
// content whole.
//
// The new content goes to a temporary file beside the target (same
// directory, hence same file system), is flushed to disk, and is then
// renamed over the target; the directory is flushed too, so the rename
// survives a crash. A crash or a full disk leaves the old file untouched and
// at worst a stray temporary file.
//
// Failure: std::system_error naming the step that failed; the temporary
// file is removed. Callers that write one file from several threads must
// serialise their calls: concurrent calls cannot tear the file, but the last
// rename wins.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane {

void replace_file_atomically(const std::filesystem::path& target, std::string_view content);

}  // namespace corvane
