#include "app/server.h"

#include "app/answers.h"
#include "app/prefs_route.h"
#include "app/batch_routes.h"
#include "app/request.h"
#include "app/target_sets.h"
#include "app/version.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "history/certificate.h"
#include "history/history.h"
#include "media/frames.h"
#include "media/qc.h"
#include "sources/presets.h"
#include "sources/spec_feed.h"
#include "validation/request.h"
#include "validation/validation.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvane {
namespace fs = std::filesystem;
namespace {

// The interface's pages may load only what this server serves.
constexpr const char* kPagePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'";

HttpResponse html_response(std::string html) {
  HttpResponse r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(html);
  return r;
}

// The certificate is a page of its own: inline styles and, in the saved
// form only, the web font its stylesheet imports. The form shown in the
// program may load nothing from anywhere.
std::string certificate_policy(CertificateFonts fonts) {
  if (fonts == CertificateFonts::Local)
    return "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'self'";
  return "default-src 'none'; style-src 'unsafe-inline' " + web_font_base_url() +
         "; font-src https: data:; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
}

struct Call {
  const HttpRequest& request;
  const Handler& handler;
  const ServerConfig& config;
  Query query;
  Json body;  // the JSON body of a POST, the empty object otherwise
};

using Route = HttpResponse (*)(const Call&);

HttpResponse send_file(const Call& call) {
  const auto file = static_file_path(call.config.ui_dir, call.request.path);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return error_page(404);
  const auto bytes = read_whole_file(*file);
  if (!bytes) throw std::runtime_error("cannot read " + file->filename().string());
  HttpResponse r;
  r.content_type = content_type_for(file->filename().string());
  r.body = *bytes;
  r.headers.emplace_back("Content-Security-Policy", kPagePolicy);
  return r;
}

HttpResponse version_route(const Call&) { return json_response(Json{{"version", kAppVersion}}); }

HttpResponse library_route(const Call& call) {
  const auto category = query_text(call.query, "category");
  spec_feed::refresh_if_stale();
  Json answer = Json::object();
  answer["categories"] = spec_feed::categories();
  answer["specs"] = spec_feed::list_all(category.value_or(""));
  answer["feed"] = spec_feed::feed_info();
  return json_response(answer);
}

HttpResponse library_spec_route(const Call& call) {
  const std::string id = query_text(call.query, "id").value_or("");
  Json spec = spec_feed::get(id);
  if (spec.is_null()) return error_json(404, unknown_library_spec_message(id), code::kUnknownLibrarySpec);
  return json_response(spec_with_requirements(std::move(spec)));
}

HttpResponse specs_refresh_route(const Call&) { return json_response(spec_feed::refresh()); }

HttpResponse specs_route(const Call& call) { return json_response(list_specs(call.config.specs_dir)); }

// The folder the saved specs are read from, so the interface can name it.
HttpResponse specs_folder_route(const Call& call) {
  std::error_code ec;
  const fs::path folder = fs::absolute(call.config.specs_dir, ec).lexically_normal();
  return json_response(Json{{"path", decode_utf8_lossy((ec ? call.config.specs_dir : folder).string())}});
}

fs::path target_sets_file(const ServerConfig& config) {
  return config.target_sets.empty() ? config.history_db.parent_path() / "target-sets.json" : config.target_sets;
}

HttpResponse target_sets_route(const Call& call) {
  return json_response(list_target_sets(target_sets_file(call.config)));
}

HttpResponse save_target_set_route(const Call& call) {
  return json_response(save_target_set(call.body, target_sets_file(call.config)));
}

HttpResponse rename_target_set_route(const Call& call) {
  return json_response(rename_target_set(call.body, target_sets_file(call.config)));
}

HttpResponse delete_target_set_route(const Call& call) {
  return json_response(Json{{"ok", delete_target_set(call.body, target_sets_file(call.config))}});
}

HttpResponse presets_route(const Call&) {
  return json_response(
      Json{{"resolutions", resolutions_public()}, {"platforms", platforms_public()}, {"hdr", hdr_modes_public()}});
}

// A composed target as a validation would build it, so the interface can
// refuse a bad value when the target is added, in the validation's words.
HttpResponse compose_route(const Call& call) {
  try {
    return json_response(compose_spec(call.body));
  } catch (const ValueError& e) {
    return error_json(400, e.what(), code::kBadTarget, "compose");
  }
}

HttpResponse update_check_route(const Call&) { return json_response(check_for_update()); }

// The search text of a history listing; a NUL in it is refused as in a key.
std::string search_text(const Call& call) {
  std::string search = query_text(call.query, "q").value_or("");
  if (auto error = nul_character_error(search, "search")) throw ValueError(*error, code::kBadSearch, "q");
  return search;
}

HttpResponse projects_route(const Call& call) {
  return json_response(list_projects(call.config.history_db, search_text(call)));
}

// Runs of every project, for picking any two to compare.
HttpResponse search_runs_route(const Call& call) {
  constexpr std::int64_t kMatches = 100;
  return json_response(find_runs(search_text(call), kMatches, call.config.history_db));
}

HttpResponse runs_route(const Call& call) {
  const std::string project = query_text(call.query, "project").value_or("");
  if (auto error = nul_character_error(project, "project key"))
    return error_json(400, *error, code::kBadName, "project");
  return json_response(list_runs(project, call.config.history_db));
}

HttpResponse run_route(const Call& call) {
  Json run = get_run(int_param(call.query, "id"), call.config.history_db);
  if (run.is_null()) return error_json(404, "No such run.", code::kRunNotFound);
  return json_response(run);
}

HttpResponse diff_route(const Call& call) {
  // One unreadable id voids both: no run has the id 0, so the answer is 404.
  const auto a = parse_int_text(query_text(call.query, "a").value_or("0"));
  const auto b = parse_int_text(query_text(call.query, "b").value_or("0"));
  Json diff = a && b ? diff_runs(*a, *b, call.config.history_db) : Json();
  if (diff.is_null()) return error_json(404, "No such run.", code::kRunNotFound);
  return json_response(diff);
}

HttpResponse certificate_route(const Call& call) {
  const Json run = get_run(int_param(call.query, "run"), call.config.history_db);
  if (run.is_null()) return error_page(404);
  // "form=saved" asks for the document a user sends on; anything else is the
  // view of the program's own window or tab.
  const CertificateFonts fonts =
      query_text(call.query, "form") == "saved" ? CertificateFonts::Web : CertificateFonts::Local;
  HttpResponse r = html_response(render_certificate(run, kAppVersion, ui_logo_svg(call.config.ui_dir), fonts));
  r.headers.emplace_back("Content-Security-Policy", certificate_policy(fonts));
  return r;
}

// Taken for each frame grab. Never destroyed: a connection thread may still
// wait on it while the program ends.
std::counting_semaphore<kFrameGrabsAtOnce>& frame_grab_slots() {
  static auto* slots = new std::counting_semaphore<kFrameGrabsAtOnce>(kFrameGrabsAtOnce);
  return *slots;
}

HttpResponse thumb_route(const Call& call) {
  const Json run = get_run(int_param(call.query, "run"), call.config.history_db);
  const double t = float_param(call.query, "t");
  // The exact bytes when the run has them: the displayed file_path names
  // no file when the path is not UTF-8.
  const Json& raw = member_or_null(run, "file_path_raw");
  const Json& shown = member_or_null(run, "file_path");
  std::optional<std::string> file = raw.is_string() ? unescape_bytes(raw.get_ref<const std::string&>()) : std::nullopt;
  if (!file && shown.is_string()) file = shown.get<std::string>();
  std::string jpeg;
  // "size=full" for the enlarged frame: a thumbnail blown up shows nothing
  // more than the thumbnail.
  const int width = query_text(call.query, "size") == "full" ? 0 : 360;
  if (file && !file->empty()) {
    if (!frame_grab_slots().try_acquire_for(kFrameGrabWait)) return error_page(503);
    struct Release {
      ~Release() { frame_grab_slots().release(); }
    } release;
    jpeg = extract_frame(*file, Json(t), width);
  }
  if (jpeg.empty()) return error_page(404);
  HttpResponse r;
  r.content_type = "image/jpeg";
  r.body = std::move(jpeg);
  return r;
}

// A key or id of the wrong kind names no project or run: the answer is the
// one for a key that names nothing, and the store is not touched.
HttpResponse rename_route(const Call& call) {
  const Json& key = member_or_null(call.body, "key");
  const Json& name = member_or_null(call.body, "name");
  const std::string new_name = name.is_string() ? name.get<std::string>() : std::string();
  if (key.is_string())
    if (auto error = nul_character_error(key.get_ref<const std::string&>(), "project key"))
      return error_json(400, *error, code::kBadName, "key");
  if (auto error = nul_character_error(new_name, "project name"))
    return error_json(400, *error, code::kBadName, "name");
  bool ok;
  if (key.is_string() || key.is_null())
    ok = rename_project(key.is_string() ? key.get<std::string>() : std::string(), new_name, call.config.history_db);
  else
    ok = !trim_unicode(new_name).empty();
  return json_response(Json{{"ok", ok}});
}

HttpResponse delete_run_route(const Call& call) {
  const Json& id = member_or_null(call.body, "id");
  if (id.is_number_integer()) delete_run(id.get<std::int64_t>(), call.config.history_db);
  return json_response(Json{{"ok", true}});
}

HttpResponse delete_project_route(const Call& call) {
  const Json& key = member_or_null(call.body, "key");
  if (key.is_string())
    if (auto error = nul_character_error(key.get_ref<const std::string&>(), "project key"))
      return error_json(400, *error, code::kBadName, "key");
  if (key.is_string() || key.is_null())
    delete_project(key.is_string() ? key.get<std::string>() : std::string(), call.config.history_db);
  return json_response(Json{{"ok", true}});
}

// The running validations, for a second page or the window; `finished`
// lets a page see that the history may have grown.
HttpResponse jobs_route(const Call& call) { return json_response(running_jobs_json(call.handler.jobs())); }

// What POST /api/validate answered the validation with that token, for a
// page that reattached to it after a reload.
HttpResponse result_route(const Call& call) {
  const std::string job = query_text(call.query, "job").value_or("");
  if (auto answer = call.handler.jobs().answer_of(job)) {
    HttpResponse r = json_response(Json(), answer->status);
    r.body = std::move(answer->body);
    return r;
  }
  if (call.handler.jobs().is_running(job))
    return error_json(409, "The validation with the job '" + job + "' is still running.", code::kJobRunning, "job");
  return error_json(404, "No finished validation has the job '" + job + "'.", code::kJobNotFound);
}

HttpResponse progress_route(const Call& call) {
  const std::string job = query_text(call.query, "job").value_or("");
  Json progress = call.handler.jobs().progress_of(job);
  if (progress.is_null())
    return error_json(404, "No validation is running with job '" + job + "'.", code::kJobNotFound);
  return json_response(progress);
}

HttpResponse cancel_route(const Call& call) {
  const Json& job = member_or_null(call.body, "job");
  if (!job.is_string()) return json_response(Json{{"ok", false}});
  const std::string& token = job.get_ref<const std::string&>();
  return json_response(Json{{"ok", call.handler.jobs().cancel(token)}});
}

HttpResponse batch_start_route(const Call& call) {
  const BatchStarted started =
      start_batch(call.handler.jobs(), call.body, call.config.specs_dir, call.config.history_db);
  if (started.outcome == Jobs::BatchStart::BatchRunning)
    return error_json(409, "A batch is already running; cancel it or wait for it to finish.", code::kJobRunning);
  if (started.outcome == Jobs::BatchStart::JobRunning)
    return error_json(409, "A validation with the job '" + started.job + "' is already running.", code::kJobRunning,
                      "job");
  return json_response(Json{{"job", started.job}});
}

HttpResponse batch_state_route(const Call& call) {
  const std::string job = query_text(call.query, "job").value_or("");
  const std::int64_t since = int_param(call.query, "since");
  const Json state = call.handler.jobs().batch_state(job, since > 0 ? static_cast<std::size_t>(since) : 0);
  if (state.is_null())
    return job.empty() ? error_json(404, "No batch has run yet.", code::kJobNotFound)
                       : error_json(404, "No batch is known with job '" + job + "'.", code::kJobNotFound);
  return json_response(state);
}

// The cancel-versus-record exclusion, the reattaching and the recording
// are the registry's (Jobs::run_validation).
HttpResponse validate_route(const Call& call) {
  const ValidationRequest request = request_from_json(call.body);
  const std::string token = job_token_param(call.body).value_or("");
  return call.handler.jobs().run_validation(token, request, call.config.specs_dir, call.config.history_db,
                                            call.request.client_gone);
}

HttpResponse prefs_route(const Call& call) { return get_prefs_route(call.config.prefs_file); }

// The raw body: a body that is not JSON is refused here, not read as {}.
HttpResponse save_prefs_route(const Call& call) { return put_prefs_route(call.config.prefs_file, call.request.body); }

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  Route handler;
};

