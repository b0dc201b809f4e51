#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include "agent_kernel/agent_kernel.h"

namespace velquin::agent_kernel {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0], w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

KernelConnection connection_over(FrameSender sender, std::chrono::milliseconds wait) {
  return KernelConnection{std::move(sender), std::make_shared<PendingReplies>(), wait};
}

std::size_t pending_count(const KernelConnection& c) { return c.pending->lock()->size(); }

TEST(KernelFrames, QueueHoldsEightAndClosesBothWays) {
  auto channel = make_frame_channel();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(channel.sender.try_send("f\n"));
  EXPECT_FALSE(channel.sender.try_send("ninth\n"));
  EXPECT_EQ(channel.receiver.next(), "f\n");
  EXPECT_TRUE(channel.sender.try_send("again\n"));
  {
    auto other = make_frame_channel();
    { FrameReceiver gone = std::move(other.receiver); }
    EXPECT_FALSE(other.sender.try_send("x\n"));
    EXPECT_FALSE(other.sender.send("x\n"));
  }
  std::optional<FrameReceiver> receiver;
  {
    auto lone = make_frame_channel();
    receiver.emplace(std::move(lone.receiver));
  }
  EXPECT_EQ(receiver->next(), std::nullopt);
}

TEST(KernelFrames, RequestIdsAreFresh32Hex) {
  auto a = make_request_id(), b = make_request_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(KernelFrames, ReplyOutcomes) {
  struct Case {
    std::string frame;
    std::string expected;  // "=json" for a result
  };
  for (const auto& c : std::vector<Case>{
           {R"({"id":"a","ok":true,"result":{"x":1}})", "={\"x\":1}"},
           {R"({"id":"a","ok":true,"result":null})", "=null"},
           {R"({"id":"a","ok":true})", "Kernel: command_failed"},
           {R"({"id":"a","ok":"true","result":1})", "Kernel: command_failed"},
           {R"({"id":"a","ok":1,"result":1})", "Kernel: command_failed"},
           {R"({"id":"a","ok":false,"error":{"code":"run_not_found_2"}})", "Kernel: run_not_found_2"},
           {R"({"id":"a","ok":false,"error":{"code":"bad-code"}})", "Kernel: command_failed"},
           {R"({"id":"a","ok":false,"error":{"code":")" + std::string(65, 'a') + R"("}})", "Kernel: command_failed"},
           {R"({"id":"a","ok":false,"error":{"code":")" + std::string(64, 'a') + R"("}})", "Kernel: " + std::string(64, 'a')},
           {R"({"id":"a","ok":false,"error":{"code":7}})", "Kernel: command_failed"},
           {R"({"id":"a","ok":false})", "Kernel: command_failed"},
           {R"({"id":"a","ok":false,"error":{"code":""}})", "Kernel: "},
       }) {
    SCOPED_TRACE(c.frame.substr(0, 80));
    auto got = reply_outcome(Json::parse(c.frame));
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->dump(), c.expected.substr(1));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.expected);
    }
  }
}

TEST(KernelFrames, CommandFrameIsCompactSortedUtf8) {
  auto channel = make_frame_channel();
  auto conn = connection_over(channel.sender, 30ms);
  auto outcome = send_kernel_request(conn, Json::parse(R"({"scope":{"workspaceId":"w","accountId":"a"},"command":"Pause","runId":"прогон"})"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Kernel response unavailable; command was not retried");
  EXPECT_EQ(pending_count(conn), 0u);
  auto frame = channel.receiver.next();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->substr(0, 7), R"({"id":")");
  EXPECT_EQ(frame->substr(39), R"(","payload":{"command":"Pause","runId":"прогон","scope":{"accountId":"a","workspaceId":"w"}}})" "\n");
}

TEST(KernelFrames, FrameSizeBoundIsExact) {
  auto channel = make_frame_channel();
  auto conn = connection_over(channel.sender, 10ms);
  // {"id":"<32>","payload":{"command":"E","x":"…"}}
  std::size_t overhead = std::string(R"({"id":"","payload":{"command":"E","x":""}})").size() + 32;
  Json exact = {{"command", "E"}, {"x", std::string(kMaxKernelFrame - overhead, 'x')}};
  (void)send_kernel_request(conn, exact);
  auto frame = channel.receiver.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), kMaxKernelFrame + 1);
  EXPECT_EQ(frame->back(), '\n');

  Json over = {{"command", "E"}, {"x", std::string(kMaxKernelFrame - overhead + 1, 'x')}};
  auto refused = send_kernel_request(conn, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Kernel frame exceeds 8 MiB");
  EXPECT_TRUE(channel.sender.try_send("probe\n"));
  EXPECT_EQ(channel.receiver.next(), "probe\n");  // nothing else was queued
  EXPECT_EQ(pending_count(conn), 0u);
}

