/*
 * Finds the running executable's directory once per process, using the working directory if the
 * link cannot be read.
 */
#include "core/paths.h"

namespace corvane {

std::filesystem::path executable_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
  }();
  return dir;
}

}  // namespace corvane