// Every route of the API. A GET path that no route claims is a static file
// of the interface; any other unclaimed request is 404.
constexpr RouteEntry kRoutes[] = {
    {"GET", "/api/version", version_route},
    {"GET", "/api/library", library_route},
    {"GET", "/api/library/spec", library_spec_route},
    {"POST", "/api/specs-refresh", specs_refresh_route},
    {"GET", "/api/specs", specs_route},
    {"GET", "/api/presets", presets_route},
    {"POST", "/api/compose", compose_route},
    {"POST", "/api/validate", validate_route},
    {"GET", "/api/progress", progress_route},
    {"POST", "/api/cancel", cancel_route},
    {"POST", "/api/batch", batch_start_route},
    {"GET", "/api/batch", batch_state_route},
    {"GET", "/api/jobs", jobs_route},
    {"GET", "/api/result", result_route},
    {"GET", "/api/update-check", update_check_route},
    {"GET", "/api/history/projects", projects_route},
    {"GET", "/api/history/runs", runs_route},
    {"GET", "/api/history/run", run_route},
    {"GET", "/api/history/diff", diff_route},
    {"GET", "/api/certificate", certificate_route},
    {"GET", "/api/thumb", thumb_route},
    {"POST", "/api/history/rename", rename_route},
    {"POST", "/api/history/delete-run", delete_run_route},
    {"POST", "/api/history/delete-project", delete_project_route},
    {"GET", "/api/history/search", search_runs_route},
    {"GET", "/api/specs-folder", specs_folder_route},
    {"GET", "/api/target-sets", target_sets_route},
    {"POST", "/api/target-sets", save_target_set_route},
    {"POST", "/api/target-sets/rename", rename_target_set_route},
    {"POST", "/api/target-sets/delete", delete_target_set_route},
    {"GET", "/api/prefs", prefs_route},
    {"POST", "/api/prefs", save_prefs_route},
};

