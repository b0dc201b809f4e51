// The host without a window: serves the embedded front end on 127.0.0.1 and carries the
// command bridge over HTTP and a WebSocket and the events over Server-Sent Events, behind a
// per-launch token and an Origin check. Synchronous commands still run one at a time as the main
// thread's work; a bridge call finding that idle runs its command on its own thread, and an
// asynchronous command's body too, so that a call passes no thread to another.
#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include "app_framework/app_framework.h"
#include "platform/platform.h"
#include "platform/browser_host/bridge_socket.h"
#include "platform/browser_host/connection_pool.h"
#include "platform/browser_host/event_hub.h"
#include "platform/browser_host/gated_server.h"
#include "platform/desktop/desktop.h"

namespace velquin::platform {

using app_framework::AppContext;
using app_framework::content_type_for;
using app_framework::StateRegistry;
using app_framework::Plugin;
using app_framework::HostOptions;
using app_framework::HostBase;
using app_framework::HostHandlers;
using app_framework::resolve_asset_key;
using app_framework::bridge_reply_text;
using app_framework::read_bridge_body;


namespace {

constexpr const char* kEventsPath = "/__bridge/events";
constexpr const char* kSocketPath = "/__bridge/socket";
constexpr auto kKeepAlive = std::chrono::seconds(15);
// A page keeps one stream and one socket open, and a browser opens no more than six connections to
// one host: this many at once leave room for several browsers.
constexpr std::size_t kMaxStreams = 32;

class BrowserHost final : public HostBase {
 public:
  BrowserHost(AppContext ctx, StateRegistry& states, std::vector<std::unique_ptr<Plugin>>& plugins,
              HostHandlers handlers, Runtime& runtime, HostOptions options)
      : HostBase(std::move(ctx), states, plugins, std::move(handlers), runtime),
        options_(std::move(options)),
        server_(limits_of(options_)),
        socket_calls_(options_.max_connections) {}

