// The real browser host with the real command table, on a thread of its own, and a keep-alive
// client to its bridge as browsers hold one. Shared by the bridge benchmarks.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A page's bridge calls over one kept-alive connection, byte for byte as Debian's Chromium sends
// a page's fetch (headers in its order): what a user's call costs the host, the request's parsing
// included.
class PageConnection {
 public:
  // Connects at once, so a caller that times post() doesn't count the connection's setup. The port
  // must already be listening.
  PageConnection(int port, std::string token) : port_(port), token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Turns off Nagle's algorithm: otherwise a small write could wait for the acknowledgement of
    // earlier data, and that wait would show up in the measured times.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::cerr << "cannot connect to port " << port << "\n";
      std::exit(1);
    }
  }
  ~PageConnection() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  PageConnection(const PageConnection&) = delete;
  PageConnection& operator=(const PageConnection&) = delete;

  // One call; the answer's body. A broken connection ends the program.
  std::string post(std::string_view body) {
    // Headers and body go into one buffer, so they are not split into separate writes.
    // Content-Length counts bytes, not characters, which matters for a body with Cyrillic text.
    std::string request = fmt::format(
        "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: keep-alive\r\nContent-Length: {1}\r\n"
        "X-Velquin-Token: {2}\r\nsec-ch-ua-platform: \"Linux\"\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
        "AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0.0.0 Safari/537.36\r\nsec-ch-ua: "
        "\"Not:A-Brand\";v=\"8\", \"Chromium\";v=\"156\"\r\nContent-Type: application/json\r\nsec-ch-ua-mobile: ?0\r\n"
        "Accept-Language: ru-RU\r\nAccept: */*\r\nOrigin: http://127.0.0.1:{0}\r\nSec-Fetch-Site: same-origin\r\n"
        "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\nReferer: http://127.0.0.1:{0}/?token={2}\r\n"
        "Accept-Encoding: gzip, deflate, br, zstd\r\n\r\n{3}",
        port_, body.size(), token_, body);
    // send() may take only part of the buffer, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the process
    // without the message from broken().
    for (std::size_t at = 0; at < request.size();) {
      ssize_t n = ::send(fd_, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) broken("send");
      at += static_cast<std::size_t>(n);
    }
    // The headers may arrive in pieces, so the search runs again after each receive().
    std::size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) receive();
    // Header names are case-insensitive, so the search below runs on a lowercased copy. The body
    // is later cut from in_, with its case unchanged.
    std::string head = to_lower_ascii(std::string_view(in_).substr(0, head_end));
    auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) broken("an answer without a length");
    // 17 is the length of "\r\ncontent-length:"; strtoul skips the space after it and stops at the
    // first character that is not a digit.
    std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    // The 4 covers the blank line's "\r\n\r\n". With head_end 120 and length 15 the body starts at
    // 124 and end is 139.
    std::size_t end = head_end + 4 + length;
    while (in_.size() < end) receive();
    std::string answer = in_.substr(head_end + 4, length);
    // Drops just this answer; bytes past its end stay in in_ for the next call.
    in_.erase(0, end);
    return answer;
  }

 private:
  // Adds whatever has arrived, up to 64 KiB, to in_. Both a closed connection (0) and an error
  // (negative) end the program, so the waiting loops in post() cannot spin.
  void receive() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) broken(fmt::format("port {}: the connection closed after \"{}\"", port_, in_).c_str());
    in_.append(buf, static_cast<std::size_t>(n));
  }
  [[noreturn]] static void broken(const std::string& what) {
    std::cerr << "bridge connection broken: " << what << "\n";
    std::exit(1);
  }

  int port_;
  std::string token_;
  int fd_ = -1;
  // Bytes received and not yet handed out by post().
  std::string in_;
};

// Context switches of this whole process so far (every thread, voluntary or not).
inline long context_switches() {
  // Voluntary switches are waits, involuntary ones are preemptions. The counters only grow, so a
  // measurement is the difference of two calls.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// Takes a copy, so the caller's order is kept. The vector must not be empty; for an even count
// this is the upper middle value, index 2 of 4.
inline double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The host runs on host_, while the constructor's thread learns its shell and address through two
// promises. The destructor asks the host to exit and waits for the thread.
class BenchHost {
 public:
  explicit BenchHost(std::function<void(platform::Shell&, app_framework::RunEvent)> on_run_event = nullptr) {
    std::promise<std::string> url_p;
    std::promise<platform::Shell*> shell_p;
    // The callback is moved into the lambda, since the thread goes on using it after the
    // constructor and its parameter are gone.
    host_ = std::thread([&, on_run_event = std::move(on_run_event)] {
      app_framework::HostOptions options;
      options.kind = app_framework::HostKind::Browser;
      // A promise takes one value and throws on a second, so this callback and the setup below
      // must each run once.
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
    // Both waits must end before the constructor returns, so a built BenchHost has a shell and a
    // listening port.
    shell_ = shell_p.get_future().get();
    std::string url = url_p.get_future().get();
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
    token_ = url.substr(url.find("token=") + 6);
    int port = port_;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    // time_calls() thus reuses one connection, and its later calls do not pay for a new one.
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    headers_ = {{"X-Velquin-Token", url.substr(url.find("token=") + 6)},
                {"Origin", fmt::format("http://127.0.0.1:{}", port)}};
  }
  // The exit request has to come first, as join() waits for run() to return. Destroying a thread
  // that is still joinable would terminate the program.
  ~BenchHost() {
    shell_->request_exit(0);
    host_.join();
  }

  struct Timing {
    std::vector<double> ms;  // each call's time, sorted
    double seconds = 0;      // the whole run
    double p50() const { return ms[ms.size() / 2]; }
    // Needs ms sorted and not empty. 200 calls give index 198, the second slowest; up to 100 calls
    // give the slowest.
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
      // The clock has already stopped, so these checks count in `seconds` but not in the call's
      // own time. The search is for exact text: a space after the colon would not match.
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
    // A client for each call keeps concurrent callers off client_, whose connection time_calls()
    // uses.
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    auto res = client.Post("/__bridge/invoke", headers_, dump_json(Json{{"cmd", cmd}, {"args", args}}), "application/json");
    if (!res) return {false, "no answer: " + httplib::to_string(res.error())};
    // Parsing without exceptions gives a discarded value for malformed text. That is no object, so
    // the raw body comes back as the error.
    Json answer = Json::parse(res->body, nullptr, false);
    if (!answer.is_object()) return {false, res->body};
    bool ok = answer.value("ok", false);
    // A missing "value" or "error" key yields null here, not an exception.
    return {ok, ok ? answer["value"] : answer["error"]};
  }

 private:
  int port_ = 0;
  std::string token_;
  std::thread host_;
  // Not owned: it refers to the shell that the host passed to setup on its own thread.
  platform::Shell* shell_ = nullptr;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers headers_;
};

}  // namespace velquin::bench
