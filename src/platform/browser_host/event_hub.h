// The browser host's event streams: every page's stream gets each frame broadcast, and the thread
// that writes a stream sleeps until a frame comes, the keep-alive is due, the host closes, or the
// page on the other end has gone (a reload closes the old page's stream; it must not hold its
// thread until the next write fails).
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace velquin::platform {

// One connected stream.
class EventClient {
 public:
  enum class Next { Frame, Idle, End };

  EventClient();
  ~EventClient();
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  bool usable() const { return wake_ >= 0; }
  void push(std::string frame);
  void close();
  // Waits for the next frame (Frame, with `frame` set), at most `idle` (Idle); End once the
  // stream is closed or the peer of the connection `peer` has hung up or half-closed it.
  Next next(int peer, std::chrono::milliseconds idle, std::string& frame);

 private:
  std::mutex mu_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  int wake_ = -1;
};

class EventHub {
 public:
  // A stream that joins once the hub has closed is closed from the start: it would otherwise
  // hold its thread past the host's end. Null when no wake-up descriptor was to be had.
  std::shared_ptr<EventClient> join();
  void leave(const std::shared_ptr<EventClient>& c);
  void broadcast(const std::string& frame);
  void close_all();

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<EventClient>> clients_;
  bool closed_ = false;
};

}  // namespace velquin::platform
