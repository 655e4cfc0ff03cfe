/*
 * Prints one media file's record as JSON. The commands differ only in the producer they pass to
 * run_diagnostic(), which checks for a single argument and turns exceptions into status 1.
 */
#include "media/commands.h"

#include "core/json.h"
#include "media/loudness.h"
#include "media/probe.h"

#include <functional>
#include <iostream>

namespace corvane {
namespace {

int run_diagnostic(const char* name, const std::vector<std::string>& args,
                   const std::function<Json(const std::string&)>& produce) {
  if (args.size() != 1) {
    std::cerr << "usage: corvane " << name << " MEDIA\n";
    return 2;
  }
  try {
    // The record is complete before anything is written, so a producer that throws leaves standard
    // output empty.
    std::cout << dump_json(produce(args[0]), JsonStyle::Indented) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int probe_command(const std::vector<std::string>& args) { return run_diagnostic("probe", args, probe_file); }

int loudness_command(const std::vector<std::string>& args) {
  return run_diagnostic("loudness", args, [](const std::string& path) { return measure_loudness(path); });
}


}  // namespace corvane
