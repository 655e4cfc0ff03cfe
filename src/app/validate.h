// The command-line validator, `corvane validate`.
//
// The command reads every named spec first (a spec file, else a library id;
// --compose adds composed targets), so that a mistyped name fails before any
// tool runs. It then probes the media file once, measures its loudness unless
// asked not to, runs signal QC with --qc (its "Signal QC" report comes first
// and counts), runs every spec over that one record and prints a plain-text
// report with the fix under each FAIL and WARN (or JSON with --json). Its exit status is the worst
// verdict: 0 all PASS, 1 a WARN, 2 a FAIL; failures use 2 for a usage error
// (a malformed --layout among them)
// and 1 for everything else ("ERROR: ..." or "ERROR reading spec ..." on
// standard error, nothing on standard output).
//
// The pipeline itself is the validation layer's validate(), which every
// front end shares; this command reads its arguments and names, and prints.
//
// Thread-safety: validate_command writes to the standard streams; run it
// from one thread.
#pragma once

#include <string>
#include <vector>

namespace corvane {

enum class Colour { Off, On };

// `corvane validate [--no-loudness] [--json] [--no-color] [--qc] [--verbose]
// [--compose SPEC] [--layout LAYOUT] MEDIA SPEC...`;
// `args` excludes the program and command names. Returns the exit status.
// A flag it does not know is a usage error (exit 2: "ERROR: unknown option
// --qcc: did you mean --qc?" when one is a single edit away, then the usage
// text); a flag given twice counts once; "--" ends the flags.
int validate_command(const std::vector<std::string>& args);

}  // namespace corvane