const RouteEntry* find_route(std::string_view method, std::string_view path) {
  for (const RouteEntry& route : kRoutes)
    if (route.method == method && route.path == path) return &route;
  return nullptr;
}

}  // namespace

ServerConfig default_server_config() {
  ServerConfig config{resource_dir() / "ui", saved_specs_dir(), init_history(), default_target_sets_file(),
                      data_dir() / "prefs.json"};
  if (const char* env = std::getenv("CORVANE_REATTACH_SECONDS"))
    if (const auto s = parse_float_text(env); s && *s >= 0 && *s < 1e6)
      config.reattach_grace = std::chrono::milliseconds(static_cast<long long>(*s * 1000));
  return config;
}

const std::string& ui_logo_svg(const fs::path& ui_dir) {
  static std::once_flag once;
  static std::string logo;
  std::call_once(once, [&] {
    const auto bytes = read_whole_file(ui_dir / "logo.svg");
    if (bytes && is_valid_utf8(*bytes)) logo = *bytes;
  });
  return logo;
}

Handler::Handler(ServerConfig config)
    : config_(std::move(config)),
      jobs_(std::make_shared<Jobs>(config_.reattach_grace)) {}

HttpResponse Handler::operator()(const HttpRequest& request) const {
  try {
    const RouteEntry* route = find_route(request.method, request.path);
    if (!route) {
      if (request.method != "GET") return error_page(404);
      return send_file(Call{request, *this, config_, parse_query(request.query), Json::object()});
    }
    return route->handler(Call{request, *this, config_, parse_query(request.query),
                               request.method == "POST" ? read_json_body(request.body) : Json::object()});
  } catch (const std::exception& e) {
    return failure_response(e);
  }
}

std::vector<std::pair<std::string, std::string>> api_routes() {
  std::vector<std::pair<std::string, std::string>> routes;
  for (const RouteEntry& route : kRoutes) routes.emplace_back(route.method, route.path);
  return routes;
}

void Server::shutdown() {
  http->shutdown();
  handler->jobs().stop_all();
  kill_running_children();
}

void Server::finish(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  handler->jobs().wait_idle(left());
  kill_running_children();
  http->wait_connections(left());
  spec_feed::instance().wait_for_background_refresh(left());
}

void run_server(Server& server, std::stop_token stop, std::chrono::milliseconds limit) {
  {
    // Runs at once when the stop was requested before serving began.
    const std::stop_callback on_stop(stop, [&server] { server.shutdown(); });
    server.serve_forever();
  }
  server.finish(limit);
}

std::unique_ptr<Server> make_server(const std::string& host, std::uint16_t port, ServerConfig config) {
  auto server = std::make_unique<Server>();
  server->handler = std::make_shared<const Handler>(std::move(config));
  server->http = std::make_unique<HttpServer>(
      host, port, [handler = server->handler](const HttpRequest& request) { return (*handler)(request); });
  spec_feed::refresh_if_stale();
  return server;
}

}  // namespace corvane
