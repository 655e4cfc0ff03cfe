// The local HTTP server: the request handler with its route tables,
// make_server, and the `corvane serve [PORT]` command.
//
// The handler (Handler) answers the interface's JSON API and serves its
// static files from the UI directory. Dispatch is by the exact path of the
// request target (the query removed), with separate GET and POST tables;
// every GET path that no route claims is looked up as a static file, every
// other POST path gets 404. Routes are thin: read the query or the JSON body,
// call one operation, answer.
//
// Long validations: a client may name its validation with a `job` token
// and then ask for its progress or cancel it from other requests; a
// cancelled validation answers 409 and records nothing.
//
// Failure: each route maps its operation's errors onto statuses (a missing
// run 404, an invalid validation request 400, a tool failure 422); any other
// failure is answered 500 with {"error": "{kind}: {message}"} and the server
// goes on serving.
//
// Thread-safety: Handler holds only its fixed configuration and is called
// from many request threads at once; the shared state lives in the history
// database, the hosted feed and the logo cache (filled once).
#pragma once

#include "app/http_server.h"
#include "app/progress.h"
#include "core/json.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ServerConfig {
  std::filesystem::path ui_dir;      // the UI directory
  std::filesystem::path specs_dir;   // the saved specs directory
  std::filesystem::path history_db;  // the run history database
};

// The application's own: "ui" and "specs" in the resource directory and the
// settled history database (which creates the data directory when needed,
// throwing HistoryError when it cannot).
ServerConfig default_server_config();

// The name of a failure's kind for "{kind}: {message}" texts ("ValueError",
// "HistoryError", "OSError", ...).
std::string failure_kind(const std::exception& error);

class Handler {
 public:
  explicit Handler(ServerConfig config);

  HttpResponse operator()(const HttpRequest& request) const;

  // Stops every validation in progress: their tools are killed and their
  // requests end without recording anything.
  void stop_all() const;

  // Waits until no validation is in progress; false when `limit` passed
  // first.
  bool wait_idle(std::chrono::milliseconds limit) const;

  // The progress of the running validation with that job token, as the
  // progress route answers it; null when no validation runs with it.
  Json progress_of(std::string_view job) const;

  // Tells the running validation with that job token to stop; false when
  // none runs with it.
  bool cancel(std::string_view job) const;

 private:
  // One validation in progress; `token` is empty for one without a job.
  struct Job {
    std::string token;
    std::stop_source stop;
    ValidationProgress progress;
    // Set once the finished validation has won against any stop and goes
    // on to record its run; from then on a cancel answers false. Guarded
    // by InFlight::mutex.
    bool recording = false;
  };
  struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;                         // notified when `running` empties
    std::set<Job*> running;                               // guarded by mutex
    std::map<std::string, Job*, std::less<>> by_token;    // guarded by mutex
  };
  ServerConfig config_;
  std::shared_ptr<InFlight> in_flight_;

  HttpResponse validate_route(const HttpRequest& request) const;

  // The client of a running validation hung up: nobody waits for its
  // answer, so it stops as a cancel stops it.
  void client_left(Job& job) const;
};

// The logo markup for certificates: "logo.svg" of the UI directory, read on
// the first call and kept for the life of the process (empty when it cannot
// be read).
const std::string& _logo_svg(const std::filesystem::path& ui_dir);

// A server bound and listening on host:port (0 picks a free port) with the
// application's handler. Loads the hosted feed's cache and, when it is
// missing or stale, starts a background refresh without waiting for it.
// Throws std::system_error when the address cannot be bound.
struct Server {
  std::shared_ptr<const Handler> handler;
  std::unique_ptr<HttpServer> http;

  std::pair<std::string, std::uint16_t> address() const { return http->address(); }
  void serve_forever() { http->serve_forever(); }
  // Ends the serving loop and kills the tools of analyses still in flight.
  void shutdown();
  // After shutdown: lets stopped validations unwind (a tool they started
  // while the stop went out is ended by its own run) for at most `limit`,
  // then kills whatever tool is left.
  void finish(std::chrono::milliseconds limit);
};

std::unique_ptr<Server> make_server(const std::string& host = "127.0.0.1", std::uint16_t port = 0,
                                    ServerConfig config = default_server_config());

// `corvane serve [PORT]`; `args` excludes the program and command names.
int serve_command(const std::vector<std::string>& args);

}  // namespace corvane
