#include "app/serve_command.h"

#include "app/server.h"
#include "core/numbers.h"
#include "sources/spec_feed.h"

#include <csignal>
#include <iostream>
#include <stop_token>
#include <thread>

namespace corvane {

int serve_command(const std::vector<std::string>& args) {
  constexpr const char* kUsage = "usage: corvane serve [PORT]\n";
  if (args.size() > 1) {
    std::cerr << kUsage;
    return 2;
  }
  std::uint16_t port = 8756;
  if (!args.empty()) {
    const auto n = parse_int_text(args[0]);
    if (!n || *n < 0 || *n > 65535) {
      std::cerr << "corvane serve: the port must be a whole number from 0 to 65535, not '" << args[0] << "'\n";
      return 2;
    }
    port = static_cast<std::uint16_t>(*n);
  }

  // Interrupts are taken by one thread with sigwait, so that Ctrl-C ends the
  // serving loop in order; threads started from here on inherit the mask.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, s);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);

  std::unique_ptr<Server> server;
  try {
    ServerConfig config = default_server_config();
    spec_feed::make_cache_folder();
    server = make_server("127.0.0.1", port, std::move(config));
  } catch (const std::exception& e) {
    std::cerr << "corvane serve: " << e.what() << "\n";
    return 1;
  }
  const auto [host, bound] = server->address();
  std::cout << "Corvane running at  http://" << host << ":" << bound << "\n"
            << "Press Ctrl-C to stop." << std::endl;

  std::stop_source stop;
  // The signal thread ends either on an interrupt or on the wake-up signal
  // sent to it below, so it can always be joined.
  std::thread signals([&stop, interrupts] {
    int signal = 0;
    sigwait(&interrupts, &signal);
    stop.request_stop();
  });
  run_server(*server, stop.get_token());
  if (!stop.stop_requested()) pthread_kill(signals.native_handle(), SIGHUP);
  signals.join();
  std::cout << "\nStopped." << std::endl;
  return 0;
}

}  // namespace corvane
