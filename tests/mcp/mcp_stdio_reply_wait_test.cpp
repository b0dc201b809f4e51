// A call's wait for its reply over a server's standard output, against the connection's reader
// thread, with the interleaving that a loaded machine makes now and then held in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "mcp/transport.h"

namespace velquin::mcp {
namespace {

// Until the thread sleeps (here: blocked on a lock the test holds).
void wait_until_asleep(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return;
    std::this_thread::yield();
  }
}

// The reader thread, not yet told that a call reads the stream now, is reading it and hands the
// call's reply on while the call waits for the stream: the call takes the reply as soon as it has
// the stream, not after waiting its slice (here an hour) on a stream that has nothing more.
TEST(McpStdioReplyWait, AReplyTheReaderThreadTookIsTakenOnceTheCallHasTheStream) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto transport = std::make_shared<McpStdioTransport>(in[1], platform::ChildProcess{}, false);
  mcp_spawn_stdout_reader(transport, out[0]);
  ReplyReceiver receiver;
  (*transport->pending.lock())[1] = receiver.sender();

  std::atomic<pid_t> waiter{0};
  std::future<std::pair<Received, Result<Json>>> waited;
  {
    std::unique_lock reading(transport->out.read_mu);
    waited = std::async(std::launch::async, [&] {
      StdioReplyWait reply(*transport);
      Result<Json> got = Json(nullptr);
      waiter = static_cast<pid_t>(::syscall(SYS_gettid));
      Received r = reply.wait(receiver, std::chrono::hours(1), got);
      return std::pair{r, std::move(got)};
    });
    while (waiter == 0) std::this_thread::yield();
    wait_until_asleep(waiter);
    (*transport->pending.lock())[1]->send(Json{{"content", "echo"}});
  }
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the call waited on the quiet stream instead of taking its reply";
  // The server leaves: a wait still going ends, and the reader thread with it.
  ::close(out[1]);
  auto [received, got] = waited.get();
  EXPECT_EQ(received, Received::Value);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["content"], "echo");
  for (;;) {
    std::lock_guard lock(transport->out.read_mu);
    if (transport->out.fd_closed) break;
  }
  ::close(in[0]);
}

}  // namespace
}  // namespace velquin::mcp
