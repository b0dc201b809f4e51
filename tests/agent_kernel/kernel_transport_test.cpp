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

// The writer thread over a pipe; on the way out the pipe's reader goes, so that a writer stuck in
// a write ends and is joined, also when a test stops early.
struct WriterOver {
  Pipe& pipe;
  std::thread thread;
  ~WriterOver() {
    if (pipe.r >= 0) ::close(pipe.r);
    pipe.r = -1;
    if (thread.joinable()) thread.join();
  }
};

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

// Polls until `done` holds (at most 20 s); false when it never did.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A command's "tag", from a command frame the writer wrote.
std::string tag_of(const std::string& frame) { return Json::parse(frame)["payload"].value("tag", ""); }

// A burst larger than the queue waits its turn: each caller is let in, in the order it came,
// when there is room before its deadline, and fails with the busy text at its deadline otherwise,
// leaving nothing behind. The frames that wait are bounded in bytes.
TEST(KernelFrames, ABurstWaitsItsTurnWithinItsDeadline) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  auto channel = make_frame_channel();
  auto wire = std::make_shared<KernelWire>();
  WriterOver writer{pipe, std::thread(kernel_stdin_writer_thread, std::move(channel.receiver), std::make_shared<KernelInput>(pipe.w),
                                      wire, KernelWatch{-1, 30000ms}, nullptr)};
  pipe.w = -1;
  // A frame larger than the pipe holds blocks the writer; then eight fill the queue.
  const std::string big = std::string(1 << 20, 'b') + "\n";
  ASSERT_TRUE(channel.sender.try_send(big));
  int queued = 0;
  ASSERT_TRUE(eventually([&] { return (queued += channel.sender.try_send("small\n")) == 8; }));
  EXPECT_FALSE(channel.sender.try_send("ninth\n"));

  auto short_lived = connection_over(channel.sender, 200ms);
  auto refused = send_kernel_request(short_lived, Json{{"command", "Pause"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Kernel writer is unavailable or busy; command was not queued");
  EXPECT_EQ(pending_count(short_lived), 0u);
  EXPECT_EQ(channel.sender.waiting(), 0u);

  // Three callers come one after the other and wait.
  auto conn = connection_over(channel.sender, 30s);
  std::vector<std::future<Result<Json>>> waiting;
  for (std::string tag : {"a", "b", "c"}) {
    std::size_t before = channel.sender.waiting();
    waiting.push_back(std::async(std::launch::async, [&conn, tag] { return send_kernel_request(conn, Json{{"command", "Pause"}, {"tag", tag}}); }));
    ASSERT_TRUE(eventually([&] { return channel.sender.waiting() == before + 1; })) << tag;
  }
  EXPECT_FALSE(channel.sender.try_send("no cutting in\n"));

  // The kernel reads again: the big frame, the eight, then the three in their order, each
  // answered as it comes.
  std::string got;
  std::vector<std::string> tags;
  char buf[65536];
  while (tags.size() < 3) {
    ssize_t n = ::read(pipe.r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = got.find('\n')) != std::string::npos; got.erase(0, lf + 1)) {
      std::string line = got.substr(0, lf);
      if (!line.starts_with("{")) continue;
      tags.push_back(tag_of(line));
      std::string id = Json::parse(line)["id"];
      std::shared_ptr<ReplySlot> slot = conn.pending->lock()->at(id);
      slot->deliver(Json(tags.back()));
    }
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b", "c"}));
  for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(*waiting[i].get(), tags[i]);
  EXPECT_EQ(channel.sender.waiting(), 0u);

  // The reader going away fails the writer's write; it then stops taking frames, and nobody waits on.
  ::close(pipe.r);
  pipe.r = -1;
  ASSERT_TRUE(channel.sender.try_send(big));
  writer.thread.join();
  EXPECT_FALSE(wire->alive.load());
  EXPECT_FALSE(wire->stopped_reading.load());
  EXPECT_FALSE(channel.sender.try_send("late\n"));
  EXPECT_EQ(channel.sender.send_until("late\n", std::chrono::steady_clock::now() + 30s), Offered::Closed);
}

TEST(KernelFrames, WaitingFramesAreBoundedInBytes) {
  auto channel = make_frame_channel(1, 100);
  ASSERT_TRUE(channel.sender.try_send("full\n"));
  auto far = std::chrono::steady_clock::now() + 30s;
  // A lone waiter waits whatever its size; the next one past the budget is refused at once.
  auto lone = std::async(std::launch::async, [&] { return channel.sender.send_until(std::string(150, 'x'), far); });
  ASSERT_TRUE(eventually([&] { return channel.sender.waiting() == 1; }));
  EXPECT_EQ(channel.sender.send_until("one more\n", far), Offered::Busy);
  EXPECT_EQ(channel.receiver.next(), "full\n");
  EXPECT_EQ(lone.get(), Offered::Queued);
  auto small = std::async(std::launch::async, [&] { return channel.sender.send_until(std::string(60, 's'), far); });
  ASSERT_TRUE(eventually([&] { return channel.sender.waiting() == 1; }));
  auto within = std::async(std::launch::async, [&] { return channel.sender.send_until(std::string(40, 't'), far); });
  ASSERT_TRUE(eventually([&] { return channel.sender.waiting() == 2; }));
  EXPECT_EQ(channel.sender.send_until("u", far), Offered::Busy);
  EXPECT_EQ(channel.receiver.next()->size(), 150u);
  EXPECT_EQ(small.get(), Offered::Queued);
  EXPECT_EQ(channel.receiver.next()->size(), 60u);
  EXPECT_EQ(within.get(), Offered::Queued);
  // A waiter that gives up leaves the line to the next.
  auto soon = std::chrono::steady_clock::now() + 50ms;
  EXPECT_EQ(channel.sender.send_until("late", soon), Offered::TimedOut);
  EXPECT_EQ(channel.sender.waiting(), 0u);
}

// A kernel that stops reading fails the writer, whether the frame it left filled the pipe or
// fits in it; one that reads, even slowly, keeps it. The health says which.
TEST(KernelFrames, AKernelThatStopsReadingFailsTheWriter) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string big = std::string(1 << 20, 'b') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    bool reads;
  } cases[] = {
      {"a large frame read slowly", {big}, true},
      {"small frames read slowly", std::vector<std::string>(12, "small\n"), true},
      {"a large frame never read", {big}, false},
      {"a small frame never read", {"small\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    auto wire = std::make_shared<KernelWire>();
    auto health = std::make_shared<KernelHealth>();
    std::optional<FrameSender> sender;
    std::thread writer;
    {
      auto channel = make_frame_channel();
      sender.emplace(channel.sender);
      writer = std::thread(kernel_stdin_writer_thread, std::move(channel.receiver), std::make_shared<KernelInput>(pipe.w), wire,
                           KernelWatch{-1, 800ms}, health);
    }
    pipe.w = -1;
    std::size_t total = 0;
    if (c.reads) {
      // 64 KiB or one frame every 100 ms: it all takes longer than the stall bound, but
      // nothing waits that long.
      for (const auto& f : c.frames) total += f.size();
      std::thread feed([&] {
        for (const auto& f : c.frames) {
          EXPECT_TRUE(sender->send(f));
          std::this_thread::sleep_for(100ms);
        }
      });
      std::string got;
      char buf[65536];
      while (got.size() < total) {
        std::this_thread::sleep_for(100ms);
        ssize_t n = ::read(pipe.r, buf, std::min(sizeof buf, total - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      feed.join();
      EXPECT_EQ(got.size(), total);
      EXPECT_TRUE(wire->alive.load());
      EXPECT_EQ(health->failure(), std::nullopt);
    } else {
      for (const auto& f : c.frames) EXPECT_TRUE(sender->try_send(f));
      EXPECT_TRUE(eventually([&] { return !wire->alive.load(); })) << "the writer waited on";
      EXPECT_TRUE(wire->stopped_reading.load());
      EXPECT_EQ(health->failure(), std::string(kKernelStoppedReading));
      EXPECT_FALSE(sender->try_send("late\n"));
    }
    sender.reset();
    writer.join();
  }
}

// Each caller learns whether the kernel took its command: one the kernel read and never answered
// was received (its loss is told as a disconnection once the output ends), one it never read was
// not delivered, and says so, so that it can be sent again.
TEST(KernelFrames, ACommandTheKernelNeverTookIsNotDelivered) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  auto wire = std::make_shared<KernelWire>();
  auto input = std::make_shared<KernelInput>(pipe.w);
  pipe.w = -1;
  auto channel = make_frame_channel();
  KernelConnection conn = connection_over(channel.sender, 30s);
  conn.wire = wire;
  WriterOver writer{pipe, std::thread(kernel_stdin_writer_thread, std::move(channel.receiver), input, wire,
                                      KernelWatch{-1, 300ms}, nullptr)};
  auto taken = std::async(std::launch::async, [&] { return send_kernel_request(conn, Json{{"command", "Pause"}, {"tag", "taken"}}); });
  // The kernel reads the first frame, byte by byte up to its end, and nothing after it.
  std::string first;
  char c = 0;
  while (c != '\n' && ::read(pipe.r, &c, 1) == 1) first += c;
  EXPECT_EQ(tag_of(first), "taken");
  auto untaken = std::async(std::launch::async, [&] { return send_kernel_request(conn, Json{{"command", "Pause"}, {"tag", "untaken"}}); });
  ASSERT_TRUE(eventually([&] { return wire->stopped_reading.load(); }));
  // The kernel is gone: what it never took was not delivered.
  input->settle_final();
  auto lost = untaken.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, kNotDeliveredCode);
  EXPECT_EQ(lost.error().message, kKernelNotDelivered);
  // Its output ends, as the reader tells every waiting command.
  for (auto& [_, slot] : *conn.pending->lock()) slot->connection_ended();
  auto received = taken.get();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().message, kKernelDisconnected);
  EXPECT_NE(received.error().code, kNotDeliveredCode);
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
