/*
 * Tests the loopback HTTP pieces over real sockets: the request reader with its limits, the
 * response writer, the header rules and the accept loop. Reader tests push bytes through a
 * connected pair, with a thread on the client end, and compare the parsed request or the error
 * text. Accept loop tests start a server whose handler can hold a request until it is released,
 * which pins down how many connections are being served at a given moment. Several tests depend on
 * a socket being closed or shut down, as that is what ends a read.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "loopback_http/loopback_http.h"
#include "support/support.h"

namespace velquin::loopback_http {
namespace {

// A real loopback connection: the client end writes `bytes` (and closes unless told to stay
// open), the server end is handed to the reader.
struct Connection {
  int client = -1;
  int server = -1;
  std::thread writer;
  Connection() {
    // The connection can be made and accepted on one thread because the kernel completes the
    // handshake in the listener's queue before accept is called. The listener is closed once its
    // single connection is taken.
    auto l = bind_loopback_listener();
    EXPECT_TRUE(l);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l->port);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = ::accept(l->fd, nullptr, nullptr);
    ::close(l->fd);
  }
  // The server end goes first, so a writer blocked on a reader that gave up is released.
  ~Connection() {
    if (server >= 0) ::close(server);
    if (writer.joinable()) writer.join();
    if (client >= 0) ::close(client);
  }
  // Call it at most once per connection: assigning to a thread that is still joinable ends the
  // program.
  void send_and_close(std::string_view bytes) {
    // The thread owns a copy of the bytes, since the caller's view may be gone before they are
    // written. Writing from the test's own thread could block for good once the socket buffers
    // fill, as nothing would be reading yet.
    writer = std::thread([fd = client, b = std::string(bytes)] {
      // The end of sending follows even after a failed write, so the reader meets end of input
      // instead of waiting for more.
      write_all(fd, b);
      ::shutdown(fd, SHUT_WR);
    });
  }
  // Reads until the peer ends its side, so the server end must be shut down or closed first or
  // this blocks.
  std::string read_all_client() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(client, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

Result<ProxyRequest> read_bytes(std::string_view bytes, const RequestLimits& limits = {}) {
  Connection c;
  c.send_and_close(bytes);
  auto r = read_proxy_request(c.server, limits);
  // The reader leaves the connection open: it still takes a reply.
  EXPECT_TRUE(write_all(c.server, "x"));
  return r;
}

// Builds a header block of exactly the given number of bytes, final blank line included. The total
// must be 2 or at least 7, because the shortest header line takes five bytes and a smaller
// remainder would make line - 5 wrap around.
std::string head_of_size(std::size_t total) {
  // "X: " + filler + "\r\n" lines, then the blank line's "\r\n".
  std::string head;
  std::size_t left = total - 2;
  while (left > 0) {
    std::size_t line = std::min<std::size_t>(left, 1000);
    // Keeps the last piece long enough to be a line with a value. With 1003 bytes left, a full
    // line would leave 3, so this one takes 997 and the last takes 6.
    if (left - line > 0 && left - line < 6) line = left - 6;
    head += "X: " + std::string(line - 5, 'a') + "\r\n";
    left -= line;
  }
  return head + "\r\n";
}

TEST(ReadProxyRequest, ReadsRequestLinesHeadsAndBodies) {
  struct Case {
    const char* name;
    std::string input;
    // Both are kept as sent: the path with its query and the method in its original case.
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    // Bytes past the announced length are left out, so "helloEXTRA" with length 5 gives "hello". A
    // length that does not parse, such as "5x", counts as no body instead of an error. Chunk sizes
    // are hexadecimal, so both "1a" and "1A" announce 26 bytes, and trailer lines do not join the
    // headers.
    std::string body;
  };
  const Case cases[] = {
      {"plain get", "GET /models?x=1 HTTP/1.1\r\n\r\n", "GET", "/models?x=1", {}, ""},
      {"host keeps its port, spaces trimmed, colonless line skipped",
       "POST /a HTTP/1.1\r\n  Host :  127.0.0.1:8080  \r\nnot a header\r\nX-Y: 1\r\n\r\n",
       "POST", "/a", {{"Host", "127.0.0.1:8080"}, {"X-Y", "1"}}, ""},
      {"unicode spaces trimmed", "GET / HTTP/1.1\r\nA:\u00a0v\u2003\r\n\r\n", "GET", "/", {{"A", "v"}}, ""},
      {"method case kept", "options * HTTP/1.1\r\n\r\n", "options", "*", {}, ""},
      {"sized body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "POST", "/", {{"Content-Length", "5"}},
       "hello"},
      {"plus sign length", "POST / HTTP/1.1\r\ncontent-length: +3\r\n\r\nabc", "POST", "/", {{"content-length", "+3"}},
       "abc"},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", "POST", "/",
       {{"Content-Length", "5x"}}, ""},
      {"chunked wins over length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 2\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST", "/", {{"Transfer-Encoding", "gzip, chunked"}, {"Content-Length", "2"}}, "abc"},
      {"chunk extension and capitals",
       "POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n1a;ext=1\r\n" + std::string(26, 'a') + "\r\n1A\r\n" +
           std::string(26, 'b') + "\r\n0\r\nTrailer: x\r\n\r\n",
       "POST", "/", {{"Transfer-Encoding", "CHUNKED"}}, std::string(26, 'a') + std::string(26, 'b')},
      {"other transfer coding falls back to length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab", "POST", "/",
       {{"Transfer-Encoding", "gzip"}, {"Content-Length", "2"}}, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_bytes(c.input);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->path, c.path);
    std::vector<std::pair<std::string, std::string>> got;
    // Copied to plain pairs so that order, spelling and duplicates are all part of the comparison.
    for (const auto& h : r->headers) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, c.headers);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(ReadProxyRequest, FailsWithTheTextOfWhatWentWrong) {
  struct Case {
    const char* name;
    std::string input;
    // The text tells the stages apart. "1a ;x" fails as a bad digit because the space before the
    // semicolon stays part of the number, while an empty size line and one past 64 bits have texts
    // of their own.
    std::string error;
  };
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"nothing sent", "", "empty request"},
      {"blank request line", "\r\n", "empty request"},
      {"one word", "GET\r\n\r\n", "no path"},
      {"cut before the blank line", "GET / HTTP/1.1\r\nA: b\r\n", "headers too large or cut off"},
      {"invalid utf-8", "GET / HTTP/1.1\r\nA: \xff\r\n\r\n", "stream did not contain valid UTF-8"},
      {"body shorter than its length", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "failed to fill whole buffer"},
      {"empty chunk size", chunked + "\r\n", "cannot parse integer from empty string"},
      {"space before extension", chunked + "1a ;x\r\n", "invalid digit found in string"},
      {"chunk size past 64 bits", chunked + "1ffffffffffffffff\r\n", "number too large to fit in target type"},
      {"chunk cut short", chunked + "5\r\nab", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_bytes(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(ReadProxyRequest, HeadOfExactly64KiBIsAcceptedAndOneByteMoreIsNot) {
  // The budget covers the header lines and the closing blank line, while the request line in front
  // is not counted.
  std::string exact = head_of_size(65536);
  ASSERT_EQ(exact.size(), 65536u);
  auto ok = read_bytes("GET / HTTP/1.1\r\n" + exact);
  ASSERT_TRUE(ok) << ok.error().message;
  // 65536 less the blank line's two bytes is 65534: 65 lines of 1000 bytes and one of 534.
  EXPECT_EQ(ok->headers.size(), 66u);

  std::string over = head_of_size(65537);
  ASSERT_EQ(over.size(), 65537u);
  auto refused = read_bytes("GET / HTTP/1.1\r\n" + over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "headers too large or cut off");

  // One endless header line is refused once it passes the budget, not held whole.
  auto endless = read_bytes("GET / HTTP/1.1\r\nA: " + std::string(200000, 'a'));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message, "headers too large or cut off");
}

TEST(ReadProxyRequest, BoundsWhatAClientCanMakeItHoldOrWaitFor) {
  // Tiny limits let short inputs reach each bound, and the 200 ms timeout keeps the stalled client
  // at the end from slowing the test.
  RequestLimits small;
  small.request_line = 64;
  small.chunk_line = 32;
  small.trailer = 32;
  small.body = 100;
  small.read_timeout = std::chrono::milliseconds(200);
  struct Case {
    const char* name;
    std::string input;
    // The forty zeros before the 1 still spell a chunk of one byte, so the line's length is
    // refused and not its value. In the last case hexadecimal 40 is 64: the first chunk fits in
    // 100, and the second is refused on its size line, as 64 + 64 = 128.
    std::string error;
  };
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"long request line", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", "request line too long"},
      {"long chunk line", chunked + std::string(40, '0') + "1\r\n", "chunk size line too long"},
      {"long trailer", chunked + "0\r\n" + std::string(40, 't') + "\r\n\r\n", "trailer too large"},
      // A huge announced length is refused before anything is reserved for it.
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", "request body too large"},
      {"huge chunk", chunked + "ffffffffffffffff\r\n", "request body too large"},
      {"chunks add up past the cap", chunked + "40\r\n" + std::string(64, 'a') + "\r\n40\r\n", "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_bytes(c.input, small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }

  // A client that sends part of a request and then goes quiet is let go.
  Connection quiet;
  // The blank line is withheld and the socket stays open, so the reader sees neither the end of
  // the head nor the end of input.
  write_all(quiet.client, "GET / HTTP/1.1\r\nA: b\r\n");
  auto stalled = read_proxy_request(quiet.server, small);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "read timed out");
}

// Bodies count against the server's budget from the moment they are announced until their
// request is dropped; a body past what is left is refused as busy, and the budget comes back.
TEST(ReadProxyRequest, BodiesHeldAtOnceStayWithinTheServersBudget) {
  RequestLimits limits;
  // Shared by pointer, so every read given these limits draws on the same 100 bytes.
  limits.bodies = std::make_shared<BodyBudget>(100);
  auto post = [](std::size_t n) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'a');
  };
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    // Keeping this result alive is what keeps its 80 bytes charged for the rest of the block.
    auto held = read_bytes(post(80), limits);
    ASSERT_TRUE(held);
    EXPECT_EQ(limits.bodies->held(), 80u);
    struct Case {
      const char* name;
      std::string input;
    };
    // The first is refused on its length, as 80 + 30 passes 100. The second gets its first chunk
    // in (hexadecimal a is 10, making 90) and is refused at the next (hexadecimal 14 is 20, making
    // 110).
    const Case refused[] = {
        {"announced length", post(30)},
        {"chunks", chunked + "a\r\n" + std::string(10, 'b') + "\r\n14\r\n" + std::string(20, 'c') + "\r\n0\r\n\r\n"},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.name);
      auto r = read_bytes(c.input, limits);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, kBodiesBusy);
      // Back at 80 for the chunked case too, so the 10 bytes already taken for its first chunk
      // were returned on failure.
      EXPECT_EQ(limits.bodies->held(), 80u);
    }
    // 80 + 20 fills the budget exactly, which is allowed. The result is a temporary, so its share
    // is back before the next line.
    EXPECT_TRUE(read_bytes(post(20), limits));
    EXPECT_EQ(limits.bodies->held(), 80u);
  }
  EXPECT_EQ(limits.bodies->held(), 0u);
  // A body as large as the whole budget fits again, which it would not if a single byte had stayed
  // charged.
  EXPECT_TRUE(read_bytes(post(100), limits));
}

// A client that keeps sending a byte now and then never lets a single wait run out; the whole
// request is bounded all the same.
TEST(ReadProxyRequest, ARequestThatTricklesInIsCutOffAtItsDeadline) {
  RequestLimits limits;
  // Longer than the whole deadline, so the error can come from the deadline alone and not from a
  // single slow read.
  limits.read_timeout = std::chrono::milliseconds(500);
  limits.request_deadline = std::chrono::milliseconds(400);
  struct Case {
    const char* name;
    std::string prefix;
  };
  const Case cases[] = {
      {"head", "GET / HTTP/1.1\r\n"},
      {"body", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    std::atomic<bool> stop{false};
    conn.writer = std::thread([&, fd = conn.client] {
      if (!write_all(fd, c.prefix)) return;
      // A hundred bytes 50 ms apart would take about five seconds, far past the 400 ms deadline,
      // and no gap comes near the 500 ms read timeout.
      for (int i = 0; i < 100 && !stop; ++i) {
        if (!write_all(fd, "a")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto r = read_proxy_request(conn.server, limits);
    stop = true;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "request took too long");
  }
}

TEST(WriteProxyResponse, WritesTheExactBytesOfRepliesAndJsonErrors) {
  {
    Connection c;
    write_proxy_response(c.server, 204, "No Content", {}, "");
    ::shutdown(c.server, SHUT_WR);
    // A reply without a body still announces a length of zero, so the client need not wait for
    // more.
    EXPECT_EQ(c.read_all_client(), "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  {
    Connection c;
    write_proxy_json_error(c.server, 404, "Not Found", "x");
    ::shutdown(c.server, SHUT_WR);
    // The length counts the bytes of the JSON text: 20 up to the message value, 3 for the quoted x
    // and 2 closing braces make 25.
    EXPECT_EQ(c.read_all_client(),
              "HTTP/1.1 404 Not Found\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: authorization, content-type, accept\r\n"
              "Access-Control-Max-Age: 600\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 25\r\n"
              "Connection: close\r\n"
              "\r\n"
              "{\"error\":{\"message\":\"x\"}}");
  }
  {
    Connection c;
    write_proxy_json_error(c.server, 401, "Unauthorized", "ключ");
    ::shutdown(c.server, SHUT_WR);
    // Text outside ASCII goes out as UTF-8 and not as escape sequences.
    EXPECT_NE(c.read_all_client().find("{\"error\":{\"message\":\"ключ\"}}"), std::string::npos);
  }
  {
    Connection c;
    write_proxy_response(c.server, 200, "", {{"A", "b"}}, "hi");
    ::shutdown(c.server, SHUT_WR);
    // An empty reason still leaves the space after the status code, and the caller's headers come
    // before the length and connection lines.
    EXPECT_EQ(c.read_all_client(), "HTTP/1.1 200 \r\nA: b\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  }
}

TEST(HeaderRules, FiltersAndFixedSets) {
  // Names match whatever their case. Content-Length is in this set as well.
  for (const char* n : {"te", "Host", "UPGRADE", "trailer", "Connection", "Keep-Alive", "KEEP-ALIVE", "content-length",
                        "Proxy-Connection", "transfer-encoding"})
    EXPECT_TRUE(is_hop_by_hop_header(n)) << n;
  // The proxy authentication headers are not filtered, and "tee" shows that the whole name must
  // match and not just its start.
  for (const char* n : {"proxy-authorization", "proxy-authenticate", "authorization", "content-type", "tee"})
    EXPECT_FALSE(is_hop_by_hop_header(n)) << n;
  EXPECT_TRUE(is_chunked_transfer("gzip, CHUNKED"));
  EXPECT_FALSE(is_chunked_transfer("gzip"));
  EXPECT_FALSE(header_is_not_content_length("Content-LENGTH"));
  EXPECT_TRUE(header_is_not_content_length("content-type"));
  auto cors = giga_cors_headers("x-a, x-b");
  ASSERT_EQ(cors.size(), 4u);
  // The third header carries the caller's list of allowed headers unchanged.
  EXPECT_EQ(cors[2].value, "x-a, x-b");
  auto json = proxy_json_headers();
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1].name, "Cache-Control");
  // The scheme's default port is dropped from the origin while another port is kept. A data URL
  // has no host to name, so its origin is the text "null".
  for (auto [input, origin] : std::vector<std::pair<std::string, std::string>>{
           {"https://api.example.com/v1", "https://api.example.com"},
           {"https://api.example.com:443/v1", "https://api.example.com"},
           {"https://api.example.com:8443/v1", "https://api.example.com:8443"},
           {"data:text/plain,hi", "null"}}) {
    auto u = url::parse(input);
    ASSERT_TRUE(u) << input;
    EXPECT_EQ(url_origin_text(*u), origin) << input;
  }
}

// A server of one thread, at most one connection served at once, whose handler holds a "/hold"
// request until `release` and answers every request with its path.
struct OneThreadServer {
  std::uint16_t port = 0;
  // Shared with the handler, which runs on a thread of the accept loop and may outlast this
  // object. A promise can be fulfilled once, so send a server at most one "/hold".
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  // If a test ends early without releasing, destroying this promise makes the future ready and
  // frees the waiting handler.
  std::promise<void> release;

  explicit OneThreadServer(ServeOptions opts = {}) {
    auto l = bind_loopback_listener();
    EXPECT_TRUE(l);
    if (!l) return;
    port = l->port;
    // Overrides whatever cap the caller passed; the other options are kept.
    opts.max_connections = 1;
    std::shared_future<void> go = release.get_future().share();
    // Both captures are by value, because the loop goes on after the constructor returns.
    EXPECT_TRUE(start_accept_loop(*l, [go, started = started](int fd) {
      auto req = read_proxy_request(fd);
      if (req && req->path == "/hold") {
        started->set_value();
        go.wait();
      }
      // A request that could not be read is answered with "unread", so it cannot be mistaken for a
      // connection that was closed without a reply.
      write_proxy_response(fd, 200, "OK", {}, req ? req->path : "unread");
    }, opts));
  }
};

TEST(AcceptLoop, ClosesConnectionsPastTheCapUnread) {
  OneThreadServer server;
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Stops on an error as well as at the end, so a connection that is reset reads as empty text,
  // like one that is closed.
  auto read_all = [](int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  };
  int first = connect();
  ASSERT_TRUE(write_all(first, "GET /hold HTTP/1.1\r\n\r\n"));
  // Until the handler reports in, the slot might still be free and the second connection could be
  // served.
  server.started->get_future().wait();
  int second = connect();
  ASSERT_TRUE(write_all(second, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(read_all(second), "");
  ::close(second);
  server.release.set_value();
  EXPECT_NE(read_all(first).find("/hold"), std::string::npos);
  ::close(first);
}

// Connections go to threads that are kept: many in turn and a burst up to the cap never take
// more threads than the cap, one past the cap is closed unread, and every slot frees again.
TEST(AcceptLoop, ServesEveryConnectionOnNoMoreThreadsThanTheCap) {
  constexpr std::size_t kCap = 3;
  auto l = bind_loopback_listener();
  ASSERT_TRUE(l);
  // Owned jointly with the handler, whose threads may still use it when the test returns.
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> holding{0};
    std::promise<void> release;
    // Must stay below release, since members are initialised in the order they are declared.
    std::shared_future<void> go = release.get_future().share();
  };
  auto seen = std::make_shared<Seen>();
  ServeOptions opts;
  opts.max_connections = kCap;
  ASSERT_TRUE(start_accept_loop(*l, [seen](int fd) {
    {
      std::lock_guard lock(seen->mutex);
      seen->threads.insert(std::this_thread::get_id());
    }
    auto req = read_proxy_request(fd);
    if (req && req->path == "/hold") {
      ++seen->holding;
      seen->go.wait();
    }
    write_proxy_response(fd, 200, "OK", {}, req ? req->path : "unread");
  }, opts));
  // Sends the request and returns without reading, so several can be open at once. The caller owns
  // the descriptor until it hands it to answer, which closes it.
  auto ask = [&](std::string_view path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l->port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(write_all(fd, "GET " + std::string(path) + " HTTP/1.1\r\n\r\n"));
    return fd;
  };
  auto answer = [](int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  };
  // The second round shows that slots used by the first burst are free again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(answer(ask("/one")).ends_with("/one"));
    // Parallel askers, each waiting for its answer.
    std::vector<std::future<std::string>> burst;
    // The async policy is needed for a real burst: a deferred task would not run until its get,
    // one after another.
    for (std::size_t i = 0; i < kCap; ++i) burst.push_back(std::async(std::launch::async, [&] { return answer(ask("/b")); }));
    for (auto& f : burst) EXPECT_TRUE(f.get().ends_with("/b"));
  }
  std::vector<int> held;
  // The connections are opened without reading their answers, as the first read would block on a
  // request that is being held. The wait below makes sure that every slot is taken before one more
  // connection is tried.
  for (std::size_t i = 0; i < kCap; ++i) held.push_back(ask("/hold"));
  while (seen->holding.load() < static_cast<int>(kCap)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answer(ask("/past-the-cap")), "");
  seen->release.set_value();
  for (int fd : held) EXPECT_TRUE(answer(fd).ends_with("/hold"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answer(ask("/after")).ends_with("/after"));
  // Serving threads may still exist, so the set is read under the same lock they write it with.
  std::lock_guard lock(seen->mutex);
  EXPECT_LE(seen->threads.size(), kCap);
}

// Connections whose heads trickle in, or never come, hold no serving thread: with every
// thread's worth of them open, a plain request is still answered. They are closed at the head
// deadline, and past the waiting bound the oldest go first.
TEST(AcceptLoop, HeadsThatNeverFinishTakeNoServingThread) {
  auto l = bind_loopback_listener();
  ASSERT_TRUE(l);
  ServeOptions opts;
  opts.max_connections = 2;
  opts.head_timeout = std::chrono::milliseconds(3000);
  // 150 connections against 100 waiting places push out the 50 oldest.
  opts.max_waiting = 100;
  ASSERT_TRUE(start_accept_loop(*l, [](int fd) {
    auto req = read_proxy_request(fd);
    write_proxy_response(fd, 200, "OK", {}, req ? req->path : "unread");
  }, opts));
  // Holding the sockets here keeps them open from the client's side, so if one reads as ended it
  // was the server that closed it.
  std::vector<std::unique_ptr<testing::LoopbackSocket>> slow;
  for (int i = 0; i < 150; ++i) {
    slow.push_back(std::make_unique<testing::LoopbackSocket>(l->port));
    ASSERT_TRUE(slow.back()->connected());
    // Even ones stop in the middle of a header and odd ones stay silent, which covers both ways of
    // not finishing a head.
    if (i % 2 == 0) slow.back()->send("GET /slow HTTP/1.1\r\nX: ");
  }
  EXPECT_TRUE(testing::raw_http(l->port, "GET /plain HTTP/1.1\r\n\r\n").ends_with("/plain"));
  // A head finished late is still served; the first fifty were closed to make room, the others
  // at the head deadline.
  ASSERT_TRUE(slow[149]->send("GET /late HTTP/1.1\r\n\r\n"));
  // This one was silent so far. Being the newest of the batch, it was not among those closed to
  // make room.
  EXPECT_TRUE(slow[149]->read_all().ends_with("/late"));
  for (int i = 0; i < 149; ++i) EXPECT_EQ(slow[i]->read_all(), "") << i;
}

// While the only serving thread is busy the watch goes on without it: a head that never comes is
// closed at its deadline and a connection past the cap is closed unread. Once the thread is free
// it takes the watch back together with the connection still waiting, and serves it.
TEST(AcceptLoop, WatchesHeadsWhileEveryThreadServesAndHandsThemBack) {
  ServeOptions opts;
  opts.head_timeout = std::chrono::milliseconds(2000);
  OneThreadServer server(opts);
  const std::uint16_t port = server.port;
  testing::LoopbackSocket held(port);
  ASSERT_TRUE(held.send("GET /hold HTTP/1.1\r\n\r\n"));
  // From here on the only serving thread is known to be busy.
  server.started->get_future().wait();
  testing::LoopbackSocket silent(port);
  ASSERT_TRUE(silent.connected());
  // The head is complete, so this connection is ready to be served, but the one slot is taken. The
  // silent connection, whose head has not arrived, is still open at this point.
  EXPECT_EQ(testing::raw_http(port, "GET /past-the-cap HTTP/1.1\r\n\r\n"), "");
  // Returns when the server closes the connection at the head deadline, which happens while the
  // handler is still holding its thread.
  EXPECT_EQ(silent.read_all(), "");
  // Made once the silent one is gone, so its own deadline is a whole head time away.
  testing::LoopbackSocket late(port);
  // Left unfinished before the release, so this connection is still waiting for its head when the
  // thread becomes free.
  ASSERT_TRUE(late.send("GET /late HTTP/1.1\r\nX: "));
  server.release.set_value();
  EXPECT_TRUE(held.read_all().ends_with("/hold"));
  // A new request is served while the late head is still incomplete, so watching that head does
  // not tie up the single thread.
  EXPECT_TRUE(testing::raw_http(port, "GET /after HTTP/1.1\r\n\r\n").ends_with("/after"));
  // Completes the header begun as "X: ", which shows that the part read before the handover was
  // not lost.
  ASSERT_TRUE(late.send("1\r\n\r\n"));
  EXPECT_TRUE(late.read_all().ends_with("/late"));
}

}  // namespace
}  // namespace velquin::loopback_http
