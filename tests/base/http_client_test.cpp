#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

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

// Three servers for 127.0.0.1, each signed by a CA of its own: "system" stands in for the
// system roots (moved to it with SSL_CERT_FILE), "extra" is VELQUIN_EXTRA_CA_CERT plus the
// client's own extra text, "stranger" is trusted by nobody. Extra roots must add to the system
// ones, never replace them, for every connection the client makes and for the next client too.
TEST(HttpClient, TrustsTheSystemRootsAndTheExtraOnesTogetherOnEveryConnection) {
  testing::TempDir dir;
  std::string d = dir.path().string();
  std::string make = "cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf";
  for (const char* name : {"system", "extra", "stranger"})
    make += fmt::format(
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout {0}-ca.key -out {0}-ca.pem -days 1 -subj /CN={0}CA"
        " >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout {0}.key -out {0}.csr -subj /CN=127.0.0.1"
        " >/dev/null 2>&1 && openssl x509 -req -in {0}.csr -CA {0}-ca.pem -CAkey {0}-ca.key -CAcreateserial"
        " -out {0}.pem -days 1 -extfile ext.cnf >/dev/null 2>&1",
        name);
  ASSERT_EQ(run(make), 0) << "openssl could not make the test certificates";

  testing::NodeScriptServer servers(
      "const dir=" + Json(d).dump() +
      ";const fs=require('fs');const names=['system','extra','stranger'];const ports=[];"
      "for(const n of names){const s=require('https').createServer({key:fs.readFileSync(dir+'/'+n+"
      "'.key'),cert:fs.readFileSync(dir+'/'+n+'.pem')},(q,r)=>r.end(n));s.listen(0,'127.0.0.1',()"
      "=>{ports.push(n+'='+s.address().port);if(ports.length===3)console.log(ports.join(' '))})}"
      "process.stdin.on('end',()=>process.exit(0));process.stdin.resume();");
  const std::string& line = servers.port();
  std::map<std::string, std::string> port;
  std::istringstream words(line);
  for (std::string word; words >> word;)
    if (auto eq = word.find('='); eq != std::string::npos) port[word.substr(0, eq)] = word.substr(eq + 1);
  ASSERT_EQ(port.size(), 3u) << line;

  std::string extra_pem = read_file(dir / "extra-ca.pem").value();
  struct Case {
    const char* name;
    const char* server;
    bool env_extra;        // the extra CA named by VELQUIN_EXTRA_CA_CERT, else given to the client
    bool trusted;
  };
  const Case cases[] = {
      {"a system root, extra roots in the environment", "system", true, true},
      {"the extra root from the environment", "extra", true, true},
      {"a root nobody trusts", "stranger", true, false},
      {"a system root, extra roots given to the client", "system", false, true},
      {"the extra root given to the client", "extra", false, true},
  };
  testing::ScopedEnv system({{"SSL_CERT_FILE", d + "/system-ca.pem"}});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::ScopedEnv env({{"VELQUIN_EXTRA_CA_CERT",
                             k.env_extra ? std::optional<std::string>(d + "/extra-ca.pem") : std::nullopt}});
    HttpClient client(HttpClientOptions{}, k.env_extra ? std::string() : extra_pem);
    // A second request on a client that already made one, and a second client: the roots are
    // built once and then shared.
    for (int round = 0; round < 2; ++round) {
      HttpRequest req;
      req.url = "https://127.0.0.1:" + port[k.server] + "/";
      auto r = client.send(req);
      if (k.trusted) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, k.server);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, kHttpConnect);
      }
    }
  }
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
