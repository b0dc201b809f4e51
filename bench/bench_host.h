// The real browser host with the real command table, on a thread of its own, and a keep-alive
// client to its bridge as browsers hold one. Shared by the bridge benchmarks.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "app_context/app_context.h"
#include "app_framework/app_framework.h"

namespace velquin::bench {

class BenchHost {
 public:
  explicit BenchHost(std::function<void(platform::Shell&, app_framework::RunEvent)> on_run_event = nullptr) {
    std::promise<std::string> url_p;
    std::promise<platform::Shell*> shell_p;
    host_ = std::thread([&, on_run_event = std::move(on_run_event)] {
      app_framework::HostOptions options;
      options.kind = app_framework::HostKind::Browser;
      options.on_listening = [&](const std::string& u) { url_p.set_value(u); };
      app_framework::AppBuilder builder(options);
      app::register_managed_state(builder);
      builder.setup([&](platform::Shell& s) -> Status {
        shell_p.set_value(&s);
        return {};
      });
      builder.invoke_handler([](platform::Shell& s, platform::Invocation inv) {
        return commands::invoke_dispatcher(s, app::command_table(), std::move(inv));
      });
      (void)builder.run(app_context::build_application_context().value(), on_run_event);
    });
    shell_ = shell_p.get_future().get();
    std::string url = url_p.get_future().get();
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
    token_ = url.substr(url.find("token=") + 6);
    int port = port_;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    headers_ = {{"X-Velquin-Token", url.substr(url.find("token=") + 6)},
                {"Origin", fmt::format("http://127.0.0.1:{}", port)}};
  }
  ~BenchHost() {
    shell_->request_exit(0);
    host_.join();
  }

  struct Timing {
    std::vector<double> ms;  // each call's time, sorted
    double seconds = 0;      // the whole run
    double p50() const { return ms[ms.size() / 2]; }
    double p99() const { return ms[ms.size() * 99 / 100]; }
  };

  // `calls` sequential bridge calls with this body; a failed call ends the program.
  Timing time_calls(const std::string& body, int calls, bool must_answer_ok) {
    Timing t;
    t.ms.reserve(static_cast<std::size_t>(calls));
    auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = client_->Post("/__bridge/invoke", headers_, body, "application/json");
      auto t1 = std::chrono::steady_clock::now();
      if (!res || res->status != 200 || (must_answer_ok && res->body.find("\"ok\":true") == std::string::npos)) {
        std::cerr << "call failed: "
                  << (res ? fmt::format("{} {}", res->status, res->body) : httplib::to_string(res.error())) << "\n";
        std::exit(1);
      }
      t.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::sort(t.ms.begin(), t.ms.end());
    return t;
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // One bridge call on a connection of its own (callable from any thread): whether it answered
  // ok, and its value or error.
  std::pair<bool, Json> call(const std::string& cmd, const Json& args) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    auto res = client.Post("/__bridge/invoke", headers_, dump_json(Json{{"cmd", cmd}, {"args", args}}), "application/json");
    if (!res) return {false, "no answer: " + httplib::to_string(res.error())};
    Json answer = Json::parse(res->body, nullptr, false);
    if (!answer.is_object()) return {false, res->body};
    bool ok = answer.value("ok", false);
    return {ok, ok ? answer["value"] : answer["error"]};
  }

 private:
  int port_ = 0;
  std::string token_;
  std::thread host_;
  platform::Shell* shell_ = nullptr;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers headers_;
};

}  // namespace velquin::bench
