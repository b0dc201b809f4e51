// Kernel command round trip through the browser-host bridge to the kernel stand-in
// (testing/kernel-echo), beside the bridge's own round trip for a trivial command in the same
// run; prints requests/s and p50/p99 in milliseconds.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "app_context/app_context.h"

using namespace velquin;

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 3000;
  // The service script comes from the stand-in; the node launcher is the one the build put beside
  // the executables; the data folder is a scratch folder.
  char scratch_template[] = "/tmp/velquin-kernel-bench-XXXXXX";
  fs::path scratch = ::mkdtemp(scratch_template);
  fs::create_directories(scratch / "res/agent-kernel");
  fs::create_symlink(fs::path(__FILE__).parent_path().parent_path() / "testing/kernel-echo/service.mjs",
                     scratch / "res/agent-kernel/service.mjs");
  ::setenv("VELQUIN_RESOURCE_DIR", (scratch / "res").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

  std::promise<std::string> url_p;
  std::promise<platform::Shell*> shell_p;
  std::thread host([&] {
    platform::HostOptions options;
    options.kind = platform::HostKind::Browser;
    options.on_listening = [&](const std::string& u) { url_p.set_value(u); };
    platform::AppBuilder builder(options);
    app::register_managed_state(builder);
    builder.setup([&](platform::Shell& s) -> Status {
      shell_p.set_value(&s);
      return {};
    });
    builder.invoke_handler([](platform::Shell& s, platform::Invocation inv) {
      return commands::invoke_dispatcher(s, app::command_table(), std::move(inv));
    });
    (void)builder.run(app_context::build_application_context().value(), [](platform::Shell& s, platform::RunEvent e) {
      if (e == platform::RunEvent::Exit) app::exit_cleanup(s);
    });
  });
  auto* shell = shell_p.get_future().get();
  std::string url = url_p.get_future().get();
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  std::string token = url.substr(url.find("token=") + 6);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  httplib::Headers headers = {{"X-Velquin-Token", token}, {"Origin", fmt::format("http://127.0.0.1:{}", port)}};

  auto run = [&](const std::string& body, const char* label) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(calls));
    auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = client.Post("/__bridge/invoke", headers, body, "application/json");
      auto t1 = std::chrono::steady_clock::now();
      if (!res || res->status != 200 || res->body.find("\"ok\":true") == std::string::npos) {
        std::cerr << "call failed: " << (res ? res->body : std::string("no answer")) << "\n";
        std::exit(1);
      }
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::sort(ms.begin(), ms.end());
    std::cout << fmt::format("{}: {} calls, {:.0f} requests/s, p50 {:.3f} ms, p99 {:.3f} ms\n", label, calls,
                             calls / seconds, ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
  };
  std::string kernel_call =
      R"({"cmd":"agent_kernel_request","args":{"payload":{"command":"Pause","runId":"bench","scope":{"accountId":"a","workspaceId":"w"}}}})";
  // The first call starts the kernel; it is not measured.
  run(kernel_call, "warm-up");
  run(R"({"cmd":"agent_kernel_status","args":{}})", "bridge only (agent_kernel_status)");
  run(kernel_call, "kernel command through the bridge (agent_kernel_request)");
  shell->request_exit(0);
  host.join();
  fs::remove_all(scratch);
  return 0;
}
