#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "base/base.h"
#include "platform/process/process.h"
#include "support/support.h"

namespace velquin {
namespace {

int run(const std::string& command) { return std::system(command.c_str()); }

// A TLS server signed by a test CA made here with openssl; the client trusts it only when the
// CA is named by VELQUIN_EXTRA_CA_CERT, and the system roots stay in place.
TEST(HttpClient, AddsTheExtraRootCertificateToTheSystemRoots) {
  testing::TempDir dir;
  std::string d = dir.path().string();
  std::string make =
      "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=TestCA "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
      ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem "
      "-CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext.cnf >/dev/null 2>&1";
  ASSERT_EQ(run(make), 0) << "openssl could not make the test certificates";

  platform::SpawnSpec spec;
  spec.program = "node";
  spec.args = {"-e",
               "const fs=require('fs');const s=require('https').createServer({key:fs.readFileSync(process.argv[1]),"
               "cert:fs.readFileSync(process.argv[2])},(q,r)=>{r.setHeader('Set-Cookie',['a=1','b=2']);r.end('tls ok')});"
               "s.listen(0,'127.0.0.1',()=>console.log(s.address().port));process.stdin.on('end',()=>process.exit(0));"
               "process.stdin.resume();",
               d + "/srv.key", d + "/srv.pem"};
  spec.in = platform::Stdio::Pipe;
  spec.out = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  ASSERT_TRUE(child) << "node could not be started: " << child.error().message;
  std::string line;
  char c;
  pollfd p{child->stdout_fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(child->stdout_fd, &c, 1) == 1 && c != '\n') line += c;
  ASSERT_FALSE(line.empty());

  HttpRequest req;
  req.url = "https://127.0.0.1:" + line + "/";
  {
    testing::ScopedEnv none({{"VELQUIN_EXTRA_CA_CERT", std::nullopt}});
    auto refused = HttpClient().send(req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kHttpConnect);
  }
  testing::ScopedEnv extra({{"VELQUIN_EXTRA_CA_CERT", d + "/ca.pem"}});
  auto ok = HttpClient().send(req);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "tls ok");
  EXPECT_EQ(ok->header_values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  platform::end_process_tree(*child);
  platform::close_child_pipes(*child);
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
  HttpRequest req;
  req.url = "http://127.0.0.1:9/";
  req.headers = {{"X-A", "a\r\nInjected: 1"}};
  auto r = HttpClient().send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kHttpRequest);
}

}  // namespace
}  // namespace velquin
