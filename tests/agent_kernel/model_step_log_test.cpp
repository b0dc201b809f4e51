// The model step log on real files: which records are taken, the line each becomes, rotation,
// and the caller check.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent_kernel/agent_kernel.h"
#include "support/support.h"

namespace velquin::agent_kernel {
namespace {

// Its label "main" is what the log accepts. The same caller labelled "tab" is refused in a later
// test, and a default-built one fails with a different message.
const platform::Caller kMain{true, "main", true};
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A record as the front end sends it: parsed from text, so integers stay unsigned.
Json base_record() {
  // The base leaves room for one change per case. The reasoning channel omits its times and the
  // tools channel gives them as null, and both forms are accepted. The text channel ends at 800 of
  // a 900 ms step, so raising lastMs to 901 is enough to break that rule.
  return Json::parse(R"({"version":1,"runId":"run_1","turnIndex":3,"phase":"work","format":"compatible",
    "modelId":"api/gpt-4.1","promptTokens":1200,"advertisedTools":["project_read_file"],"startedAt":1700000000000,
    "durationMs":900,"channels":{"text":{"packets":2,"characters":10,"firstMs":100,"lastMs":800},
    "reasoning":{"packets":0,"characters":0},"tools":{"packets":0,"characters":0,"firstMs":null,"lastMs":null}},
    "finishReason":"stop","status":"answer"})");
}

// Sets three fields together because the rules tie them: a providerError is refused when the
// status is "answer" and also when errorCode is absent. The argument is JSON text, so a case can
// pass either the object or the array form.
Json failed_record(const std::string& provider_error) {
  Json r = base_record();
  r["status"] = "failed";
  r["errorCode"] = "provider_error";
  r["providerError"] = Json::parse(provider_error);
  return r;
}

// Takes the record by value, so each case edits its own copy. Indexing by pointer adds a missing
// key, which is how the unknown keys get in. The value is parsed as JSON text, so strings need
// their own quotes, and 1.0, 1e3 and -0 keep the number type the parser gives them instead of
// becoming unsigned integers.
Json with(Json r, const std::string& pointer, const std::string& value) {
  r[Json::json_pointer(pointer)] = Json::parse(value);
  return r;
}

// Erasing a key that an object does not hold changes nothing, so a misspelt key here would leave
// the record valid.
Json without(Json r, const std::string& key) {
  r.erase(key);
  return r;
}

class ModelSteps : public ::testing::Test {
 protected:
  // The lambda holds its own copy of the path, so it does not refer back to the fixture.
  ModelSteps() { log_.folder = [p = folder_]() -> Result<fs::path> { return p; }; }
  // A log that was never created reads as empty text, so a count of its lines gives zero rather
  // than an error.
  std::string log_text() const { return read_file(folder_ / "agent-model-steps.log").value_or(""); }

  testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. Nothing creates these two levels
  // beforehand: a successful append has to make them, and their absence shows that a refused one
  // stopped before touching the disk.
  fs::path folder_ = dir_.path() / "logs" / "nested";
  ModelStepLog log_;
};

TEST_F(ModelSteps, TakesOnlyRecordsThatKeepEveryRule) {
  // The longest runId that is taken; the case with one more letter is refused.
  const std::string long_id(128, 'a');
  struct Case {
    const char* name;
    Json record;
    bool taken;
  } cases[] = {
      {"the base record", base_record(), true},
      {"an extra key such as an API key", with(base_record(), "/apiKey", R"("sk-abc")"), false},
      {"an Authorization header inside a channel", with(base_record(), "/channels/text/Authorization", R"("Bearer x")"), false},
      {"a key differing in case", with(without(base_record(), "runId"), "/RunId", R"("run_1")"), false},
      {"not an object", Json::parse(R"("text")"), false},
      {"version 255", with(base_record(), "/version", "255"), false},
      {"version 1.0", with(base_record(), "/version", "1.0"), false},
      {"turnIndex -0", with(base_record(), "/turnIndex", "-0"), false},
      {"turnIndex 1e3", with(base_record(), "/turnIndex", "1e3"), false},
      {"turnIndex 1000000", with(base_record(), "/turnIndex", "1000000"), true},
      {"turnIndex 1000001", with(base_record(), "/turnIndex", "1000001"), false},
      {"promptTokens 16777217", with(base_record(), "/promptTokens", "16777217"), false},
      {"durationMs at the 64-bit maximum", with(base_record(), "/durationMs", "18446744073709551615"), true},
      {"durationMs past it", with(base_record(), "/durationMs", "18446744073709551616"), false},
      {"runId of 128", with(base_record(), "/runId", "\"" + long_id + "\""), true},
      {"runId of 129", with(base_record(), "/runId", "\"" + long_id + "a\""), false},
      {"runId with a blank", with(base_record(), "/runId", R"("run 1")"), false},
      {"modelId in Cyrillic", with(base_record(), "/modelId", R"("модель")"), false},
      {"status Failed", with(base_record(), "/status", R"("Failed")"), false},
      {"phase Work", with(base_record(), "/phase", R"("Work")"), false},
      {"no channels", without(base_record(), "channels"), false},
      {"channel without times but a packet", with(base_record(), "/channels/reasoning/packets", "1"), false},
      {"channel ending before it began", with(with(base_record(), "/channels/text/firstMs", "10"), "/channels/text/lastMs", "5"), false},
      {"channel ending after the step", with(base_record(), "/channels/text/lastMs", "901"), false},
      {"channel as an array of three", with(base_record(), "/channels/tools", "[0,0,null]"), false},
      {"dialect of 16", with(base_record(), "/dialect", Json(std::vector<std::string>(16, "content_parts")).dump()), true},
      {"dialect of 17", with(base_record(), "/dialect", Json(std::vector<std::string>(17, "content_parts")).dump()), false},
      {"dialect flag with a blank", with(base_record(), "/dialect", R"(["tool_id_assigned "])"), false},
      {"128 tools", with(base_record(), "/advertisedTools", Json(std::vector<std::string>(128, "t")).dump()), true},
      {"129 tools", with(base_record(), "/advertisedTools", Json(std::vector<std::string>(129, "t")).dump()), false},
      {"an empty tool name", with(base_record(), "/advertisedTools", R"([""])"), false},
      {"attemptId", with(base_record(), "/attemptId", "\"attempt:" + kUuid + "\""), true},
      {"attemptId with a capital", with(base_record(), "/attemptId", "\"Attempt:" + kUuid + "\""), false},
      {"attemptId as a bare UUID", with(base_record(), "/attemptId", "\"" + kUuid + "\""), false},
      {"provider error", failed_record(R"({"source":"http","messageHint":"other","status":429,"code":"Rate_Limit_Error",
          "providerName":"OpenAI","traceId":")" + kUuid + R"("})"), true},
      {"provider error as an array of two", failed_record(R"(["stream","context_limit"])"), true},
      {"provider error on an answer", with(failed_record(R"(["http","other"])"), "/status", R"("answer")"), false},
      {"provider error without a code", without(failed_record(R"(["http","other"])"), "errorCode"), false},
      {"provider status 399", failed_record(R"(["http","other",399])"), false},
      {"provider status 599", failed_record(R"(["http","other",599])"), true},
      {"provider openrouter", failed_record(R"({"source":"http","messageHint":"other","providerName":"openrouter"})"), false},
      {"reason with a capital", failed_record(R"({"source":"http","messageHint":"other","reason":"UnsupportedParameter"})"), false},
      {"provider error with a message", failed_record(R"({"source":"http","messageHint":"other","message":"key sk-1"})"), false},
  };
  // All cases append to the same log, which lets the checks after the loop compare the whole file
  // with the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = append_model_step_record(log_, kMain, c.record);
    if (c.taken) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, Json({{"recorded", true}}));
    } else {
      ASSERT_FALSE(got);
      // Every refused case gives this same text, so the case name in the trace is what tells a
      // reader which rule was being tried.
      EXPECT_EQ(got.error().message, "Invalid model diagnostics");
    }
  }
  // Each true adds one, which gives ten for this table. The log must then hold exactly ten line
  // ends: one for each accepted record and none for a refused one.
  std::size_t taken = 0;
  for (const Case& c : cases) taken += c.taken;
  auto text = log_text();
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), taken);
  // Two refused cases carry a key beginning with these letters, one as an extra field and one
  // inside the provider error. Neither may reach the file.
  EXPECT_EQ(text.find("sk-"), std::string::npos);
}

TEST_F(ModelSteps, WritesTheRecordAnewInItsOwnOrder) {
  // The array form, 14 elements, with a string that needs escapes.
  Json array = Json::parse(R"([1,"run_1",0,"review","ollama","m",0,[],5,0,
      [[0,0,null,null],[0,0,null,null],[0,0,null,null]],"none","started",null])");
  ASSERT_TRUE(append_model_step_record(log_, kMain, array));
  // The unnamed elements come back under their keys, with the nested channel arrays expanded too.
  // The closing null is written as errorCode, while dialect, attemptId and providerError, which
  // the array did not carry, get no key at all.
  EXPECT_EQ(log_text(),
            R"({"version":1,"runId":"run_1","turnIndex":0,"phase":"review","format":"ollama","modelId":"m",)"
            R"("promptTokens":0,"advertisedTools":[],"startedAt":5,"durationMs":0,"channels":{"text":{"packets":0,)"
            R"("characters":0,"firstMs":null,"lastMs":null},"reasoning":{"packets":0,"characters":0,"firstMs":null,)"
            R"("lastMs":null},"tools":{"packets":0,"characters":0,"firstMs":null,"lastMs":null}},)"
            R"("finishReason":"none","status":"started","errorCode":null})"
            "\n");
  // The first text stops at 13 elements. An object may leave errorCode out, as the base record
  // does, but an array must spell out its null. The second gives the first channel three elements
  // instead of four.
  for (auto bad : {R"([1,"r",0,"work","ollama","m",0,[],5,0,[[0,0,null,null],[0,0,null,null],[0,0,null,null]],"none","started"])",
                   R"([1,"r",0,"work","ollama","m",0,[],5,0,[[0,0,null],[0,0,null,null],[0,0,null,null]],"none","started",null])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(append_model_step_record(log_, kMain, Json::parse(bad)));
  }
}