TEST(KernelFrames, NinthQueuedFrameFailsAtOnce) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  auto channel = make_frame_channel();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::thread writer(kernel_stdin_writer_thread, std::move(channel.receiver), pipe.w, alive,
                     std::chrono::milliseconds(30000), nullptr);
  pipe.w = -1;
  // A frame larger than the pipe holds blocks the writer; then eight fill the queue.
  ASSERT_TRUE(channel.sender.try_send(std::string(1 << 20, 'b') + "\n"));
  int queued = 0;
  for (int tries = 0; queued < 8 && tries < 2000; ++tries) {
    if (channel.sender.try_send("small\n")) ++queued;
    else std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(queued, 8);
  auto conn = connection_over(channel.sender, 10s);
  auto started = std::chrono::steady_clock::now();
  auto refused = send_kernel_request(conn, Json{{"command", "Pause"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Kernel writer is unavailable or busy; command was not queued");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(pending_count(conn), 0u);
  // The reader going away fails the writer's write; it then stops taking frames.
  ::close(pipe.r);
  pipe.r = -1;
  writer.join();
  EXPECT_FALSE(alive->load());
  EXPECT_FALSE(channel.sender.try_send("late\n"));
}

// The stall bound is on progress, not on the whole frame: a reader that takes a large frame
// slowly gets all of it, one that stops taking anything fails the writer, and the health says so.
TEST(KernelFrames, AWriteThatGetsNowhereFailsTheWriter) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string big(1 << 20, 'b');
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "slow reader" : "no reader");
    Pipe pipe;
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto health = std::make_shared<KernelHealth>();
    std::optional<FrameSender> sender;
    std::thread writer;
    {
      auto channel = make_frame_channel();
      sender.emplace(channel.sender);
      writer = std::thread(kernel_stdin_writer_thread, std::move(channel.receiver), pipe.w, alive, 800ms, health);
    }
    pipe.w = -1;
    EXPECT_TRUE(sender->try_send(big + "\n"));
    if (reads) {
      // 64 KiB every 100 ms: the frame takes longer than the stall bound, but never stops.
      std::string got;
      char buf[65536];
      while (got.size() <= big.size()) {
        std::this_thread::sleep_for(100ms);
        ssize_t n = ::read(pipe.r, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(got.size(), big.size() + 1);
      EXPECT_TRUE(alive->load());
      EXPECT_EQ(health->failure(), std::nullopt);
      sender.reset();
      writer.join();
    } else {
      writer.join();
      EXPECT_FALSE(alive->load());
      EXPECT_EQ(health->failure(), std::string(kKernelStoppedReading));
      EXPECT_FALSE(sender->try_send("late\n"));
    }
  }
}

TEST(KernelFrames, ReadFrameBounds) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::optional<std::size_t>> frames;  // sizes read; nullopt: a failure
  };
  std::string max(kMaxKernelFrame, 'a');
  for (const auto& c : std::vector<Case>{
           {"exactly 8 MiB", max + "\n", {kMaxKernelFrame, std::nullopt}},
           {"one byte over", max + "a\n", {std::nullopt}},
           {"empty line", "\n", {0u, std::nullopt}},
           {"partial line at the end", "{\"id\":1}\n{\"par", {8u, std::nullopt}},
       }) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    std::thread feed([&, w = pipe.w] {
      write_fully(w, c.bytes);
      ::close(w);
    });
    pipe.w = -1;
    FrameReader reader(pipe.r);
    for (const auto& expected : c.frames) {
      auto got = reader.read_kernel_frame();
      if (expected) {
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), *expected);
      } else {
        EXPECT_FALSE(got);
      }
    }
    std::vector<char> rest(1 << 16);
    while (::read(pipe.r, rest.data(), rest.size()) > 0) {
    }
    feed.join();
  }
}

TEST(KernelFrames, NativeReplyFrames) {
  EXPECT_EQ(encode_native_reply(Json(7), Json{{"a", 1}}, false), R"({"nativeReply":7,"ok":true,"result":{"a":1}})" "\n");
  EXPECT_EQ(encode_native_reply(Json(), fail(Error("busy", "busy")), true),
            R"({"error":{"code":"busy","noEffect":true},"nativeReply":null,"ok":false})" "\n");
  EXPECT_EQ(encode_native_reply(Json("n"), Json(std::string(kMaxKernelFrame, 'x')), false),
            R"({"error":{"code":"native_output_limit"},"nativeReply":"n","ok":false})" "\n");
}

}  // namespace
}  // namespace velquin::agent_kernel
