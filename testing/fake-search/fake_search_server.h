// A loopback stand-in for the search engines and the sites they point to. Every path answers
// what the test set for it (a fixture page from pages/, a status, headers, a redirect); every
// request is recorded. "{{ORIGIN}}" in a body becomes the server's own origin, and
// "{{ORIGIN_FORM}}" the same form-encoded, so fixture links can lead back here.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_tools/agent_tools.h"
#include "url/url.h"

namespace velquin::fake_search {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

struct Seen {
  std::string method;
  std::string host;
  std::string path;
  std::string target;  // as sent, query included
  std::string query;   // the decoded parameters (a form body's too)
  std::string body;
  std::map<std::string, std::string> headers;
};

// The compiler cache makes __FILE__ relative to the build folder, where the test programs live,
// so a relative one is read from the program's folder rather than from whatever folder runs it.
inline std::filesystem::path pages_dir() {
  std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  if (here.is_relative()) here = std::filesystem::read_symlink("/proc/self/exe").parent_path() / here;
  return here / "pages";
}

inline std::string page(const std::string& name) {
  std::ifstream in(pages_dir() / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FakeSearchServer {
 public:
  // Names under ".test" that the searches' resolver maps to this server.
  static constexpr const char* kHosts[] = {"html.duckduckgo.test", "lite.duckduckgo.test", "www.bing.test",
                                           "www.google.test", "sources.test", "other.test"};

  FakeSearchServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeSearchServer() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string origin(std::string_view host = "sources.test") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_);
  }
  std::string url(std::string_view host, std::string_view path) const { return origin(host) + std::string(path); }

  void set(const std::string& path, Reply reply) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(reply);
  }
  void set_page(const std::string& path, const std::string& fixture, std::string content_type = "text/html; charset=utf-8") {
    set(path, Reply{200, page(fixture), std::move(content_type)});
  }
  void redirect(const std::string& path, const std::string& target) {
    set(path, Reply{302, "", "text/plain", {{"Location", target}}});
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t hits(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& s : seen_) n += s.path == path;
    return n;
  }

  // The resolver and address policy that let the page reader reach this server.
  agent_tools::AddressPolicy policy() const {
    agent_tools::AddressPolicy p;
    p.allow = [](const agent_tools::IpAddress& ip) {
      return agent_tools::is_public_address(ip) || ip == *agent_tools::IpAddress::parse("127.0.0.1");
    };
    p.resolve = [](const std::string& host, std::uint16_t) -> Result<std::vector<agent_tools::IpAddress>> {
      for (const char* h : kHosts)
        if (host == h) return std::vector<agent_tools::IpAddress>{*agent_tools::IpAddress::parse("127.0.0.1")};
      return fail("Name or service not known");
    };
    return p;
  }

 private:
  std::string expand(std::string body) const {
    for (auto [marker, value] : {std::pair<std::string, std::string>{"{{ORIGIN_FORM}}", url::form_encode(origin())},
                                 std::pair<std::string, std::string>{"{{ORIGIN}}", origin()}}) {
      for (std::size_t at; (at = body.find(marker)) != std::string::npos;) body.replace(at, marker.size(), value);
    }
    return body;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lk(mu_);
      Seen s{req.method, req.get_header_value("Host"), req.path, req.target, "", req.body, {}};
      for (auto& [k, v] : req.params) s.query += (s.query.empty() ? "" : "&") + k + "=" + v;
      for (auto& [k, v] : req.headers) s.headers[k] = v;
      seen_.push_back(std::move(s));
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      reply = it->second;
    }
    res.status = reply.status;
    for (auto& [k, v] : reply.headers) res.set_header(k, expand(v));
    res.set_content(expand(reply.body), reply.content_type);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
};

}  // namespace velquin::fake_search
