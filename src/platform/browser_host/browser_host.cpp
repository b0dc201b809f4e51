// The host without a window: serves the embedded front end on 127.0.0.1 and carries the
// command bridge over HTTP and the events over Server-Sent Events, behind a per-launch token
// and an Origin check. Synchronous commands still run one at a time on the main thread.
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <thread>

#include "platform/host.h"

namespace velquin::platform {

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(15);

// One connected event stream.
struct EventClient {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

class EventHub {
 public:
  std::shared_ptr<EventClient> join() {
    auto c = std::make_shared<EventClient>();
    std::lock_guard lk(mu_);
    clients_.push_back(c);
    return c;
  }
  void leave(const std::shared_ptr<EventClient>& c) {
    std::lock_guard lk(mu_);
    clients_.remove(c);
  }
  void broadcast(const std::string& frame) {
    std::lock_guard lk(mu_);
    for (auto& c : clients_) {
      std::lock_guard clk(c->mu);
      c->queue.push_back(frame);
      c->cv.notify_all();
    }
  }
  void close_all() {
    std::lock_guard lk(mu_);
    for (auto& c : clients_) {
      std::lock_guard clk(c->mu);
      c->closed = true;
      c->cv.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<EventClient>> clients_;
};

class BrowserHost final : public HostBase {
 public:
  BrowserHost(AppContext ctx, StateRegistry& states, std::vector<std::unique_ptr<Plugin>>& plugins,
              HostHandlers handlers, Runtime& runtime, HostOptions options)
      : HostBase(std::move(ctx), states, plugins, std::move(handlers), runtime), options_(std::move(options)) {}

  Result<bool> init() {
    auto bytes = random_bytes(32);
    if (!bytes) return std::unexpected(bytes.error());
    token_ = base64url_encode(*bytes);
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.set_payload_max_length(options_.max_body);
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 413) answer(res, 413, false, Json("request body too large"));
    });
    server_.set_tcp_nodelay(true);
    server_.set_read_timeout(30, 0);
    server_.set_write_timeout(30, 0);
    routes();
    if (options_.port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
      if (port_ <= 0) return fail("the browser host could not listen on 127.0.0.1");
    } else {
      if (!server_.bind_to_port("127.0.0.1", options_.port)) return fail(fmt::format("port {} is taken", options_.port));
      port_ = options_.port;
    }
    origin_ = fmt::format("http://127.0.0.1:{}", port_);
    return true;
  }

  // Shell ---------------------------------------------------------------------------------------

  void emit(std::string_view event, const Json& payload) override {
    Json frame = {{"event", std::string(event)}, {"payload", payload}};
    hub_.broadcast("data: " + dump_json(frame) + "\n\n");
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
    std::thread server_thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto st = start(); !st) {
      log_error("set-up failed: {}", st.error().message);
      shutdown_server(server_thread);
      return 1;
    }
    if (options_.on_listening) options_.on_listening(fmt::format("{}/?token={}", origin_, token_));
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty() && stop_) break;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      run_guarded(task);
    }
    shutdown_server(server_thread);
    return exit_code_;
  }

 private:
  static void run_guarded(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      log_error("main-thread task failed: {}", e.what());
    }
  }

  void shutdown_server(std::thread& t) {
    closing_ = true;
    hub_.close_all();
    server_.stop();
    if (t.joinable()) t.join();
  }

  Status check_window(std::string_view label) {
    if (label != "main") return fail(fmt::format("window {} not found", label));
    return {};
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
    res.set_content(R"({"ok":false,"error":"forbidden"})", "application/json");
  }

  static void answer(httplib::Response& res, int status, bool ok, const Json& value) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump_json(bridge_reply(ok, value)), "application/json");
  }

  void routes() {
    server_.Post("/__bridge/invoke", [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
    server_.Get("/__bridge/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { asset(req, res); });
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    // The check must be made before the body is looked at, so nothing runs for a stranger.
    if (req.get_header_value("Origin") != origin_ || !bridge_ok(req, req.get_header_value("X-Velquin-Token"))) {
      forbid(res);
      return;
    }
    Invocation inv;
    inv.caller = Caller{true, "main", true};
    if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
      inv.name = req.get_param_value("cmd");
      if (inv.name.empty()) {
        answer(res, 400, false, Json("a bytes call names its command in the query (?cmd=NAME)"));
        return;
      }
    } else {
      auto body = parse_json(req.body);
      if (!body) {
        answer(res, 400, false, Json("invalid JSON body: " + body.error().message));
        return;
      }
      if (!body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string()) {
        answer(res, 400, false, Json("the body must be an object {\"cmd\": NAME, \"args\": {...}}"));
        return;
      }
      inv.name = (*body)["cmd"].get<std::string>();
      inv.args = body->contains("args") ? (*body)["args"] : Json::object();
    }
    auto done = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    inv.respond = [done, answered](bool ok, Json value) {
      if (answered->exchange(true)) return;
      done->set_value({ok, std::move(value)});
    };
    auto future = done->get_future();
    post_main([this, inv = std::move(inv)]() mutable { serve_call(std::move(inv), origin_); });
    // A call still running when the application closes is answered so, instead of holding the
    // server's shutdown until it ends.
    while (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
      if (closing_) {
        answer(res, 503, false, Json("the application is closing"));
        return;
      }
    }
    auto [ok, value] = future.get();
    answer(res, 200, ok, value);
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!bridge_ok(req, req.get_param_value("token"))) {
      forbid(res);
      return;
    }
    auto client = hub_.join();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [client](size_t, httplib::DataSink& sink) {
          std::unique_lock lk(client->mu);
          if (client->queue.empty() && !client->closed) client->cv.wait_for(lk, kKeepAlive);
          if (client->closed) return false;
          if (client->queue.empty()) {
            lk.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
          std::string frame = std::move(client->queue.front());
          client->queue.pop_front();
          lk.unlock();
          return sink.write(frame.data(), frame.size());
        },
        [this, client](bool) { hub_.leave(client); });
    // The first frame tells the page that its stream is open.
    std::lock_guard lk(client->mu);
    client->queue.push_back(": open\n\n");
  }

  void asset(const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req)) {
      forbid(res);
      return;
    }
    auto found = resolve_asset(*context().assets, req.path);
    if (!found) {
      res.status = 404;
      return;
    }
    res.set_header("Content-Security-Policy", context().content_security_policy);
    res.set_header("X-Content-Type-Options", "nosniff");
    // Only the build's hashed chunks can be cached for good.
    res.set_header("Cache-Control", found->key.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache");
    res.set_content(std::move(found->bytes), found->content_type);
  }

  HostOptions options_;
  httplib::Server server_;
  EventHub hub_;
  std::string token_;
  std::string origin_;
  int port_ = 0;
  std::atomic<bool> visible_{false};
  std::atomic<bool> closing_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  int exit_code_ = 0;
};

}  // namespace

std::unique_ptr<HostBase> make_browser_host(AppContext ctx, StateRegistry& states,
                                            std::vector<std::unique_ptr<Plugin>>& plugins, HostHandlers handlers,
                                            Runtime& runtime, const HostOptions& options) {
  auto host = std::make_unique<BrowserHost>(std::move(ctx), states, plugins, std::move(handlers), runtime, options);
  if (auto r = host->init(); !r) {
    log_error("{}", r.error().message);
    return nullptr;
  }
  return host;
}

}  // namespace velquin::platform
