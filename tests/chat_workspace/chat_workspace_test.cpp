/*
 * Checks how an account and a chat identity become a folder on disk. Each identity is hashed into
 * one path segment, so its own characters never appear in the path, and the result is
 * chat-workspaces, account hash, chat hash, then files. Identities are checked first, then the
 * folders are made level by level, refusing a link or a plain file in their place. Each disk test
 * works in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "chat_workspace/chat_workspace.h"
#include "support/support.h"

namespace velquin::chat_workspace {
namespace {

TEST(ChatWorkspace, SegmentsAreHashesOfValidIdentities) {
  EXPECT_EQ(chat_workspace_segment("abc").value(), sha256_hex("abc"));
  EXPECT_EQ(chat_workspace_segment(" abc ").value(), sha256_hex(" abc "));
  EXPECT_TRUE(chat_workspace_segment(std::string(1024, 'a')));
  // The limit of 1024 counts bytes: these 600 letters take 1200 in UTF-8 and are refused.
  std::string cyrillic;
  for (int i = 0; i < 600; ++i) cyrillic += "ж";
  // Blank text and control characters are refused, U+0080 to U+009F included, yet " abc " above is
  // hashed with its spaces.
  for (std::string bad : {std::string(1025, 'a'), cyrillic, std::string(), std::string("  \u3000"), std::string("a\tb"),
                          std::string("a\nb"), std::string("a\x7f"), std::string("a\u0085b"), std::string("a\u009fb")}) {
    SCOPED_TRACE(bad.substr(0, 20));
    auto r = chat_workspace_segment(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid chat workspace identity");
  }
}

TEST(ChatWorkspace, CreatesTheFilesFolderOnceAndReturnsTheSamePath) {
  testing::TempDir dir;
  fs::create_directory(dir / "real");
  // The data folder itself may be a link; the returned path is the resolved one.
  fs::create_directory_symlink(dir / "real", dir / "linked");
  auto path = ensure_chat_workspace(dir / "linked", "acc", "chat").value();
  EXPECT_EQ(path, fs::canonical(dir / "real") / "chat-workspaces" / sha256_hex("acc") / sha256_hex("chat") / "files");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(ensure_chat_workspace(dir / "linked", "acc", "chat").value(), path);
  // Neither "fresh" nor "app" exists yet, so the task has to create the data folder too.
  auto fresh = chat_workspace_ensure_task(dir / "fresh" / "app", "acc", "chat").value();
  EXPECT_EQ(fresh, (fs::canonical(dir / "fresh" / "app") / "chat-workspaces" / sha256_hex("acc") / sha256_hex("chat") / "files").string());
}

TEST(ChatWorkspace, ValidatesBothIdentitiesBeforeTouchingTheDisk) {
  testing::TempDir dir;
  EXPECT_EQ(ensure_chat_workspace(dir.path(), "acc", "bad\n").error().message, "Invalid chat workspace identity");
  EXPECT_EQ(ensure_chat_workspace(dir.path(), "", "chat").error().message, "Invalid chat workspace identity");
  EXPECT_FALSE(fs::exists(dir / "chat-workspaces"));
}

TEST(ChatWorkspace, RefusesLinksAndFilesAtEveryLevel) {
  const char* kLink = "Chat workspace must be a real directory, not a link";
  testing::TempDir dir, elsewhere;
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "chat-workspaces");
  fs::create_directory_symlink(elsewhere.path(), root / "chat-workspaces" / sha256_hex("linked"));
  EXPECT_EQ(ensure_chat_workspace(root, "linked", "chat").error().message, kLink);
  // Nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  fs::path chat = root / "chat-workspaces" / sha256_hex("acc") / sha256_hex("chat");
  fs::create_directories(chat);
  std::ofstream(chat / "files") << "x";
  EXPECT_EQ(ensure_chat_workspace(root, "acc", "chat").error().message, kLink);
  // Once the plain file is gone the same call succeeds, using the folders already there.
  fs::remove(chat / "files");
  EXPECT_EQ(ensure_chat_workspace(root, "acc", "chat").value(), chat / "files");

  std::ofstream(root / "plain") << "x";
  EXPECT_EQ(chat_workspace_ensure_task(root / "plain", "acc", "chat").error().message,
            "Application data directory is unavailable");
}

}  // namespace
}  // namespace velquin::chat_workspace
