// A search state whose engines and sources are the loopback stand-in, with short timings.
#pragma once

#include "../../testing/fake-search/fake_search_server.h"
#include "web_search/web_search.h"

namespace velquin::web_search::testing {

inline SearchSettings settings_for(const fake_search::FakeSearchServer& server) {
  SearchSettings s;
  // The three DuckDuckGo and Google addresses use distinct host names, because replies and rest
  // times are kept per host.
  s.endpoints.duckduckgo_html = server.url("html.duckduckgo.test", "/html/");
  s.endpoints.duckduckgo_lite = server.url("lite.duckduckgo.test", "/lite/");
  s.endpoints.bing_web = server.url("www.bing.test", "/search");
  s.endpoints.bing_images = server.url("www.bing.test", "/images/search");
  // Replies are registered by path without a host, so Google gets its own path; sharing /search
  // would serve it Bing's page.
  s.endpoints.google = server.url("www.google.test", "/google/search");
  s.endpoints.duckduckgo_domain = "duckduckgo.test";
  s.timings.host_spacing = std::chrono::milliseconds(5);
  s.timings.retry_second = std::chrono::milliseconds(1000);
  s.timings.page_budget = std::chrono::milliseconds(5000);
  s.timings.source_budget = std::chrono::milliseconds(5000);
  // Without this policy the page reader refuses loopback addresses, and source checks would fail.
  s.policy = server.policy();
  return s;
}

struct SearchFixture {
  // Must stay declared before state: members are built in declaration order, and state's
  // initializer reads the server's addresses.
  fake_search::FakeSearchServer server;
  SearchState state{settings_for(server)};

  // The engines answer with these fixture pages ("" leaves the path unanswered: 404).
  void engines(const std::string& html, const std::string& lite, const std::string& bing) {
    auto set = [&](const std::string& path, const std::string& name) {
      if (!name.empty()) server.set_page(path, name);
    };
    set("/html/", html);
    set("/lite/", lite);
    set("/search", bing);
  }
};

// Flattens each attempt to engine:ok:count, such as "google:true:3", keeping the order of the
// attempts so one comparison checks order, outcome and count together.
inline std::vector<std::string> engines_tried(const Json& result) {
  std::vector<std::string> out;
  for (const Json& a : result["enginesTried"])
    out.push_back(fmt::format("{}:{}:{}", a["engine"].get<std::string>(), a["ok"].get<bool>(), a["count"].get<int>()));
  return out;
}

// Keeps the order of the results, so comparisons also check ranking.
inline std::vector<std::string> result_urls(const Json& result) {
  std::vector<std::string> out;
  for (const Json& r : result["results"]) out.push_back(r["url"].get<std::string>());
  return out;
}

}  // namespace velquin::web_search::testing
