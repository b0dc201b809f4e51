/*
 * Checks two classifiers of failed starts: one looks for Vulkan trouble in the error and log text,
 * the other decides from a diagnostic report whether the start failed in native code, falling back
 * on the logs when the check's code leaves that open.
 */
#include <gtest/gtest.h>

#include "runtime_diagnostics/runtime_diagnostics.h"

namespace velquin::runtime_diagnostics {
namespace {

TEST(StartFailure, VulkanFailureText) {
  struct Case {
    std::string error, log;
    bool vulkan;
  };
  // Either text may carry the evidence, and one of them is enough. The name of the Vulkan library
  // does not count without a phrase of failure beside it: "libvulkan.so loaded fine" is no
  // failure.
  const Case cases[] = {
      {"exit code: 0xC0000135", "", true},
      {"", "libvulkan.so.1: cannot open shared object file", true},
      {"vulkan-1.dll not found", "", true},
      {"", "loaded vulkan-1.dll\nmodel file missing", true},  // the two phrases need not share a line
      {"", "libvulkan.so loaded fine", false},
      {"", "VK_ERROR_INITIALIZATION_FAILED", true},
      {"port busy", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + "|" + c.log);
    EXPECT_EQ(is_vulkan_failure_text(c.error, c.log), c.vulkan);
  }
}

TEST(StartFailure, NativeFailureFromTheReport) {
  auto check = [](const char* name, const char* status, const char* code) {
    return Json{{"name", name}, {"status", status}, {"code", code}};
  };
  // The number under "z" stands among the log texts to show that a value that is not a string does
  // not get in the way.
  Json vulkan_logs = {{"host", "libggml-vulkan: failed to load"}, {"z", 5}};
  Json model_logs = {{"host", "model file missing"}};
  struct Case {
    const char* name;
    Json report;
    bool native;
  };
  // A native code on a failed start-up check decides by itself, even with no logs or with logs
  // that speak of the model. General codes such as worker_start_failed need Vulkan text in
  // startup_logs, which must be an object: the same words in a bare string are ignored. Names and
  // statuses are compared in exact case, and one matching check among several is enough.
  const Case cases[] = {
      {"no checks", {{"startup_logs", vulkan_logs}}, false},
      {"checks not a list", {{"checks", Json::object()}}, false},
      {"native code, no logs", {{"checks", {check("host_start", "fail", "native_access_violation")}}}, true},
      {"start code, model logs", {{"checks", {check("worker_start", "fail", "worker_start_failed")}}, {"startup_logs", model_logs}}, false},
      {"start code, vulkan logs", {{"checks", {check("worker_start", "fail", "worker_start_failed")}}, {"startup_logs", vulkan_logs}}, true},
      {"status in capitals", {{"checks", {check("host_start", "FAIL", "native_binary_invalid")}}}, false},
      {"name in capitals", {{"checks", {check("Host_start", "fail", "native_binary_invalid")}}}, false},
      {"not a start-up check", {{"checks", {check("model_load", "fail", "native_binary_invalid")}}}, false},
      {"exit code then native code",
       {{"checks", {check("host_start", "fail", "host_exited"), check("worker_connect", "fail", "worker_native_init_failed")}},
        {"startup_logs", model_logs}},
       true},
      {"logs of the wrong type", {{"checks", {check("host_start", "fail", "host_exited")}}, {"startup_logs", "vulkan-1.dll missing"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_native_startup_failure(c.report), c.native);
  }
}

}  // namespace
}  // namespace velquin::runtime_diagnostics
