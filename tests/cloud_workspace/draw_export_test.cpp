/*
 * Checks save_draw_export, which cleans a file name, decodes base64 content and writes it into
 * Downloads under HOME, giving back the path. The fixture points HOME at a temporary folder, so a
 * test can list everything that was written there. Name errors come before content errors, a taken
 * name gets a number, and system errors carry their number in the text. The last test reaches the
 * same operation through the command table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cloud_workspace/cloud_workspace.h"
#include "lib/commands/commands.h"
#include "support/support.h"

namespace velquin::cloud_workspace {
namespace {

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as empty.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file under `root`, relative.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class CloudDrawExport : public ::testing::Test {
 protected:
  testing::TempDir home_;
  // Built from home_, so it has to stay declared after it.
  testing::ScopedEnv env_{{"HOME", home_.path().string()}};
  fs::path downloads() const { return home_.path() / "Downloads"; }
};

TEST_F(CloudDrawExport, NamesAreCleanedAndStayInsideDownloads) {
  struct Case {
    // An empty saved name means the call must fail. In "../../picture.png" the slashes become
    // underscores, giving ".._.._picture.png", and then the leading dots go, leaving
    // "_.._picture.png". Outer blanks are trimmed before the dots, which is why ". x" keeps its
    // blank.
    std::string given, saved;
  } cases[] = {
      {"../../picture.png", "_.._picture.png"},
      {"C:\\temp\\x.png", "C__temp_x.png"},
      {"a\tb.png", "a_b.png"},
      {"...hidden.png", "hidden.png"},
      {". x", " x"},
      {"  доска.svg  ", "доска.svg"},
      {"/etc/passwd", "_etc_passwd"},
      {"..", ""},
      {"a\xC2\x85z", "a_z"},  // U+0085, a control character
      {"what?.png", "what?.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto got = save_draw_export(c.given, "aGk=");
    if (c.saved.empty()) {
      EXPECT_EQ(got.error().message, "File name is required");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (downloads() / c.saved).string());
    EXPECT_EQ(slurp(*got), "hi");
  }
  // Nothing was written anywhere but directly inside Downloads.
  for (const auto& f : files_under(home_.path())) EXPECT_EQ(f.find('/'), f.rfind('/')) << f;
  for (const auto& f : files_under(home_.path())) EXPECT_TRUE(f.starts_with("Downloads/")) << f;
}

TEST_F(CloudDrawExport, EmptyNamesFailFirst) {
  // The last name holds an ideographic space, U+3000, which is trimmed like a plain blank. The
  // content is invalid too, so the name error proves which check runs first.
  for (std::string name : {"", "   ", "...", "  ...  ", " \xE3\x80\x80. "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(save_draw_export(name, "not base64!").error().message, "File name is required");
  }
  // Downloads is not even created for a call that fails on the name.
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(CloudDrawExport, TakenNamesAreNumbered) {
  fs::create_directories(downloads() / "board (2).png");  // a folder counts as taken too
  std::ofstream(downloads() / "board.png") << "old";
  std::ofstream(downloads() / "notes") << "old";
  std::ofstream(downloads() / "archive.tar.gz") << "old";
  std::ofstream(downloads() / "x.") << "old";
  // A dangling link is taken as well: writing through it would land outside the folder.
  fs::create_symlink(home_.path() / "outside.png", downloads() / "link.png");
  struct Case {
    // Counting starts at 2 and skips taken names: the folder "board (2).png" pushes board.png to
    // 3. The number goes before the last dot, so "archive.tar.gz" keeps only gz as its extension.
    std::string given, saved;
  } cases[] = {
      {"board.png", "board (3).png"},
      {"notes", "notes (2)"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"x.", "x (2)."},
      {"link.png", "link (2).png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto got = save_draw_export(c.given, "");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (downloads() / c.saved).string());
  }
  EXPECT_EQ(slurp(downloads() / "board.png"), "old");
  EXPECT_FALSE(fs::exists(home_.path() / "outside.png"));
}

// Blanks around the data are dropped, but one inside is an error: "aGVs bG8=" fails on byte 32 at
// offset 4. Unused bits must be zero: in "QR==" the R stands for 17, or 010001, whose last four
// bits belong to no byte, hence symbol 82 at offset 1. Five characters leave one over, and its six
// bits are too few for a byte.
TEST_F(CloudDrawExport, ContentIsStrictBase64) {
  struct Case {
    std::string data;
    std::string error;  // empty: decodes to `bytes`
    std::string bytes;
  } cases[] = {
      {"", "", ""},
      {" \n\t ", "", ""},
      {"\r\naGVsbG8=\n", "", "hello"},
      {"aGVs bG8=", "Invalid symbol 32, offset 4.", ""},
      {"data:image/png;base64,aGk=", "Invalid symbol 58, offset 4.", ""},
      {"aGk", "Invalid padding", ""},
      {"QQ", "Invalid padding", ""},
      {"QR==", "Invalid last symbol 82, offset 1.", ""},
      {"aGVsbG8", "Invalid padding", ""},
      {"aGVsb", "Invalid input length: 5", ""},
      {"aGk-", "Invalid symbol 45, offset 3.", ""},
      {"a===", "Invalid symbol 61, offset 1.", ""},
      {"aG==aGk=", "Invalid symbol 61, offset 2.", ""},
      {"aGk=a", "Invalid symbol 61, offset 3.", ""},
      {"aGk==", "Invalid symbol 61, offset 3.", ""},
      {"aGk=\x01", "Invalid symbol 1, offset 4.", ""},
      {"/+/+", "", "\xFF\xEF\xFE"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A name of its own for each row keeps numbering out of the way and ties the existence check
    // to this row.
    std::string name = fmt::format("f{}.bin", n++);
    auto got = save_draw_export(name, c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_FALSE(fs::exists(downloads() / name));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(slurp(*got), c.bytes);
  }
}

TEST_F(CloudDrawExport, SystemFailuresAreReported) {
  std::ofstream(home_.path() / "Downloads") << "a file where the folder should be";
  auto blocked = save_draw_export("a.png", "");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("(os error "), std::string::npos) << blocked.error().message;

  fs::remove(home_.path() / "Downloads");
  // 300 bytes exceed the 255 that common file systems allow for one name. The blocking file is
  // removed first so that this error shows alone.
  std::string too_long(300, 'n');
  auto long_name = save_draw_export(too_long, "");
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message, "File name too long (os error 36)");
}

TEST_F(CloudDrawExport, CommandsAreRegisteredAndAnswer) {
  testing::FakeShell shell;
  commands::CommandTable table;
  register_cloud_workspace_commands(table);
  auto call = [&](Json args) {
    auto pending = testing::make_call("draw_export_save", std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell, table, std::move(pending.invocation)));
    return pending.answer.get();
  };
  auto unbuilt = table.unbuilt();
  for (std::string name : {"notes_api_get", "draw_api_request", "design_api_request", "design_file_thumbnail",
                           "design_file_duplicate", "design_file_import", "design_file_spec", "notes_unsplash_search",
                           "draw_export_save"})
    EXPECT_EQ(std::count(unbuilt.begin(), unbuilt.end(), name), 0) << name;
  auto ok = call({{"fileName", "доска.png"}, {"dataBase64", "aGk="}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value, (downloads() / "доска.png").string());
  // A missing argument comes back as a failed answer that names the key.
  auto missing = call({{"fileName", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `dataBase64` for command `draw_export_save`: command draw_export_save missing required key dataBase64");
}

}  // namespace
}  // namespace velquin::cloud_workspace
