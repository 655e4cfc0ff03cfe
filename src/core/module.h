// The program's optional parts, each a shared module opened only by the
// commands that need it: a library stack that every process would otherwise
// load and bind at start-up (the GUI for the window, libcurl and its dozens
// of dependencies for the feeds) costs the short commands more than their
// own work.
//
// A module is looked for in the package's library directory
// ("<prefix>/lib/corvane" beside "<prefix>/bin"), then beside the executable
// (a development build), then one level up (the development build's test
// programs, which live in its tests/ directory).
//
// Thread-safety: safe to call from any thread.
#pragma once

#include <string>

namespace corvane {

// The address of `entry` in the module file `name`, opened once for the
// process and never closed. nullptr when no such file is installed or it
// cannot be opened or lacks the entry; `error` then says why in one line.
void* module_entry(const std::string& name, const char* entry, std::string& error);

}  // namespace corvane
