// What the sign-in tests, the conformance client and the bench share: a browser that opens the
// authorization page and follows its redirect once, as a user who approves at once would, back to
// the loopback callback; and the context of a tool call on a started connection.
#pragma once

#include <string>

#include "base/base.h"
#include "mcp/mcp.h"

namespace velquin::mcp_oauth {

// What the browser saw: the authorization endpoint's answer and then the callback page's.
struct BrowserVisit {
  int authorize_status = 0;
  int callback_status = 0;
  std::string callback_page;
};

inline BrowserVisit follow_authorization(const std::string& page) {
  BrowserVisit visit;
  HttpClient client(HttpClientOptions{std::chrono::seconds(15), std::chrono::seconds(5)});
  HttpRequest first;
  first.url = page;
  auto answered = client.send(first);
  if (!answered) return visit;
  visit.authorize_status = answered->status;
  auto location = answered->header_values("Location");
  if (location.empty()) return visit;
  HttpRequest second;
  second.url = location.front();
  auto back = client.send(second);
  if (!back) return visit;
  visit.callback_status = back->status;
  visit.callback_page = back->body;
  return visit;
}

// `started`: the answer of the connection's start.
inline mcp::McpRequestContext call_context(const Json& started, std::string operation,
                                           const std::string& account = "acc-1") {
  mcp::McpRequestContext c;
  c.scope = {account, "ws"};
  c.chatId = "chat";
  c.runId = "run";
  c.operationId = std::move(operation);
  c.connectionBinding = *mcp::read_mcp_binding(started["_velquinBinding"]);
  return c;
}

}  // namespace velquin::mcp_oauth
