// `corvane serve [PORT]`: the local server for a browser, in the foreground
// until an interrupt.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// `args` excludes the program and command names. Exit 0 after SIGINT,
// SIGTERM or SIGHUP; 2 for a bad port; 1 when the server cannot start.
int serve_command(const std::vector<std::string>& args);

}  // namespace corvane