// No record that keeps the rules comes near the bound, so a text past it is refused unread and
// leaves the log untouched.
TEST_F(ModelSteps, RefusesARecordTextPastSixteenKibibytes) {
  Json over = base_record();
  // Starts from an empty list so that the loop controls the size. Each further "t" adds four bytes
  // with its quotes and comma, so the text ends between 16385 and 16388 bytes, just past 16384.
  over["advertisedTools"] = Json::array();
  while (over.dump().size() < 16385) over["advertisedTools"].push_back("t");
  EXPECT_EQ(append_model_step_record(log_, kMain, over).error().message, "Invalid model diagnostics");
  // The refusal comes before the log folder is created.
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(ModelSteps, RotatesPastTwoMebibytes) {
  fs::create_directories(folder_);
  fs::path log = folder_ / "agent-model-steps.log";
  fs::path old = folder_ / "agent-model-steps.log.1";
  ASSERT_TRUE(atomic_write_file(old, "older\n"));
  // 2097152 is 2 * 1024 * 1024, exactly the limit. The filler has no line end, so any line counted
  // later comes from an append.
  ASSERT_TRUE(atomic_write_file(log, std::string(2097152, 'x')));
  // The size is judged before the new line is added: at exactly the limit the log is kept, and
  // this append carries it over.
  ASSERT_TRUE(append_model_step_record(log_, kMain, base_record()));
  EXPECT_GT(fs::file_size(log), 2097152u) << "a file of exactly 2 MiB stays";
  EXPECT_EQ(read_file(old).value_or(""), "older\n");
  // The log is now too large, so this append first moves it over the older .1 file and then starts
  // a new log with a single line.
  ASSERT_TRUE(append_model_step_record(log_, kMain, base_record()));
  std::string fresh = log_text();
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  EXPECT_GT(fs::file_size(old), 2097152u);
}

TEST_F(ModelSteps, RefusesOtherCallersAndAnUnusableFolder) {
  EXPECT_EQ(append_model_step_record(log_, platform::Caller{true, "tab", true}, base_record()).error().message,
            "Kernel is available only to the main local webview");
  EXPECT_EQ(append_model_step_record(log_, platform::Caller{}, base_record()).error().message, "Kernel caller unavailable");
  // Neither refused caller caused the folder to be made, so the caller is checked first.
  EXPECT_FALSE(fs::exists(folder_));
  ModelStepLog none;
  // The reason given here does not reach the caller, who sees only the general message.
  none.folder = []() -> Result<fs::path> { return fail("no folder"); };
  EXPECT_EQ(append_model_step_record(none, kMain, base_record()).error().message, "Model diagnostics unavailable");
  // A plain file stands where a parent directory is needed, so the folder below it cannot be
  // created. The lookup succeeds this time and the failure comes from the file system, yet the
  // message is the same.
  ASSERT_TRUE(atomic_write_file(dir_.path() / "file", "x"));
  ModelStepLog blocked;
  blocked.folder = [p = dir_.path() / "file" / "logs"]() -> Result<fs::path> { return p; };
  EXPECT_EQ(append_model_step_record(blocked, kMain, base_record()).error().message, "Model diagnostics unavailable");
}

TEST_F(ModelSteps, ConcurrentAppendsEachAddOneWholeLine) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // A failed ASSERT returns from this lambda only, so the other threads carry on and the total
      // at the end shows the loss.
      for (int j = 0; j < 25; ++j) ASSERT_TRUE(append_model_step_record(log_, kMain, base_record()));
    });
  // The log may be read only after every writer has finished.
  for (auto& t : threads) t.join();
  std::istringstream lines(log_text());
  std::string line;
  int count = 0;
  // Lines mixed together by two writers would fail to parse or lose their runId. 8 threads with 25
  // appends each give 200 lines, far too little text to reach the rotation limit, so all of them
  // are in this one file.
  for (; std::getline(lines, line); ++count) EXPECT_EQ(Json::parse(line)["runId"], "run_1");
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace velquin::agent_kernel
