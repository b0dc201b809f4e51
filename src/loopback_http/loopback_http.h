// The small HTTP/1.1 that the core's loopback servers speak: one request per connection read
// whole, one reply, then the connection is dropped. Request reading, reply writing, the header
// filters and fixed header sets the proxies share, and the accept loop that serves them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "url/url.h"

namespace velquin::loopback_http {

using HeaderList = std::vector<HttpHeader>;

// The bytes of request bodies one server holds at once, across all its connections. A body's
// buffer is counted as it is allocated, before a byte is read into it, until its request is dropped.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}
  bool take(std::size_t n);
  void give(std::size_t n);
  std::size_t held() const;
  std::size_t total() const { return total_; }

 private:
  const std::size_t total_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
};

struct ProxyRequest {
  std::string method;
  std::string path;  // the request target as sent, query included
  HeaderList headers;
  std::string body;
  // The body's share of the server's budget, given back with the request.
  std::shared_ptr<void> budget_share;
};

// Bounds on what one client may make the reader hold or wait for. The head limit is the
// protocol's; the others keep a hostile or stuck client from holding memory or a thread.
struct RequestLimits {
  std::size_t request_line = 65536;
  std::size_t head = 65536;
  std::size_t chunk_line = 4096;
  std::size_t trailer = 65536;
  std::size_t body = 64u << 20;
  std::chrono::milliseconds read_timeout{30000};
  // When set, sees the request line and headers before any body byte is read; false stops the
  // read there with the code kHeadRefused, so a refused client never makes us take its body.
  std::function<bool(const ProxyRequest& head)> accept_head;
  // The whole request, head and body, from the first read on: a client that keeps sending a
  // byte now and then is let go all the same.
  std::chrono::milliseconds request_deadline{60000};
  // Shared by the server's connections; none: each request is bounded by `body` alone.
  std::shared_ptr<BodyBudget> bodies;
  // Budget bytes charged for each byte a body's buffer holds: a server whose handling holds every
  // body once more for a while (a parse that copies its strings) charges 2.
  std::size_t body_charge = 1;
};

inline constexpr std::string_view kHeadTooLarge = "headers too large or cut off";
inline constexpr std::string_view kHeadRefused = "head_refused";
// The error code of a request refused because the server holds as many bodies as it may now.
inline constexpr std::string_view kBodiesBusy = "busy";
// The error code of a request whose body is larger than the server ever takes.
inline constexpr std::string_view kBodyTooLarge = "too_large";

// Reads one request from a connected socket, which stays open for the reply. Writes nothing. A
// body the server's budget cannot take now fails with the code kBodiesBusy; one past the limit of
// a request or past the whole budget, with kBodyTooLarge.
Result<ProxyRequest> read_proxy_request(int fd, const RequestLimits& limits = {});

// What a proxy says of a body it refuses: while the budget is held by others (503), and for one
// it never takes (413), to which the size it takes is added in parentheses.
struct BodyRefusalTexts {
  std::string_view busy;
  std::string_view too_large;
};
// Answers a request that the reader refused for its body, then reads and drops what the caller
// still sends (within the request's limits) before the connection is closed: closing on unread
// bytes resets the connection, and the caller, still sending, would lose the answer with it.
// False, with nothing written, for a failure of another kind.
bool refuse_body(int fd, const Error& error, const BodyRefusalTexts& texts, const RequestLimits& limits);

// Status line, the headers in order, Content-Length, "Connection: close", then the body.
// Write failures are dropped: a peer that went away gets nothing.
void write_proxy_response(int fd, std::uint16_t status, std::string_view reason, const HeaderList& headers,
                          std::string_view body);
// {"error":{"message":…}} behind the CORS headers.
void write_proxy_json_error(int fd, std::uint16_t status, std::string_view reason, std::string_view message);
// Writes every byte (retrying partial and interrupted writes); false when the peer is gone.
bool write_all(int fd, std::string_view bytes);
// The same, telling how many bytes went out before the peer went away.
std::size_t write_until_gone(int fd, std::string_view bytes);

// The CORS headers of the proxies; the requested header names are echoed only when they are a
// plain list of names.
HeaderList giga_cors_headers(std::optional<std::string_view> requested_headers);
// A path below a proxy's route that names only ordinary segments: none empty ("//"), none "." or
// ".." written plainly or percent-encoded, no encoded "/" or backslash, no backslash. Such a
// path means the same to every upstream, whatever it normalises.
bool is_plain_relative_path(std::string_view path);
HeaderList proxy_json_headers();

bool is_hop_by_hop_header(std::string_view name);
bool is_chunked_transfer(std::string_view value);
bool header_is_not_content_length(std::string_view name);
// The first header of that name, ASCII case ignored.
const HttpHeader* find_header(const HeaderList& headers, std::string_view name);
bool iequals_ascii(std::string_view a, std::string_view b);

std::string url_origin_text(const url::Url& url);

// The standard reason phrase of a status; empty when it has none.
std::string_view reason_phrase(int status);

// Removes leading and trailing characters with the Unicode White_Space property.

// ---------------------------------------------------------------------------------------------
// Listening

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

// A TCP listener on 127.0.0.1 at `port`, or at a port the system picks when it is 0.
Result<Listener> bind_loopback_listener(std::uint16_t port = 0);

struct ServeOptions {
  // Connections served at once; one past it is closed unread.
  std::size_t max_connections = 128;
  // A write that cannot go on for this long fails, so a client that stops reading frees its thread.
  std::chrono::milliseconds write_timeout{60000};
  // A connection is served only once its request head is in; one whose head takes longer is
  // closed. At most `max_waiting` wait so; past that the one waiting longest is closed.
  std::chrono::milliseconds head_timeout{10000};
  std::size_t max_waiting = 1024;
};

// Serves the listener on threads of its own for the life of the process: every connection whose
// request head has arrived is run by `handle` on one of them and then closed.
Status start_accept_loop(Listener listener, std::function<void(int fd)> handle, ServeOptions options = {});

}  // namespace velquin::loopback_http