  Result<bool> init() {
    server_.set_payload_max_length(options_.max_body);
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 413) answer(res, 413, false, Json("request body too large"));
    });
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
    });
    limit_silent_connections();
    routes();
    VQ_TRY_STATUS(bind());
    server_.widen_backlog();
    origin_ = fmt::format("http://127.0.0.1:{}", port_);
    token_ = VQ_TRY(launch_token());
    return true;
  }

  // The token the app keeps for this port, so that the pages a restarted core served go on with it.
  Result<std::string> launch_token() {
    if (options_.launch_token) {
      auto kept = options_.launch_token(port_);
      if (kept && !kept->empty()) return *kept;
      if (!kept) log_warn("the launch token could not be kept: {}", kept.error().message);
    }
    auto bytes = VQ_TRY(random_bytes(32));
    return base64url_encode(bytes);
  }

  int port() const { return port_; }

  // Shell ---------------------------------------------------------------------------------------

  void emit(std::string_view event, const Json& payload) override {
    Json frame = {{"event", std::string(event)}, {"payload", payload}};
    hub_.broadcast("data: " + dump_json(frame) + "\n\n");
  }

  // Every stream is a page of the main window, the one window there is.
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    if (has_window(label)) emit(event, payload);
  }

  void post_main(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }

  void request_exit(int code) override {
    std::lock_guard lk(mu_);
    exit_code_ = code;
    stop_ = true;
    cv_.notify_all();
  }

  bool has_window(std::string_view label) override { return label == "main"; }
  Result<bool> window_is_visible(std::string_view label) override {
    VQ_TRY_STATUS(check_window(label));
    return visible_.load();
  }
  Status window_show(std::string_view label) override {
    VQ_TRY_STATUS(check_window(label));
    visible_ = true;
    return {};
  }
  Status window_hide(std::string_view label) override {
    VQ_TRY_STATUS(check_window(label));
    visible_ = false;
    return {};
  }
  Status window_focus(std::string_view label) override { return check_window(label); }
  Result<bool> window_is_fullscreen(std::string_view label) override {
    VQ_TRY_STATUS(check_window(label));
    return false;
  }
  Status window_set_fullscreen(std::string_view label, bool) override { return check_window(label); }
  Result<NativeWindow*> native_window(std::string_view) override { return fail("no native window in the browser host"); }
  Status open_url(std::string_view url) override { return open_url_with_desktop(url, runtime()); }

  // Loop ----------------------------------------------------------------------------------------

  int run_loop() override {
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto st = start(); !st) {
      log_error("set-up failed: {}", st.error().message);
      stop_serving();
      return 1;
    }
    if (options_.on_listening) options_.on_listening(fmt::format("{}/?token={}", origin_, token_));
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        // Also on the way out: work a serving thread runs as the main thread's ends first.
        cv_.wait(lk, [&] { return !main_busy_ && (stop_ || !queue_.empty()); });
        if (queue_.empty()) break;
        task = std::move(queue_.front());
        queue_.pop_front();
        main_busy_ = true;
      }
      run_guarded(task);
      std::lock_guard lk(mu_);
      main_busy_ = false;
    }
    stop_serving();
    return exit_code_;
  }

  // Calls still being served go on through the exit clean-up, which ends what they wait on.
  bool finish(std::chrono::milliseconds grace) override {
    if (finished_) return served_;
    finished_ = true;
    auto started = std::chrono::steady_clock::now();
    served_ = server_.drain(grace);
    // The sockets' calls get what is left of the grace: their sockets were closed with the server.
    auto spent = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto left = grace == std::chrono::milliseconds::max() ? grace : std::max(grace - spent, std::chrono::milliseconds(0));
    served_ = socket_calls_.shutdown(left) && served_;
    server_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    if (options_.forget_launch_token) options_.forget_launch_token(port_);
    return served_;
  }

 private:
  // What a bridge call's serving thread waits for: the answer, or an asynchronous command's body
  // to run itself.
  struct BridgeCall {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<bool, Json>> answer;
    std::function<void()> body;

    void respond(bool ok, Json value) {
      {
        std::lock_guard lk(mu);
        if (answer) return;
        answer.emplace(ok, std::move(value));
      }
      cv.notify_all();
    }
    void hand_over(std::function<void()> next) {
      {
        std::lock_guard lk(mu);
        body = std::move(next);
      }
      cv.notify_all();
    }
  };

  // Runs `fn` on this thread as the main thread's work when that has nothing else to do: the
  // thread is then handed nothing. False when the main thread is busy or work waits for it.
  bool run_on_main_if_idle(std::function<void()>& fn) {
    {
      std::lock_guard lk(mu_);
      if (stop_ || main_busy_ || !queue_.empty()) return false;
      main_busy_ = true;
    }
    run_guarded(fn);
    std::lock_guard lk(mu_);
    main_busy_ = false;
    if (!queue_.empty() || stop_) cv_.notify_all();
    return true;
  }

  // New calls are refused from now on; those being served finish (see finish()).
  void stop_serving() {
    closing_ = true;
    hub_.close_all();
    sockets_.close_all();
  }

  static void run_guarded(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      log_error("main-thread task failed: {}", e.what());
    }
  }

  Status check_window(std::string_view label) {
    if (label != "main") return fail(fmt::format("window {} not found", label));
    return {};
  }

  // Connections wait for their request head at the server's door, holding no thread (see
  // GatedServer); a connection that has sent nothing is not even accepted until its first bytes.
  static GatedServer::Limits limits_of(const HostOptions& options) {
    GatedServer::Limits limits;
    limits.head_timeout = std::max(options.header_timeout, std::chrono::milliseconds(1));
    limits.read_timeout = limits.head_timeout;
    limits.max_connections = options.max_connections;
    limits.stream_paths = {kEventsPath, kSocketPath};
    limits.max_streams = kMaxStreams;
    return limits;
  }

  void limit_silent_connections() {
    auto ms = std::max<std::int64_t>(options_.header_timeout.count(), 1);
    int defer_seconds = static_cast<int>(std::max<std::int64_t>((ms + 999) / 1000, 1));
    server_.set_socket_options([defer_seconds](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
      // Accepted connections inherit it: an answer written in two parts would otherwise wait
      // for the client's delayed acknowledgement, some 40 ms per call.
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
  }

  Status bind() {
    if (options_.port != 0) {
      if (server_.bind_to_port("127.0.0.1", options_.port)) {
        port_ = options_.port;
        return {};
      }
      if (!options_.free_port_when_taken) return fail(fmt::format("port {} is taken", options_.port));
      log_warn("port {} is taken; listening on a free one", options_.port);
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return fail("the browser host could not listen on 127.0.0.1");
    return {};
  }

  // Runs once the headers are in and before any body is read: a request that is refused here
  // has none of its body read into memory.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req)) {
      forbid(res);
      return false;
    }
    bool is_invoke = req.path == "/__bridge/invoke";
    if (req.method == "POST" && is_invoke) {
      if (req.get_header_value("Origin") != origin_ || !bridge_ok(req, req.get_header_value("X-Velquin-Token"))) {
        forbid(res);
        return false;
      }
      // A too long announced body is refused by the server's own limit once it is admitted.
      return true;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Connection", "close");
      return false;
    }
    return true;
  }

  static void refuse_large_body(httplib::Response& res) {
    answer(res, 413, false, Json("request body too large"));
    res.set_header("Connection", "close");
  }

  // Requests must name this host (no other name can point here and read our answers) …
  bool host_ok(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
  }

  // … and bridge requests must carry the launch token and come from our own page.
  bool bridge_ok(const httplib::Request& req, std::string_view token) const {
    if (!host_ok(req) || !secure_equals(token, token_)) return false;
    if (req.has_header("Origin")) return req.get_header_value("Origin") == origin_;
    // Same-origin GETs (the event stream) carry no Origin; a fetch from elsewhere would say so.
    if (req.has_header("Sec-Fetch-Site")) return req.get_header_value("Sec-Fetch-Site") == "same-origin";
    return req.method == "GET";
  }

  static void forbid(httplib::Response& res) {
    res.status = 403;
    res.set_header("Connection", "close");
    res.set_content(R"({"ok":false,"error":"forbidden"})", "application/json");
  }

  // The library brotli-compresses a bare "application/json" at its fixed top quality: a 50 KB run
  // record took a third of a second, for bytes that only cross loopback. With its charset named the
  // type is left alone.
  static void answer(httplib::Response& res, int status, bool ok, const Json& value) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(bridge_reply_text(ok, value), "application/json; charset=utf-8");
  }

  void routes() {
    server_.Post("/__bridge/invoke", [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& read) { invoke(req, res, read); });
    server_.Get(kEventsPath, [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    server_.Get(kSocketPath, [this](const httplib::Request& req, httplib::Response& res) { socket(req, res); });
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { asset(req, res); });
  }

  // The body whole, or nullopt once it passes the limit (chunked bodies announce no length). Room
  // for the announced length is made at once: a long chat's save is megabytes, which grown piece by
  // piece would be copied over and over.
  std::optional<std::string> read_body(const httplib::Request& req, const httplib::ContentReader& read,
                                       bool& too_large) const {
    std::string body;
    auto announced = req.get_header_value<std::uint64_t>("Content-Length");
    if (announced <= options_.max_body) body.reserve(static_cast<std::size_t>(announced) + app_framework::kBridgeBodyPadding);
    too_large = false;
    bool complete = read([&](const char* data, std::size_t n) {
      if (n > options_.max_body - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (!complete) return std::nullopt;
    return body;
  }

  void invoke(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    // The token and Origin were checked from the headers before this (admit).
    bool too_large = false;
    auto body_text = read_body(req, read, too_large);
    if (!body_text) {
      if (too_large || res.status == 413) refuse_large_body(res);
      else answer(res, 400, false, Json("the request body could not be read"));
      return;
    }
    Invocation inv;
    if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
      inv.name = req.get_param_value("cmd");
      if (inv.name.empty()) {
        answer(res, 400, false, Json("a bytes call names its command in the query (?cmd=NAME)"));
        return;
      }
    } else if (auto st = read_call(std::move(*body_text), inv); !st) {
      answer(res, 400, false, Json(st.error().message));
      return;
    }
    auto reply = call(std::move(inv));
    if (!reply) answer(res, 503, false, Json("the application is closing"));
    else answer(res, 200, reply->first, reply->second);
  }

  static Status read_call(std::string text, Invocation& inv) {
    auto body = read_bridge_body(std::move(text));
    if (!body) return fail(body.error().message);
    inv.name = std::move(body->name);
    inv.args = std::move(body->args);
    inv.arg_texts = std::move(body->arg_texts);
    inv.arg_source = std::move(body->source);
    return {};
  }

  // Runs the call as the main thread's work and waits on this thread for its answer, running an
  // asynchronous command's body here when it is handed over; nullopt once the application closes
  // before it is answered.
  std::optional<std::pair<bool, Json>> call(Invocation inv) {
    if (closing_) return std::nullopt;
    // The page that may call is the one this host serves at its own origin.
    inv.caller = Caller{true, "main", true, origin_ + "/"};
    auto call = std::make_shared<BridgeCall>();
    inv.respond = [call](bool ok, Json value) { call->respond(ok, std::move(value)); };
    inv.run_async = [call](std::function<void()> body) { call->hand_over(std::move(body)); };
    std::function<void()> serve = [this, inv = std::move(inv)]() mutable { serve_call(std::move(inv), origin_); };
    if (!run_on_main_if_idle(serve)) post_main(std::move(serve));
    for (;;) {
      std::function<void()> body;
      {
        std::unique_lock lk(call->mu);
        call->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return call->answer || call->body; });
        if (call->answer) break;
        body = std::move(call->body);
        call->body = nullptr;
      }
      if (body) {
        run_guarded(body);
        continue;
      }
      if (closing_) return std::nullopt;
    }
    return std::move(*call->answer);
  }

  // The page's socket: the same token and Origin as a fetch, which a browser sends with every
  // WebSocket whatever page opens it, so no other site's page can speak here.
  void socket(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Origin") != origin_ || !bridge_ok(req, req.get_param_value("token"))) {
      forbid(res);
      return;
    }
    std::string key = req.get_header_value("Sec-WebSocket-Key");
    if (to_lower_ascii(req.get_header_value("Upgrade")) != "websocket" || req.get_header_value("Sec-WebSocket-Version") != "13" ||
        key.empty()) {
      answer(res, 400, false, Json("a WebSocket handshake was expected"));
      return;
    }
    int fd = GatedServer::serving_socket();
    auto socket = sockets_.join(fd, options_.max_body);
    if (!socket) {
      answer(res, 503, false, Json("the socket could not be opened"));
      return;
    }
    GatedServer::take_serving_socket();
    std::string head = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        websocket_accept(key));
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      socket->run([this](std::string message, BridgeSocket::Reply reply) {
        socket_calls_.enqueue([this, message = std::move(message), reply = std::move(reply)]() mutable {
          reply(socket_call(std::move(message)));
        });
      });
    }
    sockets_.leave(socket);
  }

  // One message of a socket, "<id>\n<the body a fetch would post>"; its answer is "<id>\n<the
  // answer a fetch would get>".
  std::string socket_call(std::string message) {
    auto newline = message.find('\n');
    std::string id = newline == std::string::npos ? "" : message.substr(0, newline);
    auto reply = [&](bool ok, const Json& value) { return id + "\n" + bridge_reply_text(ok, value); };
    if (newline == std::string::npos || id.empty() || id.size() > 16) return reply(false, Json("a socket call starts with its id and a newline"));
    message.erase(0, newline + 1);
    Invocation inv;
    if (auto st = read_call(std::move(message), inv); !st) return reply(false, Json(st.error().message));
    auto answer = call(std::move(inv));
    if (!answer) return reply(false, Json("the application is closing"));
    return reply(answer->first, answer->second);
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!bridge_ok(req, req.get_param_value("token"))) {
      forbid(res);
      return;
    }
    auto client = hub_.join();
    if (!client) {
      answer(res, 503, false, Json("the event stream could not be opened"));
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [client, peer = GatedServer::serving_socket()](size_t, httplib::DataSink& sink) {
          std::string frame;
          switch (client->next(peer, kKeepAlive, frame)) {
            case EventClient::Next::End:
              return false;
            case EventClient::Next::Idle:
              return sink.write(": keep-alive\n\n", 14);
            case EventClient::Next::Frame:
              return sink.write(frame.data(), frame.size());
          }
          return false;
        },
        [this, client](bool) { hub_.leave(client); });
    // The first frame tells the page that its stream is open.
    client->push(": open\n\n");
  }

  static bool accepts_brotli(const httplib::Request& req) {
    std::string accepted = to_lower_ascii(req.get_header_value("Accept-Encoding"));
    for (std::size_t at = 0; at < accepted.size();) {
      std::size_t comma = accepted.find(',', at);
      std::string item = trim(std::string_view(accepted).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? accepted.size() : comma + 1;
      std::string coding = trim(item.substr(0, item.find(';')));
      if (coding != "br") continue;
      auto q = item.find("q=");
      return q == std::string::npos || std::strtod(item.c_str() + q + 2, nullptr) > 0;
    }
    return false;
  }

  // The stored brotli bytes to clients that take them, the one decompressed copy to the others;
  // never compressed again per request (a sized provider keeps the server from doing it).
  void asset(const httplib::Request& req, httplib::Response& res) {
    const auto& assets = *context().assets;
    auto key = resolve_asset_key(assets, req.path);
    if (!key) {
      res.status = 404;
      return;
    }
    std::optional<std::string_view> bytes;
    if (accepts_brotli(req)) bytes = assets.stored_brotli(*key);
    if (bytes) res.set_header("Content-Encoding", "br");
    else bytes = assets.view(*key);
    std::shared_ptr<const std::string> owned;
    if (!bytes) {
      auto copy = assets.get(*key);
      if (!copy) {
        res.status = 404;
        return;
      }
      owned = std::make_shared<const std::string>(std::move(*copy));
      bytes = std::string_view(*owned);
    }
    res.set_header("Vary", "Accept-Encoding");
    res.set_header("Content-Security-Policy", context().content_security_policy);
    res.set_header("X-Content-Type-Options", "nosniff");
    // Only the build's hashed chunks can be cached for good.
    res.set_header("Cache-Control", key->starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache");
    // The views live as long as the asset source, which the context keeps.
    res.set_content_provider(bytes->size(), content_type_for(*key),
                             [view = *bytes, owned](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(view.data() + offset, length);
                             });
  }

  HostOptions options_;
  GatedServer server_;
  EventHub hub_;
  SocketHub sockets_;
  // The threads that run the sockets' calls, each waiting for its answer as a fetch's would.
  ConnectionPool socket_calls_;
  std::string token_;
  std::string origin_;
  int port_ = 0;
  std::atomic<bool> visible_{false};
  std::atomic<bool> closing_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool main_busy_ = false;  // the main thread's work is being run, by it or by a serving thread
  bool stop_ = false;
  int exit_code_ = 0;

  std::thread server_thread_;
  bool finished_ = false;
  bool served_ = true;
};

}  // namespace

}  // namespace velquin::platform

namespace velquin::app_framework {

std::unique_ptr<HostBase> make_browser_host(AppContext ctx, StateRegistry& states,
                                            std::vector<std::unique_ptr<Plugin>>& plugins, HostHandlers handlers,
                                            Runtime& runtime, const HostOptions& options) {
  auto host = std::make_unique<platform::BrowserHost>(std::move(ctx), states, plugins, std::move(handlers), runtime, options);
  if (auto r = host->init(); !r) {
    log_error("{}", r.error().message);
    return nullptr;
  }
  return host;
}

}  // namespace velquin::app_framework
