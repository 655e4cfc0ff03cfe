// The local HTTP server: the request handler with its route table,
// make_server and run_server, the one shut-down sequence that `corvane
// serve` and the desktop window share.
//
// The handler (Handler) answers the interface's JSON API and serves its
// static files from the UI directory. Dispatch is by method and the exact
// path of the request target (the query removed) through one table of
// routes (api_routes lists it); a GET path that no route claims is looked up
// as a static file, any other unclaimed request gets 404. Routes are thin:
// read the query or the JSON body, call one operation, answer.
//
// Long validations: a client may name its validation with a `job` token
// and then ask for its progress or cancel it from other requests; a
// cancelled validation answers 409 and records nothing. A validation whose
// client hangs up stops the same way, at once without a token, after the
// reattach grace with one unless its progress is read meanwhile; the
// answer of a validation with a token can be fetched again for a while.
//
// Failure: every failure is answered through the one error vocabulary of
// core/errors.h: {"error": text, "code": CODE} and "field" when one input
// is at fault, with the status of its kind (a missing file 404, an invalid
// request 400, a tool's failure 422, a cancel 409); a failure of the program
// itself is answered 500 with "{kind}: {message}" as its text, and the
// server goes on serving.
//
// Thread-safety: Handler holds only its fixed configuration and the registry
// of long work (validations and the batch), and is called from many request threads at once;
// the shared state lives in the history database, the hosted feed and the
// logo cache (filled once).
#pragma once

#include "app/http_server.h"
#include "app/jobs.h"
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
  // The named target sets' file; empty: "target-sets.json" beside the
  // history database.
  std::filesystem::path target_sets = {};
  std::filesystem::path prefs_file = {};  // the interface's remembered choices (prefs_route.h)
  // How long a validation with a job token outlives its client, waiting
  // for a page to reattach (see jobs.h).
  std::chrono::milliseconds reattach_grace{15'000};
};

// The application's own: "ui" and "specs" in the resource directory, the
// settled history database (which creates the data directory when needed,
// throwing HistoryError when it cannot), and the target sets and "prefs.json"
// in the data directory; CORVANE_REATTACH_SECONDS replaces the reattach grace.
ServerConfig default_server_config();

class Handler {
 public:
  explicit Handler(ServerConfig config);

  HttpResponse operator()(const HttpRequest& request) const;

  // The long work in progress, the validations and the batch the server
  // runs for the interface, for the routes, a shut-down and tests.
  Jobs& jobs() const { return *jobs_; }

 private:
  ServerConfig config_;
  std::shared_ptr<Jobs> jobs_;
};

// Frame grabs (GET /api/thumb) running at once: a grab of a large picture
// costs its tool up to a gigabyte, and the server serves 128 connections.
// A grab beyond these waits its turn for at most kFrameGrabWait, then is
// answered 503.
inline constexpr std::ptrdiff_t kFrameGrabsAtOnce = 4;
inline constexpr std::chrono::seconds kFrameGrabWait{30};

// The {method, path} of every route of the API, in the table's order.
std::vector<std::pair<std::string, std::string>> api_routes();

// The logo markup for certificates: "logo.svg" of the UI directory, read on
// the first call and kept for the life of the process (empty when it cannot
// be read).
const std::string& ui_logo_svg(const std::filesystem::path& ui_dir);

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

// Serves on the calling thread until `stop` is requested, then shuts the
// server down in order: the serving loop ends, every validation is stopped
// and its tools killed, the validations and the connections still open get
// `limit` to unwind, and whatever tool is left is killed. Every thread it
// starts is joined before it returns.
void run_server(Server& server, std::stop_token stop,
                std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

}  // namespace corvane
