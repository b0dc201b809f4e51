#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/app.h"
#include "app_framework/app_framework.h"

namespace {

void usage() {
  std::cout << "usage: velquin-desktop [--browser [--port N]]\n"
               "  (default)    the desktop window\n"
               "  --browser    no window: serve the application on 127.0.0.1 and print its address\n"
               "  --port N     the browser host's port (0 picks a free one; by default the port of\n"
               "               the last run, so that the page keeps its storage)\n";
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // The core's many threads would each get an arena of their own, where the pages they free stay
  // scattered among live ones; and glibc raises its mmap threshold after a large free, so the next
  // large bodies land in those arenas too. Two arenas and a fixed threshold keep the resident size
  // near the live heap over a long session.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  velquin::app::AppOptions options;
  options.args.assign(argv, argv + argc);
  {
    std::error_code ec;
    options.cwd = std::filesystem::current_path(ec).string();
  }
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--browser") {
      options.host.kind = velquin::app_framework::HostKind::Browser;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (!end || *end || port < 0 || port > 65535) {
        std::cerr << "velquin-desktop: --port takes a number from 0 to 65535\n";
        return 2;
      }
      options.host.port = static_cast<int>(port);
      port_given = true;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else if (arg.starts_with("velquin-desktop:") || arg.starts_with("velquin-quorvanta:")) {
      // a link of our schemes: handed to the running instance, or left to the desktop shell
    } else {
      std::cerr << "velquin-desktop: unknown argument " << arg << "\n";
      usage();
      return 2;
    }
  }
  options.host.on_listening = [](const std::string& url) { std::cout << url << std::endl; };
  if (options.host.kind == velquin::app_framework::HostKind::Browser && !port_given)
    velquin::app::use_stable_browser_port(options.host);
  // a port of its own: the pages of a core that died come back to the next one with their token
  if (options.host.kind == velquin::app_framework::HostKind::Browser && options.host.port != 0)
    velquin::app::keep_browser_token(options.host);
  // Lets tests and slow machines change how long the main window may stay hidden.
  if (const char* ms = std::getenv("VELQUIN_SHOW_WINDOW_FALLBACK_MS")) {
    char* end = nullptr;
    long v = std::strtol(ms, &end, 10);
    if (end && !*end && v >= 0) options.show_fallback = std::chrono::milliseconds(v);
  }
  return velquin::app::run(std::move(options));
}
