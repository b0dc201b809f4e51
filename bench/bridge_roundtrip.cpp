// Browser-host bridge round trip: sequential POST /__bridge/invoke calls over one keep-alive
// connection against the real host and dispatcher; prints p50/p99 in milliseconds.
#include <httplib.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "app_context/app_context.h"

using namespace velquin;

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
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
    (void)builder.run(app_context::build_application_context().value(), nullptr);
  });
  auto* shell = shell_p.get_future().get();
  std::string url = url_p.get_future().get();
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  std::string token = url.substr(url.find("token=") + 6);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  httplib::Headers headers = {{"X-Velquin-Token", token}, {"Origin", fmt::format("http://127.0.0.1:{}", port)}};

  auto run = [&](const std::string& body, const char* label) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = client.Post("/__bridge/invoke", headers, body, "application/json");
      auto t1 = std::chrono::steady_clock::now();
      if (!res || res->status != 200) {
        std::cerr << "call failed: " << (res ? fmt::format("{} {}", res->status, res->body) : httplib::to_string(res.error()))
                  << "\n";
        std::exit(1);
      }
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::cout << fmt::format("{}: {} calls, p50 {:.3f} ms, p99 {:.3f} ms\n", label, calls, ms[ms.size() / 2],
                             ms[ms.size() * 99 / 100]);
  };
  run(R"({"cmd":"mcp_running_servers","args":{}})", "synchronous command (main thread)");
  run(R"({"cmd":"deployment_bootstrap","args":{}})", "asynchronous command (task pool)");
  shell->request_exit(0);
  host.join();
  return 0;
}
