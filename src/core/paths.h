// Where the program's own files lie.
//
// The resource directory holds the `ui` and `specs` directories. An installed
// (packaged) program keeps them in its package's data directory: on Linux
// "<prefix>/share/corvane" beside "<prefix>/bin", in an application bundle
// "Contents/Resources" beside "Contents/MacOS". Any other run is a
// development run from the build tree, and the resource directory is the
// source tree the program was built from.
//
// The data directory holds the per-user state (history database, feed cache):
// "Corvane" under "~/Library/Application Support" on macOS, elsewhere under
// XDG_DATA_HOME when set and not empty, else under "~/.local/share". Nothing
// here creates it; the callers that store files there do.
//
// Thread-safety: all functions are safe to call from any thread; the answers
// are computed once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// The running executable's directory, absolute.
std::filesystem::path executable_dir();

// The package's data directory when the program runs as an installed
// package, nullopt for a development run.
std::optional<std::filesystem::path> packaged_resource_dir();

std::filesystem::path resource_dir();

std::filesystem::path data_dir();

// A typed path that starts with "~/" (or is "~") names the user's home
// directory, as a shell would read it; any other path, "~user/..." included,
// is returned unchanged. The home is HOME when set and not empty, else the
// account's home directory.
std::string expand_home(const std::string& path);

}  // namespace corvane
