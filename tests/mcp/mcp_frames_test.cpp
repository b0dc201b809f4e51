/*
 * Checks the byte-level side of the MCP client: splitting a stream into JSON messages, writing
 * them back out, trimming stderr, and finding a reply in an HTTP body. The reader tests feed a
 * real pipe from a second thread, because a pipe holds little and a large write blocks until
 * someone reads. Closing the write end is what lets the reader reach its end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "mcp/mcp.h"

namespace velquin::mcp {
namespace {

// Every message the reader yields for `bytes`, until it yields end.
std::vector<Json> read_all(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    (void)!::write(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
  });
  FrameReader reader(fds[0]);
  std::vector<Json> out;
  while (auto m = reader.next()) out.push_back(*m);
  // Joined before the read end closes, since a write to a pipe without a reader raises SIGPIPE.
  // Input must fit in the pipe wherever the reader stops early, or this join would wait forever.
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(McpFrames, ReaderTakesBothFramingsAndEndsOnBrokenHeaders) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Json> expected;
  };
  // A bad header or body ends the stream for good, so the valid message after it must not appear.
  // {"id":1} is exactly 8 bytes, and 8388609 is one byte over 8 * 1024 * 1024.
  const Case cases[] = {
      {"lines with log noise", "log line\n{\"id\":1}\n\n  {\"id\":2}\r\n", {Json{{"id", 1}}, Json{{"id", 2}}}},
      {"last line without break", "{\"id\":1}", {Json{{"id", 1}}}},
      {"header block", "Content-Length: 8\r\n\r\n{\"id\":1}{\"id\":2}\n", {Json{{"id", 1}}, Json{{"id", 2}}}},
      {"capital header, plus sign, extra header", "CONTENT-LENGTH: +8\r\nX-Other: 1\r\n\r\n{\"id\":3}", {Json{{"id", 3}}}},
      {"letters after the length", "Content-Length: 8x\r\n\r\n{\"id\":1}{\"id\":2}\n", {}},
      {"negative length", "Content-Length: -8\r\n\r\n{\"id\":1}", {}},
      {"length over 8 MiB", "Content-Length: 8388609\r\n\r\n{}", {}},
      {"zero length", "Content-Length: 0\r\n\r\n{\"id\":1}\n", {}},
      {"body not JSON", "{\"id\":1}\nContent-Length: 3\r\n\r\nabc{\"id\":2}\n", {Json{{"id", 1}}}},
      {"invalid UTF-8 ends the stream", "{\"id\":1}\n\xff\n{\"id\":2}\n", {Json{{"id", 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.bytes), c.expected);
  }
}

// A long line arriving in small pieces is searched for its end once, not once per piece.
TEST(McpFrames, LongLinesAreScannedOnce) {
  // 8388592 letters, two quotes and a break make 8388595 bytes, just under 8 MiB. Written in 2048
  // pieces, it would cost over 8 billion scanned bytes if each piece restarted the search.
  std::string line = "\"" + std::string(8 * 1024 * 1024 - 16, 'a') + "\"\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < line.size(); at += 4096)
      (void)!::write(fds[1], line.data() + at, std::min<std::size_t>(4096, line.size() - at));
    (void)!::write(fds[1], "{\"id\":2}\n", 9);
    ::close(fds[1]);
  });
  FrameReader reader(fds[0]);
  auto first = reader.next();
  auto second = reader.next();
  writer.join();
  ::close(fds[0]);
  // The fatal check comes after the join, because returning with a joinable std::thread terminates
  // the program.
  ASSERT_TRUE(first && first->is_string());
  EXPECT_EQ(first->get<std::string>().size(), line.size() - 3);
  EXPECT_EQ(second, (Json{{"id", 2}}));
  EXPECT_LE(reader.bytes_scanned(), line.size() + 64);
}

TEST(McpFrames, WriterFramesCompactJson) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Json message{{"method", "x"}, {"id", 1}};
  ASSERT_TRUE(mcp_write_stdio_frame(fds[1], true, message));
  ASSERT_TRUE(mcp_write_stdio_frame(fds[1], false, message));
  ::close(fds[1]);
  char buf[256];
  // Both frames, 65 bytes together, already wait in the pipe, so one read takes them all.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "Content-Length: 21\r\n\r\n{\"id\":1,\"method\":\"x\"}{\"id\":1,\"method\":\"x\"}\n");
}

TEST(McpFrames, StderrTailAndEventStreamSearch) {
  EXPECT_EQ(mcp_stderr_tail("one\ntwo\n"), "one\ntwo");
  // Eight lines go in and the last six come out.
  EXPECT_EQ(mcp_stderr_tail("1\n2\r\n3\n4\n5\n6\n7\n8"), "3\n4\n5\n6\n7\n8");
  struct Case {
    std::string body;
    std::optional<Json> expected_id;
    bool found;
  };
  // The id must match in type too, so "1" is not 1, and an array is not searched. A data line that
  // fails to parse does not hide the next one.
  const Case cases[] = {
      {"{\"id\":1,\"result\":{}}", Json(1), true},
      {"{\"id\":2,\"result\":{}}", Json(1), false},
      {"{\"id\":\"1\",\"result\":{}}", Json(1), false},
      {"[{\"id\":1}]", Json(1), false},
      {"", Json(1), false},
      {"event: m\ndata: {\"method\":\"n\"}\r\n\r\ndata: {\"id\":1,\"result\":7}\n", Json(1), true},
      {"data: not json\ndata:{\"id\":1}", Json(1), true},
      // A request of the server's own that reuses the id is no reply.
      {"{\"id\":1,\"method\":\"ping\"}", Json(1), false},
      {"data: {\"id\":1,\"method\":\"ping\"}\n\n", Json(1), false},
      {"data: {\"id\":1,\"method\":\"ping\"}\n\ndata: {\"id\":1,\"result\":{}}\n\n", Json(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(mcp_sse_find_response(c.body, c.expected_id).has_value(), c.found);
  }
}

}  // namespace
}  // namespace velquin::mcp
