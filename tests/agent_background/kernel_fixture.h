// A kernel stand-in started by the real bridge, with the real native transport behind it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "agent_background/agent_background.h"
#include "support/support.h"

namespace velquin::agent_background {

// Lays out a temporary installation that the bridge can resolve, then carries lists of native
// requests through a kernel and back. A test fills a NativeEnvironment, calls ask(), or start()
// and then ask_through(), and reads the replies by index. Changes to host_.settings must come
// before start(), which hands host_ to the service.
class NativeThroughKernel : public ::testing::Test {
 protected:
  NativeThroughKernel() {
    using namespace std::chrono_literals;
    ::signal(SIGPIPE, SIG_IGN);
    // std::ofstream does not create directories, so the tree must stand before the files and links
    // below.
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "res/agent-kernel");
    fs::create_directories(tmp_ / "project/src");
    std::ofstream(tmp_ / "project/src/a.txt") << "one\ntwo\nthree\n";
    std::ofstream(tmp_ / "bin/velquin-desktop") << "";
    fs::path node = "node";
    // There is no break, so /usr/local/bin/node wins when both exist.
    for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
      if (fs::exists(p)) node = p;
    fs::create_symlink(node, tmp_ / "bin/velquin-agent-node");
    fs::create_symlink(fs::path(VELQUIN_SOURCE_DIR) / "testing/kernel-echo/service.mjs",
                       tmp_ / "res/agent-kernel/service.mjs");
    host_.executable_path = [p = tmp_ / "bin/velquin-desktop"]() -> Result<fs::path> { return p; };
    host_.resource_dir = [p = tmp_ / "res"]() -> Result<fs::path> { return p; };
    host_.app_data_dir = [p = tmp_ / "data"]() -> Result<fs::path> { return p; };
    host_.settings.reply_wait = 8s;
    host_.settings.shutdown_wait = 2s;
    fs::create_directories(private_dir());
  }

  fs::path private_dir() const { return tmp_ / "data/agent-kernel-v1"; }

  // A kernel over the real transport of `env`; `wrap`, when given, stands between the two.
  using TransportWrap = std::function<std::shared_ptr<agent_kernel::NativeTransport>(std::shared_ptr<agent_kernel::NativeTransport>)>;
  std::unique_ptr<agent_kernel::KernelProcess> start(const NativeEnvironment& env, TransportWrap wrap = {}) {
    host_.native_transport = native_transport_factory(env);
    // The init capture copies the current factory before the assignment replaces it; a reference
    // would make the new factory call itself.
    if (wrap)
      host_.native_transport = [inner = host_.native_transport, wrap](const fs::path& dir)
          -> Result<std::shared_ptr<agent_kernel::NativeTransport>> { return wrap(VQ_TRY(inner(dir))); };
    auto installation = agent_kernel::resolve_kernel_installation(host_);
    EXPECT_TRUE(installation);
    if (!installation) return nullptr;
    auto kernel = agent_kernel::start_kernel_service(*installation, private_dir(), host_);
    EXPECT_TRUE(kernel) << kernel.error().message;
    return kernel ? std::move(*kernel) : nullptr;
  }

  // The replies to `requests`, which `kernel` sends all at once ("natives") or one after the
  // other ("sequence").
  static std::vector<Json> ask_through(agent_kernel::KernelProcess& kernel, const Json& requests, std::string_view how = "natives") {
    // The single key of afterSequence carries the mode, so "sequence" sends {"sequence": [...]}.
    Json command = {{"command", "Events"},
                    {"scope", {{"accountId", "acc"}, {"workspaceId", "ws"}}},
                    {"runId", "r"},
                    {"afterSequence", {{std::string(how), requests}}}};
    auto got = agent_kernel::send_kernel_request(kernel.connection(), command);
    EXPECT_TRUE(got) << got.error().message;
    // A failed command gives an empty list, so callers assert the size before they index.
    if (!got) return {};
    return (*got)["nativeReplies"].get<std::vector<Json>>();
  }

  std::vector<Json> ask(const NativeEnvironment& env, const Json& requests, std::string_view how = "natives") {
    // The kernel lives only for this call; a test that needs it for longer uses start().
    auto kernel = start(env);
    return kernel ? ask_through(*kernel, requests, how) : std::vector<Json>{};
  }

  // Each opening gets a copy of the same table, whatever the directory. Lambdas in it that capture
  // test locals by reference need those locals to outlive the kernel.
  static NativeJobsOpener fixed_jobs(NativeJobs jobs) {
    return [jobs](const fs::path&) -> Result<NativeJobs> { return jobs; };
  }
  // The front end started run `id` with `cwd` as its project and the kernel answered.
  static void start_run(NativeEnvironment& env, std::string id, Json cwd, Json more_request = Json::object()) {
    Json request = {{"binding", {{"cwd", std::move(cwd)}}}};
    // Merged at the top level, so a "binding" key in more_request would replace the one that holds
    // cwd.
    request.update(more_request);
    env.run_folders->note_answered(Json{{"command", "Start"}, {"request", std::move(request)}}, Json{{"id", std::move(id)}});
  }
  static Json req(std::string method, Json payload) { return {{"method", std::move(method)}, {"payload", std::move(payload)}}; }
  // Null for a reply without an error, so a comparison with an expected failure fails instead of
  // throwing.
  static Json failure(const Json& reply) { return reply.value("error", Json()); }

  testing::TempDir dir_;
  // Members are initialised in declaration order, so dir_ has to come before tmp_.
  fs::path tmp_ = dir_.path();
  agent_kernel::KernelHost host_;
};

}  // namespace velquin::agent_background
