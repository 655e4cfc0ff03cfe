// corvane: dispatches the subcommands.
#include "app/desktop.h"
#include "app/serve_command.h"
#include "app/validate.h"
#include "app/version.h"
#include "batch/batch.h"
#include "core/allocator.h"
#include "core/process.h"
#include "media/commands.h"
#include "sources/specs_command.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

// run gets the arguments after the subcommand's own name, and what it returns becomes the exit
// status of the process.
struct Command {
  const char* name;
  const char* usage;
  const char* description;
  int (*run)(const std::vector<std::string>& args);
};

// Both main and print_help walk this table, so an entry added here is dispatched and listed in the
// help at once. Its order is the order of the help, and a repeated name would leave the later
// entry unreachable, because main runs the first match.
constexpr Command kCommands[] = {
    {"probe", "corvane probe MEDIA", "print the technical properties of a media file as JSON", corvane::probe_command},
    {"loudness", "corvane loudness MEDIA", "measure integrated loudness, true peak and loudness range",
     corvane::loudness_command},
    {"qc", "corvane qc MEDIA", "decode the file and report black, frozen and silent passages and clipping",
     corvane::qc_command},
    {"serve", "corvane serve [PORT]", "serve the interface on http://127.0.0.1:PORT (default 8756) for a browser",
     corvane::serve_command},
    {"specs", "corvane specs [ID]", "list the built-in spec catalogue, or print one spec as JSON", corvane::specs_command},
    {"validate", "corvane validate [--no-loudness] [--json] [--no-color] [--qc] [--verbose] MEDIA SPEC...",
     "check a media file against delivery specs (files, library ids, --compose targets); exit 0 PASS, 1 WARN, 2 FAIL",
     corvane::validate_command},
    {"batch", "corvane batch [OPTIONS] PATH... | corvane batch merge OUT...",
     "validate every media file of files and folders, several at once; shards for cluster schedulers",
     corvane::batch_command},
};

// The caller picks the stream: help that was asked for goes to standard output with status 0,
// while help after an unknown command goes to standard error with status 2.
void print_help(std::ostream& out) {
  out << "Corvane " << corvane::kAppVersion << ": quality control for finished video and audio masters.\n\n"
      << "usage:\n"
      << "  corvane\n      open the desktop application: a window over its own server on a free port\n";
  for (const auto& c : kCommands) out << "  " << c.usage << "\n      " << c.description << "\n";
  out << "  corvane --help | --version\n";
}

}  // namespace

int main(int argc, char** argv) {
  corvane::limit_allocator_arenas();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    // Set up before the command starts, here and in the loop below; the help and version paths
    // return without it.
    corvane::forward_interrupts_to_children();
    return corvane::desktop_command(args);
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_help(std::cout);
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << "corvane " << corvane::kAppVersion << "\n";
    return 0;
  }
  // The match is exact and case-sensitive, so "Probe" falls through to the unknown-command
  // message.
  for (const auto& c : kCommands) {
    if (args[0] == c.name) {
      corvane::forward_interrupts_to_children();
      // For "corvane probe a.mov" the command receives just {"a.mov"}.
      return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  std::cerr << "corvane: unknown command '" << args[0] << "'\n";
  print_help(std::cerr);
  return 2;
}
