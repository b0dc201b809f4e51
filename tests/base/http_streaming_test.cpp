#include <gtest/gtest.h>

#include "base/base.h"
#include "support/support.h"

namespace velquin {
namespace {

// A server that writes one byte every 250 ms for 3 s, then stops writing but keeps the
// connection open. The idle limit is ten of its pauses, so a loaded machine's late timer does
// not look like a stall.
class TricklingServer : public testing::NodeScriptServer {
 public:
  TricklingServer()
      : NodeScriptServer(
            "const s=require('http').createServer((q,r)=>{r.writeHead(200);let n=0;const t=setInterval(()=>{"
            "r.write('x');if(++n===12){clearInterval(t);if(q.url==='/end')r.end();}},250)});"
            "s.listen(0,'127.0.0.1',()=>console.log(s.address().port));process.stdin.on('end',()=>process.exit(0));"
            "process.stdin.resume();") {}
};

TEST(HttpClientStreaming, AnIdleLimitNeverCutsALiveStreamButEndsAStalledOne) {
  TricklingServer server;
  HttpClient client(HttpClientOptions{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
  std::string got;
  HttpRequest live;
  live.url = server.url("/end");
  live.idle_timeout = std::chrono::milliseconds(2500);
  live.on_body = [&](const HttpBodyPiece& piece) {
    got.append(piece.data);
    return true;
  };
  // Longer than the client's overall limit, yet never a second without data.
  auto ok = client.send(live);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(got, std::string(12, 'x'));

  got.clear();
  HttpRequest stalled = live;
  stalled.url = server.url("/stall");
  auto cut = client.send(stalled);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, kHttpTimeout);
  EXPECT_EQ(got, std::string(12, 'x'));
}

// GET /burst writes fifty small chunks at once and then waits for GET /go before it ends.
class BurstServer : public testing::NodeScriptServer {
 public:
  BurstServer()
      : NodeScriptServer(
            "const held=[];const s=require('http').createServer((q,r)=>{if(q.url==='/go'){held.splice(0)"
            ".forEach((h)=>h.end('end'));return r.end();}r.writeHead(200);for(let i=0;i<50;i++)r.write('0123456789');"
            "held.push(r);});s.listen(0,'127.0.0.1',()=>console.log(s.address().port));"
            "process.stdin.on('end',()=>process.exit(0));process.stdin.resume();") {}
};

// Chunks that arrive together reach the receiver as one piece, and at once: the server sends
// the rest only after the receiver has had the first ones.
TEST(HttpClientStreaming, WhatArrivesTogetherIsHandedOverAsOnePieceWithoutWaitingForMore) {
  BurstServer server;
  HttpClient client(HttpClientOptions{std::chrono::milliseconds(10000), std::chrono::milliseconds(10000)});
  std::vector<std::string> pieces;
  HttpRequest req;
  req.url = server.url("/burst");
  req.on_body = [&](const HttpBodyPiece& piece) {
    pieces.emplace_back(piece.data);
    if (pieces.size() == 1) {
      HttpRequest go;
      go.url = server.url("/go");
      EXPECT_TRUE(HttpClient().send(go));
    }
    return true;
  };
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().message;
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "0123456789";
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces.front(), fifty);
  EXPECT_EQ(pieces.back(), "end");
}

}  // namespace
}  // namespace velquin
