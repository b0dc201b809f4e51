// Saving a long chat as the page does: after each new message the whole chat goes to
// `chat_store_write` over the browser host's bridge (POST /__bridge/invoke, one keep-alive
// connection), against its floor, the same body posted to a bare echo server on loopback. The two
// are timed in turns, a new message at the chat's end each turn; prints each length's p50s and
// their ratio (the goal is at most 2 at 5,000 messages). Messages are about the size of a chat's
// real turns (the model's answers run to several hundred characters).
// Usage: bench_chat_save_bench [turns=15]
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_host.h"

using namespace velquin;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Json message(long n) {
  std::string content;
  while (content.size() < 420)
    content += fmt::format("Сообщение {} о сборке проекта и настройке сервера, with some English words too. ", n);
  Json m = {{"id", fmt::format("{}-{}", n % 2 ? "asst" : "user", 1700000000000 + n)},
            {"role", n % 2 ? "assistant" : "user"},
            {"timestamp", 1700000000000 + n},
            {"content", content}};
  if (n % 2) m["duration"] = 1234;
  else m["userInput"] = content.substr(0, 40);
  return m;
}

struct Poster {
  httplib::Client client;
  httplib::Headers headers;
  Poster(int port, httplib::Headers h) : client("127.0.0.1", port), headers(std::move(h)) {
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(120, 0);
  }
  // The call's time; a failed call ends the program.
  double post(const std::string& path, const std::string& body, bool bridge) {
    auto t = Clock::now();
    auto res = client.Post(path, headers, body, "application/json");
    double took = ms_since(t);
    if (!res || res->status != 200 || (bridge && res->body.find("\"ok\":true") == std::string::npos)) {
      std::fprintf(stderr, "%s failed: %s\n", path.c_str(),
                   res ? fmt::format("{} {}", res->status, res->body.substr(0, 300)).c_str() : httplib::to_string(res.error()).c_str());
      std::exit(1);
    }
    return took;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int turns = argc > 1 ? std::atoi(argv[1]) : 15;
  // the host's stores live in a folder of the bench's own
  std::string made = (fs::temp_directory_path() / "velquin-chat-save-XXXXXX").string();
  if (!::mkdtemp(made.data())) return 1;
  fs::path home = made;
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  bench::BenchHost host;

  httplib::Server echo;
  echo.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "application/json"); });
  int echo_port = echo.bind_to_any_port("127.0.0.1");
  std::thread echo_thread([&] { echo.listen_after_bind(); });
  while (!echo.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::string origin = fmt::format("http://127.0.0.1:{}", host.port());
  Poster bridge(host.port(), {{"X-Velquin-Token", host.token()}, {"Origin", origin}});
  Poster floor(echo_port, {});

  for (long length : {500L, 2000L, 5000L}) {
    Json messages = Json::array();
    for (long i = 0; i < length - turns; ++i) messages.push_back(message(i));
    std::string chat = fmt::format("chat-{}", length);
    // the chat as it stood before this run: the first save of a chat after a start is not timed
    bridge.post("/__bridge/invoke", dump_json(Json{{"cmd", "chat_store_write"}, {"args", {{"account", "bench"}, {"chatId", chat}, {"messages", messages}}}}), true);
    std::vector<double> save, base;
    std::size_t bytes = 0;
    for (long i = length - turns; i < length; ++i) {
      messages.push_back(message(i));
      std::string body = dump_json(Json{{"cmd", "chat_store_write"}, {"args", {{"account", "bench"}, {"chatId", chat}, {"messages", messages}}}});
      bytes = body.size();
      // in turns, each first half the time, so that neither gets the warmer caches
      if (i % 2) {
        save.push_back(bridge.post("/__bridge/invoke", body, true));
        base.push_back(floor.post("/echo", body, false));
      } else {
        base.push_back(floor.post("/echo", body, false));
        save.push_back(bridge.post("/__bridge/invoke", body, true));
      }
    }
    std::printf("%5ld messages (%zu KiB body), p50: chat_store_write over the bridge %.1f ms, echo %.1f ms, ratio %.2f\n",
                length, bytes / 1024, p50(save), p50(base), p50(save) / p50(base));
  }
  std::printf("goal: ratio at most 2.00 at 5000 messages\n");
  echo.stop();
  echo_thread.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
