#include "core/module.h"

#include "core/paths.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

namespace corvane {
namespace fs = std::filesystem;

void* module_entry(const std::string& name, const char* entry, std::string& error) {
  // dlerror's answer is per thread but dlopen's search is not worth racing.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const fs::path exe = executable_dir();
  for (const fs::path& candidate : {exe.parent_path() / "lib" / "corvane" / name, exe / name, exe.parent_path() / name}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    // RTLD_NOW: a missing symbol shows here, not in the middle of a call.
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = dlerror();
      error = why ? why : "cannot open " + candidate.string();
      return nullptr;
    }
    void* address = dlsym(module, entry);
    if (!address) {
      const char* why = dlerror();
      error = why ? why : candidate.string() + " has no " + entry;
      return nullptr;
    }
    return address;
  }
  error = name + " is not installed beside the program";
  return nullptr;
}

}  // namespace corvane
