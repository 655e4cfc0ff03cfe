// The job tokens of the work running now in one server, validations and
// batches alike. A token names one piece of work at a time, so that a
// cancel, a progress read or a result fetch naming it reaches exactly what
// the client started; a second start with a token that is running is
// refused (the routes answer 409).
//
// Thread-safety: every member function may be called from any thread; one
// mutex guards the set.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace corvane {

class JobTokens {
 public:
  // Takes `token` for work that starts now; false when it is running
  // already. The empty token (work nobody can name) is always granted.
  bool claim(const std::string& token);

  // Gives `token` back when its work has ended.
  void release(const std::string& token);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> running_;  // guarded by mutex_
};

}  // namespace corvane
