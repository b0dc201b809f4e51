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

// GET /together sends its head with a first piece of body, GET /alone its head by itself, and
// both wait for GET /go before the rest.
class HeadFirstServer : public testing::NodeScriptServer {
 public:
  HeadFirstServer()
      : NodeScriptServer(
            "const held=[];const s=require('http').createServer((q,r)=>{if(q.url==='/go'){held.splice(0)"
            ".forEach((h)=>h.end('rest'));return r.end();}r.writeHead(200,{'x-a':'1'});if(q.url==='/together')"
            "r.write('first');else r.flushHeaders();held.push(r);});s.listen(0,'127.0.0.1',()=>console.log(s.address()"
            ".port));process.stdin.on('end',()=>process.exit(0));process.stdin.resume();") {}
};

// The head piece carries the body bytes that came with the head, and comes at once when none
// did: the server sends the rest only after the receiver has had the head.
TEST(HttpClientStreaming, TheHeadPieceCarriesWhatCameWithTheHeadAndNeverWaitsForABody) {
  HeadFirstServer server;
  HttpClient client(HttpClientOptions{std::chrono::milliseconds(10000), std::chrono::milliseconds(10000)});
  for (auto [path, first] : std::vector<std::pair<std::string, std::string>>{{"/together", "first"}, {"/alone", ""}}) {
    SCOPED_TRACE(path);
    int heads = 0;
    std::string in_head, later;
    HttpRequest req;
    req.url = server.url(path);
    req.on_head_piece = [&](const HttpBodyPiece& piece) {
      ++heads;
      EXPECT_EQ(piece.status, 200);
      EXPECT_TRUE(later.empty());
      bool has_header = false;
      for (const auto& h : *piece.headers) has_header |= h.name == "x-a" && h.value == "1";
      EXPECT_TRUE(has_header);
      in_head = piece.data;
      HttpRequest go;
      go.url = server.url("/go");
      EXPECT_TRUE(HttpClient().send(go));
      return true;
    };
    req.on_body = [&](const HttpBodyPiece& piece) {
      later.append(piece.data);
      return true;
    };
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(in_head, first);
    EXPECT_EQ(later, "rest");
  }
  HttpRequest stop;
  stop.url = server.url("/together");
  stop.on_head_piece = [](const HttpBodyPiece&) { return false; };
  auto stopped = client.send(stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, kHttpAborted);
}

}  // namespace
}  // namespace velquin
