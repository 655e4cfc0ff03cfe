// The media diagnostic commands: `corvane probe MEDIA`, `corvane loudness
// MEDIA` and `corvane qc MEDIA`. Each prints its record as indented JSON and
// returns the exit status: 0 done, 1 failed ("ERROR: ..." on standard
// error), 2 wrong arguments (a usage line on standard error).
#pragma once

#include <string>
#include <vector>

namespace corvane {

int probe_command(const std::vector<std::string>& args);
int loudness_command(const std::vector<std::string>& args);
int qc_command(const std::vector<std::string>& args);

}  // namespace corvane
