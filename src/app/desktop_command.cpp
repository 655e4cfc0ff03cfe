// `corvane` with no arguments: the desktop application's start-up and
// shut-down around the window platform of desktop.h.
#include "app/desktop.h"
#include "app/desktop_settings.h"
#include "app/server.h"
#include "app/version.h"
#include "core/module.h"
#include "core/paths.h"
#include "sources/spec_feed.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr const char* kModuleName = "corvane-gtk.so";
constexpr const char* kBrowserHint = "run `corvane serve` and open http://127.0.0.1:8756/ in a browser instead";

DesktopPlatform* load_platform(std::string& error) {
  void* entry = module_entry(kModuleName, kPlatformEntry, error);
  return entry ? reinterpret_cast<DesktopPlatform* (*)()>(entry)() : nullptr;
}

bool has_display_setting() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

int desktop_command(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cerr << "usage: corvane\n";
    return 2;
  }
  // The data directory first: a user whose state cannot be kept learns that
  // before anything else.
  ServerConfig config;
  try {
    config = default_server_config();
    spec_feed::make_cache_folder();
  } catch (const std::exception& e) {
    std::cerr << "corvane: " << e.what() << "\n";
    return 1;
  }

  if (!has_display_setting()) {
    std::cerr << "corvane: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
              << kBrowserHint << "\n";
    return 1;
  }
  std::string error;
  DesktopPlatform* platform = load_platform(error);
  if (!platform) {
    std::cerr << "corvane: the desktop window cannot be loaded (" << error << "); " << kBrowserHint << "\n";
    return 1;
  }
  if (!platform->open_display(error)) {
    std::cerr << "corvane: " << error << "; " << kBrowserHint << "\n";
    return 1;
  }

  std::unique_ptr<Server> server;
  try {
    server = make_server("127.0.0.1", 0, std::move(config));
  } catch (const std::exception& e) {
    std::cerr << "corvane: " << e.what() << "\n";
    return 1;
  }
  const auto [host, port] = server->address();
  WindowSettings settings = window_settings(host, port);
  const fs::path settings_file = desktop_settings_path();
  const DesktopSettings kept = read_desktop_settings(settings_file);
  if (kept.window) {
    // Fitted to the screen of today: the last one may have been larger.
    const auto area = platform->work_area();
    settings.place = area ? fit_on_screen(*kept.window, *area, settings.min_width, settings.min_height) : *kept.window;
  }
  settings.save_folder = kept.save_folder;
  std::stop_source stop;
  std::thread serving([&server, token = stop.get_token()] { run_server(*server, token); });
  Api api([platform](const std::string& url) { platform->open_in_browser(url); }, allowed_link_host());
  int status = 0;
  try {
    DesktopPlatform::Hooks hooks;
    hooks.on_message = [&api](const std::string& message) { return api.call_json(message); };
    hooks.running_files = [&server] { return server->handler->jobs().running_paths(); };
    Window& window = platform->create_window(settings, std::move(hooks));
    api.bind(&window);
    platform->run();
    const DesktopPlatform::LastState last = platform->last_state();
    try {
      write_desktop_settings(settings_file, DesktopSettings{last.place ? last.place : kept.window, last.save_folder});
    } catch (const std::exception& e) {
      // The window is closed either way; the next launch opens as a first one.
      std::cerr << "corvane: the window's place is not kept: " << e.what() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "corvane: " << e.what() << "\n";
    status = 1;
  }
  // However the window went, the server stops: its loop ends, the tools of
  // validations in flight are killed, and what is left of them gets a moment
  // to unwind.
  stop.request_stop();
  serving.join();
  std::cout.flush();
  return status;
}

}  // namespace corvane
