#include "platform/browser_host/bridge_socket.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/base.h"

namespace velquin::platform {

namespace {

constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// How long a peer that was sent a close may take to answer it.
constexpr int kCloseAnswerMs = 1000;

}  // namespace

std::string websocket_accept(std::string_view key) {
  std::string text = std::string(key) + std::string(kHandshakeGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return base64_encode(std::span<const std::uint8_t>(digest, length));
}

BridgeSocket::BridgeSocket(int fd, std::size_t max_message) : fd_(fd) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wslay_event_callbacks callbacks{recv_cb, send_cb, nullptr, nullptr, nullptr, nullptr, message_cb};
  if (wslay_event_context_server_init(&ctx_, &callbacks, this) != 0) {
    ctx_ = nullptr;
    return;
  }
  // A longer message closes the socket (1009): the page sends long bodies by fetch instead.
  wslay_event_config_set_max_recv_msg_length(ctx_, max_message);
}

BridgeSocket::~BridgeSocket() {
  if (ctx_) wslay_event_context_free(ctx_);
  if (wake_ >= 0) ::close(wake_);
}

ssize_t BridgeSocket::recv_cb(wslay_event_context_ptr ctx, std::uint8_t* buf, std::size_t len, int, void* self) {
  ssize_t n;
  do n = ::recv(static_cast<BridgeSocket*>(self)->fd_, buf, len, 0);
  while (n < 0 && errno == EINTR);
  if (n > 0) return n;
  bool later = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  wslay_event_set_error(ctx, later ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
  return -1;
}

ssize_t BridgeSocket::send_cb(wslay_event_context_ptr ctx, const std::uint8_t* data, std::size_t len, int flags,
                              void* self) {
  int more = (flags & WSLAY_MSG_MORE) ? MSG_MORE : 0;
  ssize_t n;
  do n = ::send(static_cast<BridgeSocket*>(self)->fd_, data, len, MSG_NOSIGNAL | more);
  while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  bool later = errno == EAGAIN || errno == EWOULDBLOCK;
  wslay_event_set_error(ctx, later ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
  return -1;
}

// Runs inside wslay_event_recv, under the lock.
void BridgeSocket::message_cb(wslay_event_context_ptr ctx, const wslay_event_on_msg_recv_arg* arg, void* self) {
  auto* socket = static_cast<BridgeSocket*>(self);
  if (arg->opcode == WSLAY_TEXT_FRAME) {
    socket->received_.emplace_back(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
  } else if (arg->opcode == WSLAY_BINARY_FRAME && !socket->close_sent_) {
    wslay_event_queue_close(ctx, WSLAY_CODE_UNSUPPORTED_DATA, nullptr, 0);
    socket->close_sent_ = true;
  }
}

void BridgeSocket::wake() {
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void BridgeSocket::send(std::string_view text) {
  std::lock_guard lk(mu_);
  if (done_ || close_sent_) return;
  wslay_event_msg msg{WSLAY_TEXT_FRAME, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  if (wslay_event_queue_msg(ctx_, &msg) != 0) return;
  // Written from this thread while the connection takes it; what is left, run() writes.
  if (wslay_event_send(ctx_) != 0) done_ = true;
  if (done_ || wslay_event_want_write(ctx_)) wake();
}

void BridgeSocket::close() {
  std::lock_guard lk(mu_);
  close_asked_ = true;
  wake();
}

bool BridgeSocket::turn(bool readable, std::deque<std::string>& inbox) {
  std::lock_guard lk(mu_);
  if (done_) return false;
  if (readable && wslay_event_recv(ctx_) != 0) done_ = true;
  inbox.swap(received_);
  if (close_asked_ && !close_sent_ && !done_) {
    wslay_event_queue_close(ctx_, WSLAY_CODE_GOING_AWAY, nullptr, 0);
    close_sent_ = true;
  }
  // What is queued goes out, the close the library queues for a frame it refuses included.
  if (wslay_event_send(ctx_) != 0) done_ = true;
  // Both sides have closed, or the library found the peer speaking out of turn.
  if (!wslay_event_want_read(ctx_) && !wslay_event_want_write(ctx_)) done_ = true;
  return !done_;
}

void BridgeSocket::run(const OnMessage& on_message) {
  if (!usable()) return;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  Reply reply = [weak = weak_from_this()](std::string_view text) {
    if (auto self = weak.lock()) self->send(text);
  };
  bool readable = false;
  for (;;) {
    std::deque<std::string> inbox;
    bool going = turn(readable, inbox);
    for (auto& message : inbox) on_message(std::move(message), reply);
    if (!going) break;
    short events = 0;
    bool closing = false;
    {
      std::lock_guard lk(mu_);
      if (wslay_event_want_read(ctx_)) events |= POLLIN;
      if (wslay_event_want_write(ctx_)) events |= POLLOUT;
      closing = close_sent_;
    }
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int ready = ::poll(p, 2, closing ? kCloseAnswerMs : -1);
    if (ready < 0 && errno != EINTR) break;
    // The peer did not answer the close in time: the connection is let go without it.
    if (ready == 0) break;
    if (p[1].revents) {
      std::uint64_t n;
      (void)!::read(wake_, &n, sizeof n);
    }
    if (p[0].revents & (POLLERR | POLLNVAL)) break;
    readable = (p[0].revents & (POLLIN | POLLHUP)) != 0;
  }
  bool unanswered = false;
  {
    std::lock_guard lk(mu_);
    done_ = true;
    unanswered = wslay_event_get_close_sent(ctx_) && !wslay_event_get_close_received(ctx_);
  }
  if (unanswered) linger();
}

// What the peer still sends after a close it has not answered (a frame refused mid-message) is
// read and dropped until it hangs up, a second at most: closed with bytes unread, the connection
// would be reset, and the close with its reason lost to the reset.
void BridgeSocket::linger() {
  ::shutdown(fd_, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseAnswerMs);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

std::shared_ptr<BridgeSocket> SocketHub::join(int fd, std::size_t max_message) {
  auto socket = std::make_shared<BridgeSocket>(fd, max_message);
  if (!socket->usable()) return nullptr;
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  sockets_.push_back(socket);
  return socket;
}

void SocketHub::leave(const std::shared_ptr<BridgeSocket>& socket) {
  std::lock_guard lk(mu_);
  sockets_.remove(socket);
}

void SocketHub::close_all() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& socket : sockets_) socket->close();
}

}  // namespace velquin::platform
