/*
 * Keeps a locked set of running tokens: claim inserts one or reports it taken, release erases it.
 */
#include "app/job_tokens.h"

namespace corvane {

bool JobTokens::claim(const std::string& token) {
  if (token.empty()) return true;
  std::lock_guard lock(mutex_);
  return running_.insert(token).second;
}

void JobTokens::release(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard lock(mutex_);
  running_.erase(token);
}

}  // namespace corvane
