#include "core/module.h"

#include "core/process.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane {
namespace {

TEST(ModuleEntry, FindsTheBuildsModuleAndSaysWhyWhenItCannot) {
  std::string error;
  EXPECT_NE(module_entry("corvane-https.so", "corvane_https_client", error), nullptr) << error;

  error.clear();
  EXPECT_EQ(module_entry("corvane-nothing.so", "corvane_https_client", error), nullptr);
  EXPECT_EQ(error, "corvane-nothing.so is not installed beside the program");

  error.clear();
  EXPECT_EQ(module_entry("corvane-https.so", "no_such_entry", error), nullptr);
  EXPECT_NE(error.find("no_such_entry"), std::string::npos) << error;
}

// The short commands must not pay for the HTTPS stack at start-up: libcurl
// and its dependencies are loaded by the first fetch only.
TEST(ModuleEntry, TheProgramStartsWithoutLoadingLibcurl) {
  const ProcessResult r = run_process({"/usr/bin/env", "LD_DEBUG=libs", CORVANE_BINARY, "--version"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("libstdc++"), std::string::npos) << "LD_DEBUG gave no trace:\n" << r.err;
  EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace corvane
