// `corvane specs [ID]`: the catalogue diagnostic.
//
// Without an argument it prints how many specs the built-in catalogue holds
// and the ids of each category; with one it prints that spec as indented
// JSON, or "null" for an id the catalogue lacks. Further arguments are
// ignored and the exit status is always 0. It reads the catalogue only: no
// data directory, no network, no hosted feed.
#pragma once

#include <string>
#include <vector>

namespace corvane {

int specs_command(const std::vector<std::string>& args);

}  // namespace corvane
