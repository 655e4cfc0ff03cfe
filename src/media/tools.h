// Finding the FFmpeg tools and handing them a user's media path: every
// media operation (probe, loudness, QC, frame grabs) goes through here
// before it starts a tool on a file.
//
// find_tool prefers a packaged copy of the tools, then the PATH, then the
// usual install directories; nothing is cached, so a tool installed while
// the program runs is found by the next operation. resolve_path repairs
// paths to external volumes whose directory name ends in an invisible
// private-use character: a missing component is replaced by the one entry
// that is that component followed by private-use characters (U+E000 to
// U+F8FF and the two supplementary planes) alone. It completes nothing
// else, so "/media/on" never opens "/media/one.mp4"; it returns the path
// unchanged when it cannot resolve it unambiguously.
//
// Media paths reach the tools only as local files (media_input), never as
// an option or a protocol, and never as a special file (special_file_reason).
//
// Failure: none of these fail; a tool that cannot be found is nullopt, a
// path that cannot be resolved comes back as given.
//
// Thread-safety: no state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The fallback install directories, in search order. The environment
// variable CORVANE_TOOL_DIRS (colon-separated, possibly empty) replaces them,
// so that a test can make the tools unfindable.
std::vector<std::string> tool_dirs();

std::optional<std::string> find_tool(const std::string& name);

std::string resolve_path(const std::string& file_path);

// The argument that names `path` to an FFmpeg tool as a plain local file,
// whatever characters it starts with ("-x", "concat:a|b", "http://...").
std::string media_input(const std::string& path);

// Tool messages quote the input as given; this puts the user's path back in
// place of the media_input form.
std::string unquote_media_input(std::string message, const std::string& path);

// Why `file_path` must not be handed to a tool, or nullopt when it may. A
// FIFO, a socket or a device never ends or never answers, so a tool reading
// one would hang; each gives "{file_path} is a named pipe (FIFO), not a media
// file" (or "a socket", "a character device", "a block device"). A regular
// file, a directory and a path where nothing exists give nullopt: the tools
// report those in their own words. The path is resolved as the tools'
// callers resolve it (resolve_path) and links are followed; the message
// names `file_path` as given. Reads no content, so it never blocks on the
// file itself. Every media operation calls it before starting a tool.
std::optional<std::string> special_file_reason(const std::string& file_path);

}  // namespace corvane
