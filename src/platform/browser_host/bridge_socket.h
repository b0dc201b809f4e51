// The bridge's calls over one WebSocket per page. After a pause a fetch costs a page some 4 ms each
// way, its request set up anew in the browser's network service; a message on an open socket
// costs under one. Each text message is one call and gets one text message back, whenever its
// answer is ready; what the messages say is the host's business, not the socket's.
#pragma once

#include <wslay/wslay.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velquin::platform {

// The Sec-WebSocket-Accept value the handshake answers a client's Sec-WebSocket-Key with.
std::string websocket_accept(std::string_view key);

class BridgeSocket : public std::enable_shared_from_this<BridgeSocket> {
 public:
  // Sends one answer, from any thread, at most once; dropped once the socket has closed.
  using Reply = std::function<void(std::string_view)>;
  using OnMessage = std::function<void(std::string message, Reply reply)>;

  // `fd`: the connection, its handshake answered; `max_message`: the longest message taken.
  BridgeSocket(int fd, std::size_t max_message);
  ~BridgeSocket();
  BridgeSocket(const BridgeSocket&) = delete;
  BridgeSocket& operator=(const BridgeSocket&) = delete;

  bool usable() const { return ctx_ != nullptr && wake_ >= 0; }
  // Serves the connection on this thread until the peer closes it, it breaks, or close() has been
  // answered. `on_message` runs on this thread and must not wait for the answer.
  void run(const OnMessage& on_message);
  // Asks run() to end, from any thread: the peer is sent a close, and given a second to answer it.
  void close();

 private:
  static ssize_t recv_cb(wslay_event_context_ptr, std::uint8_t* buf, std::size_t len, int, void* self);
  static ssize_t send_cb(wslay_event_context_ptr, const std::uint8_t* data, std::size_t len, int flags, void* self);
  static void message_cb(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* self);
  void send(std::string_view text);
  void wake();
  // One turn of reading and writing what is ready; false once the connection is done.
  bool turn(bool readable, std::deque<std::string>& inbox);
  void linger();

  int fd_;
  int wake_ = -1;
  std::mutex mu_;  // guards the library's context and what follows
  wslay_event_context_ptr ctx_ = nullptr;
  std::deque<std::string> received_;
  bool close_asked_ = false;
  bool close_sent_ = false;
  bool done_ = false;
};

// The sockets open now, so that the host's end closes them all.
class SocketHub {
 public:
  // Null when the hub has closed or the socket could not be set up.
  std::shared_ptr<BridgeSocket> join(int fd, std::size_t max_message);
  void leave(const std::shared_ptr<BridgeSocket>& socket);
  void close_all();

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<BridgeSocket>> sockets_;
  bool closed_ = false;
};

}  // namespace velquin::platform
