/*
 * Drives a client's wait to each of its three results: a frame, the end of the stream, or a
 * keep-alive falling due. The client watches one end of a socket pair while the test acts on the
 * other end or on the client itself. The hub test then checks that a broadcast skips a client that
 * has left, and that closing the hub ends both present and later clients.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "platform/browser_host/event_hub.h"

namespace velquin::platform {
namespace {

using Next = EventClient::Next;
// Far above the 30 seconds a case is given, so a keep-alive cannot pass for the wake-up under
// test.
constexpr auto kNever = std::chrono::minutes(10);

// A stream's thread waits with no keep-alive due within the test: only what is asked for here
// may wake it, whichever way its connection's other end went.
TEST(EventClient, WakesForAFrameTheHostsEndAndAPeerThatHasGone) {
  struct Case {
    const char* name;
    std::function<void(EventClient&, int peer)> act;
    Next expected;
  } cases[] = {
      {"a frame", [](EventClient& c, int) { c.push("data: x\n\n"); }, Next::Frame},
      {"the host closes", [](EventClient& c, int) { c.close(); }, Next::End},
      {"the peer closes", [](EventClient&, int peer) { ::close(peer); }, Next::End},
      {"the peer half-closes", [](EventClient&, int peer) { ::shutdown(peer, SHUT_WR); }, Next::End},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EventClient client;
    ASSERT_TRUE(client.usable());
    std::string frame;
    auto waited = std::async(std::launch::async, [&] { return client.next(pair[0], kNever, frame); });
    c.act(client, pair[1]);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waited.get(), c.expected);
    if (c.expected == Next::Frame) {
      EXPECT_EQ(frame, "data: x\n\n");
    }
    ::close(pair[0]);
    // That case has closed this end already, and a second close could hit a descriptor that has
    // since taken the same number.
    if (std::string_view(c.name) != "the peer closes") ::close(pair[1]);
  }
}

TEST(EventClient, AQuietStreamIsDueItsKeepAliveAndBytesFromThePeerDoNotEndIt) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The byte is written before the wait and left unread, so the socket is readable throughout; the
  // result must still be Idle, not End.
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EventClient client;
  std::string frame;
  EXPECT_EQ(client.next(pair[0], std::chrono::milliseconds(20), frame), Next::Idle);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(EventHub, AStreamJoiningAClosedHubEndsAtOnceAndLeftStreamsGetNothing) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EventHub hub;
  auto kept = hub.join();
  auto left = hub.join();
  hub.leave(left);
  hub.broadcast("data: 1\n\n");
  std::string frame;
  EXPECT_EQ(kept->next(pair[0], kNever, frame), Next::Frame);
  EXPECT_EQ(frame, "data: 1\n\n");
  // This client left before the broadcast, so its short wait runs out with no frame queued.
  EXPECT_EQ(left->next(pair[0], std::chrono::milliseconds(20), frame), Next::Idle);
  hub.close_all();
  EXPECT_EQ(kept->next(pair[0], kNever, frame), Next::End);
  EXPECT_EQ(hub.join()->next(pair[0], kNever, frame), Next::End);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace velquin::platform
