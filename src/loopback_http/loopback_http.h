// The small HTTP/1.1 that the core's loopback servers speak: one request per connection read
// whole, one reply, then the connection is dropped. Request reading, reply writing, the header
// filters and fixed header sets the proxies share, and the accept loop that serves them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "url/url.h"

namespace velquin::loopback_http {

using HeaderList = std::vector<HttpHeader>;

struct ProxyRequest {
  std::string method;
  std::string path;  // the request target as sent, query included
  HeaderList headers;
  std::string body;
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
};

inline constexpr std::string_view kHeadTooLarge = "headers too large or cut off";
inline constexpr std::string_view kHeadRefused = "head_refused";

// Reads one request from a connected socket through a duplicate of its handle, so `fd` stays
// open for the reply. Writes nothing.
Result<ProxyRequest> read_proxy_request(int fd, const RequestLimits& limits = {});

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

HeaderList giga_cors_headers(std::optional<std::string_view> requested_headers);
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
};

// Starts the accept loop on a thread of its own for the life of the process: every connection
// gets a thread that runs `handle` and then closes the socket.
Status start_accept_loop(Listener listener, std::function<void(int fd)> handle, ServeOptions options = {});

}  // namespace velquin::loopback_http
