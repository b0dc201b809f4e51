/*
 * Takes command permits from issue to redemption and checks the exact refusal message at each way
 * out. Authorizing a command for a folder returns a token, and redeeming it must bring the same
 * folder, command and timeout once these are normalized. The fixture gives each test its own
 * temporary folder, state and hand-driven clock, so permits expire by advancing the clock and no
 * test sees another's pending permits.
 */
#include <gtest/gtest.h>

#include "agent_command_access/agent_command_access.h"
#include "agent_command_sandbox/agent_command_sandbox.h"
#include "support/support.h"

namespace velquin::agent_command_access {
namespace {

const platform::Caller kMain{true, "main", true};

class Permits : public ::testing::Test {
 protected:
  // Canonical, because a redeemed permit reports the resolved path and the tests compare it with
  // root(). Members are built in declaration order, so dir_ must stay above root_ and clock_ above
  // state_.
  Permits() : root_(fs::canonical(dir_.path())) {}
  std::string root() const { return root_.string(); }
  testing::TempDir dir_;
  fs::path root_;
  testing::ManualClock clock_;
  AgentCommandAccessState state_{clock_.clock()};
};

TEST_F(Permits, IssuedForTheCheckedRequest) {
  std::string permit = project_authorize_command(state_, kMain, root(), "  make test\n", 3).value();
  EXPECT_EQ(permit.size(), 43u);
  EXPECT_EQ(permit.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Redeemed with the same folder written another way and the untrimmed command.
  auto redeemed = consume_command_permit(state_, permit, root() + "/.", "\u00A0make test ", 4);
  ASSERT_TRUE(redeemed) << redeemed.error().message;
  EXPECT_EQ(redeemed->path, root());
  EXPECT_EQ(redeemed->command, "make test");
  // Issued with 3 seconds and redeemed with 4, the permit still matches: both are raised to 5
  // before they are compared.
  EXPECT_EQ(redeemed->timeout_secs, 5u);
  EXPECT_EQ(consume_command_permit(state_, permit, root(), "make test", 5).error().message,
            "разрешение команды отсутствует или уже использовано");
}

TEST_F(Permits, RequestChecks) {
  struct Case {
    std::string path, command, error;
  };
  // "@root" is replaced in the loop by the fixture's folder, known only at run time. The explicit
  // length 3 keeps the NUL inside the string, which a plain literal would end at.
  const Case cases[] = {
      {"rel", "ls", "путь к проекту должен быть абсолютным"},
      {"/no/such/folder", "ls", "папка проекта не найдена"},
      {"", "ls", "путь к проекту должен быть абсолютным"},
      {"@root", " \t ", "пустая или слишком длинная команда"},
      {"@root", std::string("a\0b", 3), "пустая или слишком длинная команда"},
      {"@root", std::string(131073, 'a'), "пустая или слишком длинная команда"},
  };
  for (const auto& c : cases) {
    std::string path = c.path == "@root" ? root() : c.path;
    EXPECT_EQ(authorize_command(state_, path, c.command, std::nullopt).error().message, c.error);
  }
  EXPECT_TRUE(authorize_command(state_, root(), std::string(131072, 'a'), std::nullopt));
  EXPECT_EQ(validate_command_request(root(), "x", 1000)->timeout_secs, 900u);
  EXPECT_EQ(validate_command_request(root(), "x", std::nullopt)->timeout_secs, 120u);
  EXPECT_EQ(project_authorize_command(state_, {true, "other", true}, root(), "ls", std::nullopt).error().message,
            "Kernel is available only to the main local webview");
}

TEST_F(Permits, AtMostSixtyFourPendingUntilSomeExpire) {
  std::string first = authorize_command(state_, root(), "ls", std::nullopt).value();
  clock_.advance(std::chrono::seconds(30));
  // Counts from 1 because `first` already holds one of the 64 places.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(authorize_command(state_, root(), "ls", std::nullopt));
  EXPECT_EQ(authorize_command(state_, root(), "ls", std::nullopt).error().message,
            "слишком много ожидающих разрешений команд");
  // The first one's 90 seconds are up: its place is free, and only its place.
  clock_.advance(std::chrono::seconds(60));
  EXPECT_TRUE(authorize_command(state_, root(), "ls", std::nullopt));
  EXPECT_EQ(authorize_command(state_, root(), "ls", std::nullopt).error().message,
            "слишком много ожидающих разрешений команд");
  // Authorizing has already swept the expired permit out, so it is reported as absent; the next
  // test redeems one without that sweep and gets the message about expiry.
  EXPECT_EQ(consume_command_permit(state_, first, root(), "ls", std::nullopt).error().message,
            "разрешение команды отсутствует или уже использовано");
}

TEST_F(Permits, RedeemRefusalsUseThePermitUp) {
  // Both are issued at the same instant: one is redeemed at 89,999 ms, the other refused at
  // exactly 90,000 ms.
  std::string last_moment = authorize_command(state_, root(), "ls", std::nullopt).value();
  std::string old = authorize_command(state_, root(), "ls", std::nullopt).value();
  clock_.advance(std::chrono::milliseconds(89999));
  EXPECT_TRUE(consume_command_permit(state_, last_moment, root(), "ls", std::nullopt));
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(consume_command_permit(state_, old, root(), "ls", std::nullopt).error().message,
            "разрешение команды истекло: подтвердите команду снова");
  EXPECT_EQ(consume_command_permit(state_, old, root(), "ls", std::nullopt).error().message,
            "разрешение команды отсутствует или уже использовано");

  std::string other = authorize_command(state_, root(), "ls", 120).value();
  EXPECT_EQ(consume_command_permit(state_, other, root(), "ls", 121).error().message,
            "команда или папка изменились: подтвердите команду снова");
  EXPECT_EQ(consume_command_permit(state_, std::nullopt, root(), "ls", 120).error().message,
            "команда не запущена: требуется отдельное подтверждение доступа к системной оболочке");

  fs::create_directories(root_ / "gone");
  std::string gone = authorize_command(state_, (root_ / "gone").string(), "ls", 120).value();
  // With the folder gone its path no longer resolves, and that refusal uses the permit up too.
  fs::remove(root_ / "gone");
  EXPECT_EQ(consume_command_permit(state_, gone, (root_ / "gone").string(), "ls", 120).error().message,
            "папка проекта не найдена");
  for (const std::string& used : {other, gone})
    EXPECT_EQ(consume_command_permit(state_, used, root(), "ls", 120).error().message,
              "разрешение команды отсутствует или уже использовано");

  // Issued before the poisoning, so the refusal below comes from the unusable state and not from
  // an unknown token.
  std::string pending = authorize_command(state_, root(), "ls", 120).value();
  state_.permits.poison();
  EXPECT_EQ(authorize_command(state_, root(), "ls", 120).error().message, "разрешение команды недоступно");
  EXPECT_EQ(consume_command_permit(state_, pending, root(), "ls", 120).error().message, "разрешение команды недоступно");
}

}  // namespace
}  // namespace velquin::agent_command_access
