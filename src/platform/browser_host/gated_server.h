// The library's server with a door of its own. A connection waits in a HeadGate, holding no
// thread, until its request head is in; then the request is served on a pool thread, its reads
// bounded as a whole, and a kept-alive connection goes back to the gate between requests. So
// neither a client that trickles its head nor one left idle keeps a call from being served. A
// thread that has answered waits a moment for the connection's next request first, which a page
// usually sends at once: it is then served without passing through the gate.
// Event streams, which live as long as their page, are served on threads of their own, so that
// however many are open every call still finds its thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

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
    // GET requests for this path are event streams, served at most `max_streams` at once.
    std::string stream_path;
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

 private:
  bool process_and_close_socket(socket_t sock) override;
  void dispatch(int fd);
  void serve(socket_t sock);
  bool next_head_soon(int fd) const;

  Limits limits_;
  ConnectionPool calls_;
  ConnectionPool streams_;
  HeadGate gate_;
};

}  // namespace velquin::platform
