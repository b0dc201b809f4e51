/*
 * Tests held model streams, the check of outgoing requests and the stored step words, using a
 * scripted HTTP server on loopback, a manual clock and temporary folders. A stream test opens a
 * step, releases pieces of the answer, reads them back by offset and often compares how many
 * requests reached the server. Released pieces stay in one list shared by all connections, so a
 * later request is answered from the first piece again. Hold times pass by advancing the clock and
 * calling sweep, while wait_until waits in real time for work on other threads. The last test goes
 * through the command dispatcher, with a lambda as the kernel.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "step_streams/step_streams.h"
#include "support/support.h"

namespace velquin::step_streams {
namespace {

using namespace std::chrono_literals;

// Polls in real time, independent of the manual clock. The condition is tested before the
// deadline, so one that already holds succeeds whatever the limit. It runs on the caller's thread
// and must do its own locking.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A model server on a loopback socket whose answers go on only as the test lets them: each
// answer is a chunked event stream of the pieces released so far, ended once the test finishes it.
class GatedModel {
 public:
  explicit GatedModel(std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Request-Id: req-1\r\n"
                                         "Transfer-Encoding: chunked\r\n\r\n")
      : head_(std::move(head)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and the system picks a free one; getsockname below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is set up and every member the loop uses exists.
    accept_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: stop_ is set under the lock and announced, then the accept thread is
  // joined, because it alone appends to served_ and does so without the lock. Only then can
  // served_ be walked, and the listening socket is closed once nothing polls it.
  ~GatedModel() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    accept_.join();
    for (auto& t : served_) t.join();
    ::close(fd_);
  }

  std::string url(std::string_view path = "/v1/chat/completions") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // A piece is kept after it is sent, since each connection counts its own progress through the
  // list. Pieces must not be empty: a chunk of size 0 is what ends a chunked body.
  void release(std::string piece) {
    std::lock_guard lk(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  // Holds for later connections too: they get the pieces released so far and then the end, without
  // waiting.
  void finish() {
    std::lock_guard lk(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // Counts requests already read from the socket, so it can lag behind an open that has returned;
  // tests wait for the number they need.
  int asked() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(requests_.size());
  }
  // Counts connections whose client left or whose write failed. Answers ended by finish or by the
  // destructor are not included.
  int gone() const { return gone_.load(); }
  std::string request(std::size_t i) const {
    std::lock_guard lk(mu_);
    return requests_.at(i);
  }

 private:
  // A closed connection counts as readable too, so callers must still tell data from end of
  // stream. A failed poll gives false, like a timeout.
  bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
      }
      // The short wait bounds how long the destructor has to wait for the loop to look at stop_
      // again.
      if (!readable(fd_, 20)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) served_.emplace_back([this, c] { serve(c); });
    }
  }
  // The whole request: its head and the body its Content-Length announces.
  std::string read_request(int c) {
    // Returns early with whatever has arrived if the client closes, a read fails or five seconds
    // pass without data, so a broken request shows up in the test's comparison and does not hang
    // the server.
    std::string got;
    char buf[8192];
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = got.find("Content-Length: ");
        // The header name with its colon and space is 16 characters, and stoul stops at the line's
        // end. With the blank line found at 200 and a length of 30, the request is whole at 200 +
        // 4 + 30 = 234 bytes. The name is matched by exact case; without it the body counts as
        // empty.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + length) return got;
      }
      if (!readable(c, 5000)) return got;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Records the request before sending anything, so a client that has seen part of the answer is
  // already counted by asked. The loop then sends pieces, ends the answer, or checks that the
  // client is still there.
  void serve(int c) {
    std::string req = read_request(c);
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    bool ok = write_fully(c, head_) == 0;
    std::size_t sent = 0;
    while (ok) {
      std::unique_lock lk(mu_);
      // The timeout lets the loop fall through to the disconnect check below even when the test
      // releases nothing.
      cv_.wait_for(lk, 20ms, [&] { return stop_ || finished_ || sent < pieces_.size(); });
      if (stop_) break;
      // Checked before finished_, so pieces released ahead of finish all go out before the closing
      // chunk.
      if (sent < pieces_.size()) {
        std::string piece = pieces_[sent++];
        // The write happens without the lock, so a slow client cannot block release or other
        // connections. The piece was copied first because the vector may reallocate meanwhile.
        lk.unlock();
        // The size is in hex and counts bytes: "data: one\n\n" is 11 bytes and goes out as "b", a
        // line break, the piece and a line break.
        ok = write_fully(c, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)) == 0;
        continue;
      }
      if (finished_) {
        lk.unlock();
        (void)write_fully(c, "0\r\n\r\n");
        break;
      }
      lk.unlock();
      // a client that went away reads as readable with nothing to read
      if (readable(c, 0)) {
        char b;
        // Only 0, the orderly close, marks the client as gone. MSG_DONTWAIT keeps the check from
        // blocking, and a stray byte is read and dropped.
        if (::recv(c, &b, 1, MSG_DONTWAIT) == 0) ok = false;
      }
    }
    // Leaving through stop_ or after the closing chunk keeps ok true, so neither is counted.
    if (!ok) ++gone_;
    ::close(c);
  }

  std::string head_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Guards pieces_, requests_, finished_ and stop_. gone_ is atomic because serve raises it after
  // letting go of the lock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pieces_;
  std::vector<std::string> requests_;
  bool finished_ = false;
  bool stop_ = false;
  std::atomic<int> gone_{0};
  std::thread accept_;
  std::vector<std::thread> served_;
};

// Two calls with the same url differ only in attempt and attach, so they name the same step of the
// same run. Tests change single fields from there to see what still matches.
StepRequest step_of(const std::string& url, std::string attempt = "attempt:1", bool attach = false) {
  StepRequest r;
  r.run_id = "run-1";
  r.work_id = "work:1";
  r.attempt_id = std::move(attempt);
  r.step = "[3,2,0,0]";
  r.attach = attach;
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-local"}, {"X-Velquin-Run-Id", "run-1"}};
  // The Cyrillic word takes 12 bytes for 6 letters, so a Content-Length counted in characters
  // would fall short of the body.
  r.body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"привет"}]})";
  return r;
}

// Reads from `offset` until the answer holds `want` bytes or ends: the bytes, and the last read.
std::pair<std::string, StepRead> read_until(HeldStreams& streams, const std::string& id, std::size_t want,
                                            std::uint64_t offset = 0) {
  // `want` is a minimum: a read that brings more is kept whole. SIZE_MAX can't be reached, so with
  // it only the end, an error or a failed read stops the loop.
  std::string got;
  StepRead last;
  while (got.size() < want) {
    // The third argument becomes true once a read has brought the status.
    auto r = streams.read(id, offset, last.status.has_value());
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value; the break below ends the loop instead.
    EXPECT_TRUE(r) << r.error().message;
    if (!r) break;
    // Each read replaces the one before, so the status, headers and error a test checks are those
    // of the final read.
    last = *r;
    got += r->data;
    offset = r->next;
    if (r->done || r->error) break;
  }
  return {got, last};
}

// With the manual clock in the settings, a stream's hold runs out only when the test advances it.
StepStreamSettings quick(const testing::ManualClock& clock) {
  StepStreamSettings s;
  s.clock = clock.clock();
  s.read_wait = 2s;
  return s;
}

TEST(HeldStreams, APageThatTakesTheStepBackReadsItFromItsStartAndTheModelIsAskedOnce) {
  GatedModel model;
  testing::ManualClock clock;
  HeldStreams streams(quick(clock));
  auto first = streams.open(step_of(model.url()));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->attached);
  model.release("data: one\n\n");
  model.release("data: two\n\n");
  // Two events of 11 bytes each make 22, so this returns while the answer is still open.
  auto [seen, head] = read_until(streams, first->stream_id, 22);
  EXPECT_EQ(seen, "data: one\n\ndata: two\n\n");
  ASSERT_TRUE(head.status);
  EXPECT_EQ(*head.status, 200);
  // The server sent three headers; Transfer-Encoding describes the connection and is not passed
  // on. Names arrive in lower case.
  ASSERT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(head.headers[0].name, "content-type");
  EXPECT_EQ(head.headers[1].value, "req-1");

  // The page goes away; the one that takes the run back asks the same step under a new attempt.
  auto again = streams.open(step_of(model.url(), "attempt:2", true));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->attached);
  EXPECT_EQ(again->stream_id, first->stream_id);
  model.release("data: three\n\n");
  model.finish();
  // Starts at offset 0 again: the first reader's reads have not used up the bytes.
  auto [whole, end] = read_until(streams, again->stream_id, SIZE_MAX);
  EXPECT_EQ(whole, "data: one\n\ndata: two\n\ndata: three\n\n");
  EXPECT_TRUE(end.done);
  EXPECT_EQ(model.asked(), 1);

  // What the model server saw is what the page sent: its headers, its body.
  std::string req = model.request(0);
  EXPECT_TRUE(req.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << req;
  for (const char* h : {"Content-Type: application/json\r\n", "Authorization: Bearer sk-local\r\n", "X-Velquin-Run-Id: run-1\r\n"})
    EXPECT_NE(req.find(h), std::string::npos) << h;
  EXPECT_TRUE(req.ends_with(step_of(model.url()).body));
}

// Holds one stream open and asks for its step with one thing changed at a time. Only an attaching
// request with the same run, step and address joins it; a new attempt id alone makes no
// difference.
TEST(HeldStreams, WhatATakenBackStepMayReadAndWhatItAsksAnew) {
  GatedModel model;
  testing::ManualClock clock;
  HeldStreams streams(quick(clock));
  auto held = streams.open(step_of(model.url()));
  ASSERT_TRUE(held);
  struct Case {
    std::string name;
    std::function<void(StepRequest&)> change;
    bool attached;
  };
  const Case cases[] = {
      {"a first attempt of the same step", [](StepRequest&) {}, true},
      {"a retried attempt", [](StepRequest& r) { r.attach = false; }, false},
      {"another step of the run", [](StepRequest& r) { r.step = "[4,3,0,0]"; }, false},
      {"another run", [](StepRequest& r) { r.run_id = "run-2"; }, false},
      {"another endpoint", [&](StepRequest& r) { r.url = model.url("/v1/responses"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = step_of(model.url(), "attempt:x", true);
    c.change(r);
    auto opened = streams.open(r);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->attached, c.attached);
    // A new stream is cancelled so that a later case can't attach to it. The attached one is
    // `held` itself and must live on for the read after the loop.
    if (!c.attached) streams.cancel(opened->stream_id);
  }
  // Read to its end once, a stream is nobody's to take up again.
  model.finish();
  auto [body, end] = read_until(streams, held->stream_id, SIZE_MAX);
  EXPECT_TRUE(end.done);
  auto after = streams.open(step_of(model.url(), "attempt:3", true));
  ASSERT_TRUE(after);
  // The request asked to attach and matches the step, yet a new stream opens, because the old one
  // was read to its end.
  EXPECT_FALSE(after->attached);
}

TEST(HeldStreams, TwoReadersEachGetTheWholeAnswer) {
  GatedModel model;
  testing::ManualClock clock;
  HeldStreams streams(quick(clock));
  auto a = streams.open(step_of(model.url()));
  auto b = streams.open(step_of(model.url(), "attempt:2", true));
  // Checked before the threads start: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the process.
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->stream_id, b->stream_id);
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "data: " + std::to_string(i) + "\n\n";
  std::pair<std::string, StepRead> got_a, got_b;
  // Both readers start before any piece is released, so their reads interleave with the arrivals.
  // Each keeps its own offset and writes only its own result, which is looked at after the join.
  std::thread ra([&] { got_a = read_until(streams, a->stream_id, SIZE_MAX); });
  std::thread rb([&] { got_b = read_until(streams, b->stream_id, SIZE_MAX); });
  for (int i = 0; i < 50; ++i) model.release("data: " + std::to_string(i) + "\n\n");
  model.finish();
  ra.join();
  rb.join();
  EXPECT_EQ(got_a.first, expected);
  EXPECT_EQ(got_b.first, expected);
  EXPECT_TRUE(got_a.second.done && got_b.second.done);
  EXPECT_EQ(model.asked(), 1);
}

TEST(HeldStreams, AStreamNobodyReadsIsCutAndForgotten) {
  GatedModel model;
  testing::ManualClock clock;
  auto settings = quick(clock);
  HeldStreams streams(settings);
  auto live = streams.open(step_of(model.url()));
  ASSERT_TRUE(live);
  model.release("data: one\n\n");
  // The server must have the connection before the stream is cut, or gone would have nothing to
  // count.
  ASSERT_TRUE(wait_until([&] { return model.asked() == 1; }));
  // One second short of the hold, so the sweep must leave the stream alone.
  clock.advance(settings.unread_hold - 1s);
  streams.sweep();
  // still held: the page that comes back within the hold finds it
  auto back = streams.open(step_of(model.url(), "attempt:2", true));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->attached);
  // A full hold counted from the second open, so the stream is due even if taking it back started
  // the time anew.
  clock.advance(settings.unread_hold);
  streams.sweep();
  ASSERT_TRUE(wait_until([&] { return streams.held() == 0; }));
  // the model server was let go, and nothing of the answer is left to read
  ASSERT_TRUE(wait_until([&] { return model.gone() == 1; }));
  auto read = streams.read(live->stream_id, 0, false);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "stream_missing");

  // a finished answer read to its end goes once nobody has read it for the shorter time
  auto done = streams.open(step_of(model.url(), "attempt:3"));
  ASSERT_TRUE(done);
  model.finish();
  auto [body, end] = read_until(streams, done->stream_id, SIZE_MAX);
  ASSERT_TRUE(end.done);
  // Read to its end but still held, for a second reader.
  EXPECT_EQ(streams.held(), 1u);
  // Exactly the hold, with no margin: idle time equal to the limit is already enough for the
  // sweep.
  clock.advance(settings.drained_hold);
  streams.sweep();
  EXPECT_TRUE(wait_until([&] { return streams.held() == 0; }));
}

TEST(HeldStreams, AStopEndsTheStreamForEveryReader) {
  GatedModel model;
  testing::ManualClock clock;
  HeldStreams streams(quick(clock));
  auto a = streams.open(step_of(model.url()));
  ASSERT_TRUE(a);
  ASSERT_TRUE(wait_until([&] { return model.asked() == 1; }));
  std::optional<Result<StepRead>> waiting;
  // The read may begin before or after the cancel below, and both orders must end in the same
  // error. No piece is released, so there is no data that could answer it first.
  std::thread reader([&] { waiting = streams.read(a->stream_id, 0, true); });
  streams.cancel(a->stream_id);
  reader.join();
  // Two checks in one: the read returned at all, and what it returned is an error.
  ASSERT_TRUE(waiting && !*waiting);
  EXPECT_EQ(waiting->error().code, "stream_missing");
  EXPECT_TRUE(wait_until([&] { return model.gone() == 1; }));
  EXPECT_EQ(streams.held(), 0u);
}

TEST(HeldStreams, FailuresAndLimits) {
  testing::ManualClock clock;
  auto settings = quick(clock);
  // Small bounds, so that two opens fill the places and a second short event breaks the byte
  // limit.
  settings.max_streams = 2;
  settings.max_stream_bytes = 16;
  HeldStreams streams(settings);

  // nobody listens: no answer at all, and nothing held to take up again
  testing::ReservedPort closed;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed.number()) + "/v1/chat/completions";
  auto nowhere = streams.open(step_of(nobody));
  ASSERT_TRUE(nowhere);
  auto [none, failed] = read_until(streams, nowhere->stream_id, SIZE_MAX);
  EXPECT_EQ(failed.error, "provider_unavailable");
  // No status tells a server that never answered from one that answered with an error.
  EXPECT_FALSE(failed.status);
  auto retried = streams.open(step_of(nobody, "attempt:2", true));
  ASSERT_TRUE(retried);
  EXPECT_FALSE(retried->attached);
  // This one was never read to its end, so it would go on taking one of the two places.
  streams.cancel(retried->stream_id);

  GatedModel model;
  auto big = streams.open(step_of(model.url()));
  ASSERT_TRUE(big);
  model.release("data: twelve\n\n");
  // The event is 14 bytes, just under the limit of 16.
  auto [kept, within] = read_until(streams, big->stream_id, 14);
  EXPECT_EQ(kept, "data: twelve\n\n");
  model.release("data: more than the limit\n\n");
  // The second event is 27 bytes, which would make 41. Reading on from 14 gives the error and no
  // data: the piece that breaks the limit is not handed over even in part.
  auto [rest, cut] = read_until(streams, big->stream_id, SIZE_MAX, within.next);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(cut.error, "response_limit");
  // An offset beyond the bytes kept gives the same code as an unknown stream.
  EXPECT_EQ(streams.read(big->stream_id, 1000, true).error().code, "stream_missing");
  // a failure told to its reader goes as a finished answer does
  clock.advance(settings.drained_hold);
  streams.sweep();
  ASSERT_TRUE(wait_until([&] { return streams.held() == 0; }));

  // the streams held at once are bounded, and an unknown stream is refused
  auto second = streams.open(step_of(model.url(), "attempt:2"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(streams.open(step_of(model.url(), "attempt:3")));
  // Two streams nobody has read fill both places, so a third open fails even though the request
  // itself is fine.
  EXPECT_FALSE(streams.open(step_of(model.url(), "attempt:4")));
  EXPECT_EQ(streams.read("no-such-stream", 0, false).error().code, "stream_missing");
  // one a reader has had to its end (here the bound's refusal) makes room at once: it stayed only
  // for a second reader
  model.finish();
  auto [whole, end] = read_until(streams, second->stream_id, SIZE_MAX);
  // The server replays both earlier pieces to this new connection, so it runs into the byte limit
  // as the first one did.
  ASSERT_EQ(end.error, "response_limit");
  // Takes the place of the stream just read to its end, which is why reading that one below finds
  // nothing.
  EXPECT_TRUE(streams.open(step_of(model.url(), "attempt:5")));
  EXPECT_EQ(streams.read(second->stream_id, 0, true).error().code, "stream_missing");
}

TEST(HeldStreams, AnErrorStatusIsAnAnswerToo) {
  // The head carries the whole answer, its 10-byte body included, so Content-Length ends it and
  // finish is never called.
  GatedModel model("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\nContent-Length: 10\r\n\r\nslow down!");
  testing::ManualClock clock;
  HeldStreams streams(quick(clock));
  auto s = streams.open(step_of(model.url()));
  ASSERT_TRUE(s);
  auto [body, end] = read_until(streams, s->stream_id, SIZE_MAX);
  EXPECT_EQ(body, "slow down!");
  ASSERT_TRUE(end.status);
  EXPECT_EQ(*end.status, 429);
  EXPECT_TRUE(end.done);
}

TEST(StepRequests, ThePageReachesNoMoreThanItsOwnFetchMay) {
  StepStreamSettings settings;
  // Fixed answers in place of real name lookups. Any name not listed gets a public address, so the
  // localhost case passes only if localhost is not looked up here.
  settings.resolve = [](const std::string& host, std::uint16_t) -> Result<std::vector<agent_tools::IpAddress>> {
    if (host == "gpu.lan") return std::vector{*agent_tools::IpAddress::parse("192.168.1.20")};
    // A private address comes first and a public one second, so a check of the first address alone
    // would let this name through over plain http.
    if (host == "rebound.example") return std::vector{*agent_tools::IpAddress::parse("10.0.0.1"), *agent_tools::IpAddress::parse("8.8.8.8")};
    return std::vector{*agent_tools::IpAddress::parse("93.184.216.34")};
  };
  struct Case {
    std::string name;
    std::string url;
    std::vector<HttpHeader> headers;
    bool ok;
    // The addresses the connection must be tied to, in order. Empty, as in the https cases, means
    // that none are expected.
    std::vector<std::string> pinned = {};
  };
  const std::vector<HttpHeader> plain = {{"Content-Type", "application/json"}};
  const Case cases[] = {
      {"https to any host", "https://api.example/v1/chat/completions", plain, true},
      {"responses", "https://api.example/v1/responses", plain, true},
      {"a local server's chat", "http://127.0.0.1:11434/api/chat", plain, true, {"127.0.0.1"}},
      {"localhost", "http://localhost:1234/v1/chat/completions", plain, true, {"127.0.0.1", "::1"}},
      {"a private name, pinned to what it was", "http://gpu.lan:8000/v1/chat/completions", plain, true, {"192.168.1.20"}},
      {"plain http to a public address", "http://93.184.216.34/v1/chat/completions", plain, false},
      {"plain http to a public name", "http://models.example/v1/chat/completions", plain, false},
      {"a name with a public address among its own", "http://rebound.example/v1/chat/completions", plain, false},
      {"not a model endpoint", "https://api.example/v1/files", plain, false},
      {"a query", "https://api.example/v1/chat/completions?x=1", plain, false},
      {"a user name", "https://u@api.example/v1/chat/completions", plain, false},
      {"another scheme", "ftp://api.example/v1/chat/completions", plain, false},
      {"a header the transport owns", "https://api.example/v1/chat/completions", {{"Host", "evil.example"}}, false},
      {"a cookie", "https://api.example/v1/chat/completions", {{"Cookie", "a=b"}}, false},
      {"a proxy header", "https://api.example/v1/chat/completions", {{"Proxy-Authorization", "x"}}, false},
      {"a line break in a value", "https://api.example/v1/chat/completions", {{"X-Note", "a\r\nHost: x"}}, false},
      {"a header of the page's own", "https://api.example/v1/chat/completions", {{"X-Velquin-Attempt-Id", "attempt:1"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRequest r = step_of(c.url);
    r.headers = c.headers;
    auto got = outgoing_request(r, settings);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? got->url : got.error().message);
    // A refused request has nothing further to compare.
    if (!got) continue;
    std::vector<std::string> pinned;
    for (const auto& p : got->pinned) pinned.push_back(p.ip);
    EXPECT_EQ(pinned, c.pinned);
    // A redirect could lead to an address that never went through these checks.
    EXPECT_FALSE(got->follow_redirects);
  }
  StepRequest large = step_of("https://api.example/v1/chat/completions");
  // One byte over the bound, on an address accepted above, so the size is what gets it refused.
  large.body.assign(settings.max_request_body + 1, 'x');
  EXPECT_FALSE(outgoing_request(large, settings));
}

TEST(StepWords, TheWordsShownOutliveTheCoreAndBelongToTheirAccount) {
  testing::TempDir dir;
  const Json parts = {{{"type", "reasoning"}, {"text", "думаю"}}, {{"type", "text"}, {"text", "слово0 слово1"}}};
  {
    // The inner scope destroys this store before the next is made, so what is read later can only
    // come from the folder.
    StepWords words(dir.path());
    ASSERT_TRUE(words.keep("acc", "run-1", "work:1", parts));
    ASSERT_TRUE(words.keep("acc", "run-2", "work:7", {{{"type", "text"}, {"text", "другое"}}}));
  }
  // a store made again over the same folder, as after a restart of the core
  StepWords words(dir.path());
  // run-3 was never kept; it is simply missing from the answer and does not make the read fail.
  auto read = words.read("acc", {"run-1", "run-2", "run-3"});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Json({{"run-1", {{"workId", "work:1"}, {"parts", parts}}},
                         {"run-2", {{"workId", "work:7"}, {"parts", {{{"type", "text"}, {"text", "другое"}}}}}}}));
  EXPECT_EQ(*words.read("other", {"run-1"}), Json::object());
  // none forgets them
  ASSERT_TRUE(words.keep("acc", "run-1", "work:1", Json::array()));
  // The run's key is gone altogether, not left with an empty list.
  EXPECT_FALSE(words.read("acc", {"run-1"})->contains("run-1"));

  struct Case {
    std::string name;
    std::string run;
    Json parts;
  };
  // Each case spoils one thing and leaves the rest valid. The last text is 2^21 = 2,097,152
  // characters long.
  const Case refused[] = {
      {"a run id that is a path", "../x", parts},
      {"not a list", "run-1", Json::object()},
      {"a part of another kind", "run-1", {{{"type", "image"}, {"text", "x"}}}},
      {"a text that is no text", "run-1", {{{"type", "text"}, {"text", 5}}}},
      {"more than a step holds", "run-1", {{{"type", "text"}, {"text", std::string(std::size_t{1} << 21, 'x')}}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(words.keep("acc", c.run, "work:1", c.parts));
  }
}

// Keeps five runs with room for three. Their file times are set to 10, 9, 8, 7 and 6 hours ago, so
// run-0 and run-1 are the oldest and drop out, leaving run-2 to run-4.
TEST(StepWords, TheOldestRunsGoPastTheBound) {
  testing::TempDir dir;
  StepWords words(dir.path(), 3);
  const Json parts = {{{"type", "text"}, {"text", "x"}}};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(words.keep("acc", "run-" + std::to_string(i), "work:1", parts));
    // the files' times tell the order apart
    std::error_code ec;
    // The name repeats the store's own scheme, the hash of account, line break and run id, and
    // must change with it. The error code is ignored, so a wrong name would leave the real write
    // times in place without a failure here.
    fs::last_write_time(dir.path() / (sha256_hex("acc\nrun-" + std::to_string(i)) + ".json"),
                        fs::file_time_type::clock::now() - std::chrono::hours(10 - i), ec);
  }
  auto read = words.read("acc", {"run-0", "run-1", "run-2", "run-3", "run-4"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 3u);
  EXPECT_FALSE(read->contains("run-0"));
  EXPECT_TRUE(read->contains("run-4"));
}

}  // namespace
}  // namespace velquin::step_streams

namespace velquin::step_streams {
namespace {

// Through the dispatcher, as the page calls it: an attempt's first request may carry its BeginAttempt,
// which goes to the kernel before the model is asked, and the model is asked only once it is admitted.
TEST(StepOpenCommand, AnAttemptsFirstRequestCarriesItsAdmission) {
  GatedModel model;
  testing::ManualClock clock;
  testing::TempDir dir;
  testing::FakeShell shell;
  auto streams = std::make_shared<HeldStreams>(quick(clock));
  std::vector<Json> kernel_saw;
  // The handler below captures this by reference, so assigning to it changes the kernel's next
  // reply without registering the commands again.
  Result<Json> kernel_says = Json{{"accepted", true}, {"attemptId", "attempt:1"}};
  commands::CommandTable table;
  register_step_stream_commands(table, streams, std::make_shared<StepWords>(dir.path()), [&](commands::Call&, Json command) {
    kernel_saw.push_back(std::move(command));
    return kernel_says;
  });
  const Json begin = {{"command", "BeginAttempt"}, {"scope", {{"accountId", "acc"}, {"workspaceId", "desktop"}}}, {"executorId", "e-1"},
                      {"workId", "work:1"}, {"attemptId", "attempt:1"}, {"estimatedInputTokens", 12}, {"contextEstimateScale", 1},
                      {"maxOutputTokens", 100}, {"report", {{"version", 1}, {"status", "started"}}}};
  // Sends one command as the page would and returns its answer. attach is true by default, yet the
  // first open still starts a new stream, since there is none to join.
  auto open = [&](Json admit, std::string url, std::string attempt = "attempt:1", bool attach = true) {
    Json args = {{"step", {{"runId", "run-1"}, {"workId", "work:1"}, {"attemptId", attempt}, {"step", "[0,0]"}, {"attach", attach}}},
                 {"url", url}, {"headers", Json::array({Json::array({"Content-Type", "application/json"})})}, {"body", "{}"}, {"admit", admit}};
    auto pending = testing::make_call("model_step_open", std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  };

  struct Case {
    std::string name;
    Result<Json> kernel;
    Json admit;
    std::string url;
    // what the page reads: the kernel's reply, whether a stream opened, the open's failure
    bool asks_kernel, opens;
    std::string error;
  };
  // The step sent with it says attempt:1, so this mismatch has to be caught before the kernel is
  // asked.
  auto other = begin;
  other["attemptId"] = "attempt:9";
  auto complete = begin;
  complete["command"] = "Complete";
  const std::string refused_path = "Адрес модели не принят: это не адрес ответа модели";
  const Case cases[] = {
      {"queued", Json{{"queued", true}}, begin, model.url(), true, false, ""},
      {"refused", Json{{"accepted", false}, {"reason", "budget_exhausted"}}, begin, model.url(), true, false, ""},
      {"the kernel's error", fail("Kernel: work_not_claimed"), begin, model.url(), true, false, "Kernel: work_not_claimed"},
      {"another attempt's", Json{{"accepted", true}}, other, model.url(), false, false, "Запрос шага модели не принят: его попытка не та, что просит допуска"},
      {"another kernel command", Json{{"accepted", true}}, complete, model.url(), false, false, "Запрос шага модели не принят: его попытка не та, что просит допуска"},
      {"admitted, to an address that is no model's", Json{{"accepted", true}}, begin, model.url("/v1/models"), true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel_saw.clear();
    kernel_says = c.kernel;
    auto answer = open(c.admit, c.url);
    // The kernel gets the page's command once and unchanged, or nothing at all.
    EXPECT_EQ(kernel_saw, c.asks_kernel ? std::vector<Json>{c.admit} : std::vector<Json>{});
    // A kernel error or a mismatched command fails the whole call. Being queued or refused does
    // not: the call succeeds and hands over the kernel's reply without a stream.
    if (!c.error.empty()) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, c.error);
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["admission"], *c.kernel);
    EXPECT_FALSE(answer.value.contains("streamId"));
    if (c.url != model.url()) {
      // The attempt is already admitted when the address is refused, so the page gets both the
      // admission and the reason no stream opened.
      EXPECT_EQ(answer.value["openError"], refused_path);
    }
  }
  // None of the cases above reached the model, so the counts below start from zero.
  EXPECT_EQ(model.asked(), 0);

  // Admitted: the request goes, once; the same step asked again by a page that took the run back reads it.
  kernel_says = Json{{"accepted", true}, {"attemptId", "attempt:1"}};
  auto admitted = open(begin, model.url());
  ASSERT_TRUE(admitted.ok) << admitted.value.dump();
  EXPECT_EQ(admitted.value["admission"], *kernel_says);
  EXPECT_EQ(admitted.value["attached"], false);
  ASSERT_TRUE(wait_until([&] { return model.asked() == 1; }));
  auto again = begin;
  // Changed together with the step's attempt in the next call, since the two must agree.
  again["attemptId"] = "attempt:2";
  auto taken = open(again, model.url(), "attempt:2");
  ASSERT_TRUE(taken.ok) << taken.value.dump();
  EXPECT_EQ(taken.value["streamId"], admitted.value["streamId"]);
  EXPECT_EQ(taken.value["attached"], true);
  // a request that carries none opens as it always did
  kernel_saw.clear();
  // A null admission is treated as none. attach is false, so the model is asked a second time
  // although the same step is still held.
  auto plain = open(nullptr, model.url(), "attempt:3", false);
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_FALSE(plain.value.contains("admission"));
  EXPECT_TRUE(kernel_saw.empty());
  ASSERT_TRUE(wait_until([&] { return model.asked() == 2; }));
  model.finish();
}

}  // namespace
}  // namespace velquin::step_streams
