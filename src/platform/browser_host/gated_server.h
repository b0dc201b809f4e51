// The library's server with a door of its own. A connection waits in a HeadGate, holding no
// thread, until its request head is in; then the request is served on a pool thread, its reads
// bounded as a whole. So neither a client that trickles its head nor one left idle keeps a call
// from being served. A thread that has answered waits on its kept-alive connection for the next
// request, as long as the gate would have kept the connection, and serves it without passing
// through the gate: a page's calls come seconds apart as often as at once. It hands the
// connection back to the gate as soon as another connection finds no thread, and when the next
// head trickles in.
// Event streams and sockets, which live as long as their page, are served on threads of their own,
// so that however many are open every call still finds its thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/browser_host/connection_pool.h"

namespace velquin::platform {

class GatedServer final : public httplib::Server {
 public:
  struct Limits {
    // For a request head to arrive, and for a kept-alive connection to send its next one.
    std::chrono::milliseconds head_timeout{5000};
    // For each wait for bytes of a request, and for the whole of one (head and body).
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::milliseconds request_timeout{60000};
    std::chrono::milliseconds write_timeout{30000};
    // Requests served at once; the others wait their turn, in the order their heads came in.
    std::size_t max_connections = 64;
    // GET requests for these paths live as long as their page (event streams, sockets), served at
    // most `max_streams` at once.
    std::vector<std::string> stream_paths;
    std::size_t max_streams = 16;
  };

  explicit GatedServer(Limits limits);
  ~GatedServer() override;

  // Once bound: the library listens with a backlog of five, and a burst of callers past it would
  // be reset rather than queued.
  void widen_backlog();
  // Before stop(): hands no connection on any more and waits for the requests being served, so
  // nothing the handlers use is touched once it returns; false when some were still being served
  // after `grace` (the server must then be kept for good).
  bool drain(std::chrono::milliseconds grace = std::chrono::milliseconds::max());

  // The connection the calling thread is serving (from a handler or a content provider), or -1.
  static int serving_socket();
  // From a handler that speaks on the connection itself from now on (a WebSocket): the library's
  // answer is not written, and the connection is closed once the handler returns.
  static void take_serving_socket();

 private:
  bool process_and_close_socket(socket_t sock) override;
  void dispatch(int fd);
  void serve(socket_t sock);
  enum class Next { Head, Gate, Idle };
  Next await_next_head(int fd);
  void ask_leave(std::uint64_t threads);
  bool take_leave();

  Limits limits_;
  // Counts the threads waiting on their connection that are to hand it back to the gate.
  int leave_ = -1;
  ConnectionPool calls_;
  ConnectionPool streams_;
  HeadGate gate_;
};

}  // namespace velquin::platform
