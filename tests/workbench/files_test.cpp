/*
 * Exercises reading, listing and writing project files against a real temporary folder. Reads
 * return either the whole text with a digest or a numbered window of lines; the digest can then
 * guard a later write against changes made in between. The write tests cover the modes, size
 * limits, refusals inside .git, replacement of the file as a whole, and the syntax report for
 * JSON. Refused writes are also checked for what they leave on disk.
 */
#include <functional>

#include "workbench/fixture.h"

namespace velquin::workbench {
namespace {

using test::slurp;
using test::write_file;

class Files : public ::testing::Test {
 protected:
  Files() : root_(fs::canonical(dir_.path())) {}
  std::string root() const { return root_.string(); }
  // A failed read is recorded as a test failure and gives a null value, so the test goes on. Tests
  // that expect an error call workbench_read_file directly.
  Json read(std::string_view rel, std::optional<std::uint64_t> start = {}, std::optional<std::uint64_t> count = {}) {
    auto r = workbench_read_file(root(), rel, start, count);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(Json());
  }
  testing::TempDir dir_;
  fs::path root_;
};

// The text comes back byte for byte, with its carriage return counted in the size. A last line
// without a newline still counts, so "a\r\nb" has two lines.
TEST_F(Files, ReadsWholeTextWithDigestAndLineCount) {
  write_file(root_ / "a.txt", "a\r\nb");
  Json got = read("a.txt");
  EXPECT_EQ(got["content"], "a\r\nb");
  EXPECT_EQ(got["total_lines"], 2);
  EXPECT_EQ(got["sha256"], sha256_hex("a\r\nb"));
  EXPECT_EQ(got["size"], 4);
  EXPECT_EQ(got["truncated"], false);
  EXPECT_TRUE(got["modified"].is_number_unsigned());
  EXPECT_FALSE(got.contains("ranged"));

  write_file(root_ / "empty.txt", "");
  EXPECT_EQ(read("empty.txt")["total_lines"], 0);
  // A window on an empty file is not an error. No line was shown, so there is no end_line, and a
  // null next_line tells the reader to stop.
  Json window = read("empty.txt", 1);
  EXPECT_EQ(window["content"], "");
  EXPECT_TRUE(window["end_line"].is_null());
  EXPECT_TRUE(window["next_line"].is_null());
}

// Passing a start line switches to the window form: each line gets its number, right-aligned to
// six columns, and a tab. The carriage return is dropped, so window text cannot be compared byte
// for byte with the file.
TEST_F(Files, LineWindowsNumberAndPageThroughLines) {
  write_file(root_ / "crlf.txt", "a\r\nb");
  Json w = read("crlf.txt", 1);
  EXPECT_EQ(w["content"], "     1\ta\n     2\tb");
  EXPECT_EQ(w["end_line"], 2);
  EXPECT_TRUE(w["next_line"].is_null());
  EXPECT_EQ(w["ranged"], true);

  std::string many;
  for (int i = 1; i <= 2500; ++i) many += "line " + std::to_string(i) + "\n";
  write_file(root_ / "many.txt", many);
  // A window holds at most 2000 lines, even when 5000 are asked for. Of 2500 lines the first
  // window ends at 2000 and names 2001 as the next; the second ends at 2500 with a null next_line.
  Json first = read("many.txt", 1);
  EXPECT_EQ(first["end_line"], 2000);
  EXPECT_EQ(first["next_line"], 2001);
  Json second = read("many.txt", first["next_line"].get<std::uint64_t>());
  EXPECT_EQ(second["end_line"], 2500);
  EXPECT_TRUE(second["next_line"].is_null());
  EXPECT_EQ(read("many.txt", 1, 5000)["end_line"], 2000);
  // Starting past the end gives an empty window rather than an error, and start_line repeats the
  // number asked for.
  Json beyond = read("many.txt", 9999);
  EXPECT_EQ(beyond["start_line"], 9999);
  EXPECT_EQ(beyond["content"], "");
  EXPECT_TRUE(beyond["end_line"].is_null());

  EXPECT_EQ(workbench_read_file(root(), "many.txt", 0, {}).error().message, "start_line должен быть целым числом не меньше 1.");
  EXPECT_EQ(workbench_read_file(root(), "many.txt", {}, 0).error().message, "line_count должен быть целым числом не меньше 1.");
}

TEST_F(Files, LineWindowKeepsItsCharacterBudget) {
  Json longline = read_line_window(std::string(70000, 'x') + "\nnext\n", 1, 10);
  std::string content = longline["content"];
  EXPECT_EQ(utf8_length(content), 60000 + utf8_length("…(строка обрезана)"));
  EXPECT_TRUE(content.ends_with("…(строка обрезана)"));
  EXPECT_EQ(longline["next_line"], 2);

  Json two = read_line_window(std::string(40000, 'y') + "\n" + std::string(40000, 'z') + "\n", 1, 10);
  EXPECT_EQ(two["end_line"], 1);
  EXPECT_EQ(two["next_line"], 2);
}

TEST_F(Files, BinaryAndLargeFiles) {
  // Only the first 8000 bytes are searched for a zero byte. Offset 7999 is the last one looked at,
  // so a zero there makes the file binary, while one at offset 8000 goes unnoticed.
  std::string nul_at_7999(7999, 'a');
  nul_at_7999 += '\0';
  write_file(root_ / "bin7999", nul_at_7999);
  EXPECT_EQ(read("bin7999")["binary"], true);
  std::string nul_at_8000(8000, 'a');
  nul_at_8000 += '\0';
  write_file(root_ / "text8000", nul_at_8000);
  EXPECT_EQ(read("text8000")["binary"], false);
  // The byte e9 at the end is not valid UTF-8, so the file counts as binary without any zero byte.
  // The window request then gets the plain binary answer, with no line fields.
  write_file(root_ / "latin1.txt", "caf\xe9");
  Json latin = read("latin1.txt", 1);
  EXPECT_EQ(latin, (Json{{"binary", true}, {"size", 4}, {"content", ""}, {"truncated", false}, {"modified", latin["modified"]}}));

  // The content stops at 1048576 bytes, but the digest still covers all 1500000, so it identifies
  // the file and not the part returned.
  std::string big(1500000, 'b');
  write_file(root_ / "big.txt", big);
  Json whole = read("big.txt");
  EXPECT_EQ(whole["content"].get<std::string>().size(), 1048576u);
  EXPECT_EQ(whole["truncated"], true);
  EXPECT_EQ(whole["sha256"], sha256_hex(big));

  // At 3000001 bytes the window comes without a digest, so readers must be ready for null here.
  write_file(root_ / "huge.txt", std::string(3000000, 'c') + "\n");
  Json part = read("huge.txt", 1);
  EXPECT_TRUE(part["sha256"].is_null());
  EXPECT_EQ(part["truncated"], true);

  // An empty path and "." both resolve to the project root, which is a folder.
  EXPECT_EQ(workbench_read_file(root(), "", {}, {}).error().message, "это не файл");
  EXPECT_EQ(workbench_read_bytes(root(), ".").error().message, "это не файл");
}

TEST_F(Files, ReadsBytesAsBase64UpTo64MiB) {
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once.
  write_file(root_ / "img.bin", std::string("\x00\xff\x10", 3));
  Json got = workbench_read_bytes(root(), "img.bin").value();
  EXPECT_EQ(got["base64"], "AP8Q");
  EXPECT_EQ(got["size"], 3);
  // The comma expression creates the file before its path is handed to resize_file, which needs an
  // existing file. 67108864 is 64 * 1024 * 1024, the largest size accepted; one byte more is
  // refused below.
  fs::resize_file((write_file(root_ / "max.bin", ""), root_ / "max.bin"), 67108864);
  EXPECT_TRUE(workbench_read_bytes(root(), "max.bin"));
  fs::resize_file(root_ / "max.bin", 67108865);
  EXPECT_EQ(workbench_read_bytes(root(), "max.bin").error().message, "файл больше 64 МБ — откройте его в другой программе");
}

TEST_F(Files, ListsFoldersFirstWithoutGit) {
  fs::create_directories(root_ / "src" / "B");
  fs::create_directories(root_ / ".git");
  // Only the exact name .git is hidden. This needs a file system that tells the two spellings
  // apart.
  fs::create_directories(root_ / ".GIT");
  write_file(root_ / "src" / "a.txt", "12");
  write_file(root_ / "src" / "C.txt", "");
  fs::create_symlink(root_ / "src" / "B", root_ / "src" / "link");
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["path"]);
    return out;
  };
  // A blank path lists the project root.
  Json top = workbench_list_dir(root(), "  ").value();
  EXPECT_EQ(names(top), (std::vector<std::string>{".GIT", "src"}));
  for (std::string rel : {"src", "src/", "src//"}) {
    Json src = workbench_list_dir(root(), rel).value();
    // Folders come first, then the other entries by name without regard to case: byte order would
    // put C.txt before a.txt. The link to B is listed among the files, with no size, because links
    // are not followed here. Trailing slashes in the request do not show up in the paths.
    EXPECT_EQ(names(src), (std::vector<std::string>{"src/B", "src/a.txt", "src/C.txt", "src/link"})) << rel;
    EXPECT_EQ(src[1]["size"], 2);
    EXPECT_EQ(src[3]["dir"], false);
    EXPECT_TRUE(src[3]["size"].is_null());
  }
  EXPECT_EQ(workbench_list_dir(root(), "src/a.txt").error().message, "это не папка");
}

TEST_F(Files, MakesFoldersInsideTheProject) {
  Json made = workbench_make_dir(root(), "a/b/c").value();
  EXPECT_EQ(made, (Json{{"path", "a/b/c"}, {"full", (root_ / "a/b/c").string()}}));
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
  // Making a folder that already exists succeeds, so the call can be repeated.
  EXPECT_TRUE(workbench_make_dir(root(), "a/b/c"));
  EXPECT_EQ(workbench_make_dir(root(), "../x").error().message, "путь вне папки проекта");
}

// Without a mode or digest the file is simply replaced. "overwrite" demands a digest once the file
// exists, while "append" does not. A digest given for a missing file counts as a change, because
// what was read is gone.
TEST_F(Files, WritesFollowTheDigestGuard) {
  const std::string kChanged = "Файл изменился после чтения. Файл не записан; прочитай его заново через project_read_file.";
  write_file(root_ / "exists.txt", "old\n");
  const std::string old_sha = sha256_hex("old\n");
  struct Case {
    std::string name;
    // No value means the argument was left out. That differs from an empty string, which is
    // refused as an unknown mode.
    std::optional<std::string> mode, expected;
    bool exists;
    std::string error;     // empty: written
    std::string content;   // the file afterwards
  } cases[] = {
      {"plain replaces", {}, {}, true, "", "new"},
      {"plain creates", {}, {}, false, "", "new"},
      {"absent creates", {}, "absent", false, "", "new"},
      {"absent refuses", {}, "absent", true, "Файл уже существует; expected_sha256=\"absent\" его не заменяет.", "old\n"},
      {"digest replaces", "overwrite", old_sha, true, "", "new"},
      {"other digest", "overwrite", std::string(64, 'a'), true, kChanged, "old\n"},
      {"digest of missing", {}, old_sha, false, kChanged, ""},
      {"overwrite creates", "overwrite", {}, false, "", "new"},
      {"overwrite needs digest", "overwrite", {}, true,
       "Для полной замены существующего файла нужен expected_sha256 из свежего project_read_file.", "old\n"},
      {"append appends", "append", {}, true, "", "old\nnew"},
      {"append creates", "append", {}, false, "", "new"},
      {"append with digest", "append", old_sha, true, "", "old\nnew"},
      {"mode case", "Overwrite", {}, true, "неизвестный режим записи: допустимы \"overwrite\" и \"append\"", "old\n"},
      {"empty mode", "", {}, true, "неизвестный режим записи: допустимы \"overwrite\" и \"append\"", "old\n"},
      {"upper digest", {}, std::string(64, 'A'), true,
       "Некорректный expected_sha256: нужен sha256 прочитанного файла либо absent.", "old\n"},
      {"short digest", {}, std::string(63, 'a'), true,
       "Некорректный expected_sha256: нужен sha256 прочитанного файла либо absent.", "old\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = root_ / "t.txt";
    // Each row needs its own starting state, since the row before may have left the file behind.
    fs::remove(target);
    if (c.exists) write_file(target, "old\n");
    auto got = workbench_write_file(root(), "t.txt", "new", c.mode, c.expected);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ((*got)["bytes"], 3);
      EXPECT_EQ((*got)["full"], target.string());
      // The two kinds of write answer differently: an append returns a preview of the change and a
      // null digest, the others a digest and a null change. In both, bytes counts what was passed
      // in, so appending "new" to "old\n" reports 3 and not 7.
      bool appended = c.mode == "append";
      EXPECT_EQ((*got)["sha256"], appended ? Json(nullptr) : Json(sha256_hex("new")));
      EXPECT_EQ((*got)["change"].is_null(), !appended);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
    // Refused writes are checked here too: the old content must still be there, and a missing file
    // must stay missing, which reads as an empty text.
    EXPECT_EQ(fs::exists(target) ? slurp(target) : "", c.content);
  }
}

// Naming the mode "overwrite" brings a limit of 32768 bytes per call; without a mode it is
// 2097152. The message rounds up, so 32769 bytes are called 33 KB.
TEST_F(Files, WriteSizeLimits) {
  EXPECT_TRUE(workbench_write_file(root(), "a", std::string(32768, 'x'), "overwrite", {}));
  EXPECT_EQ(workbench_write_file(root(), "b", std::string(32769, 'x'), "overwrite", {}).error().message,
            "Слишком большое содержимое за один вызов (33 КБ, лимит 32 КБ). Запиши файл частями: первый вызов "
            "mode=\"overwrite\", следующие — mode=\"append\".");
  EXPECT_TRUE(workbench_write_file(root(), "c", std::string(2097152, 'x'), {}, {}));
  EXPECT_EQ(workbench_write_file(root(), "d", std::string(2097153, 'x'), {}, {}).error().message, "файл слишком большой");
  // An append is limited by the resulting file and not by the piece: 2097150 + 10 is over 2097152,
  // and the file keeps its old size.
  write_file(root_ / "near", std::string(2097150, 'x'));
  EXPECT_EQ(workbench_write_file(root(), "near", std::string(10, 'y'), "append", {}).error().message, "файл слишком большой");
  EXPECT_EQ(fs::file_size(root_ / "near"), 2097150u);
}

// The syntax report covers the file as it stands after the write. "[1,\n" is incomplete but is
// still written; "2]\n" would be wrong by itself, yet it completes the list and the report turns
// to ok.
TEST_F(Files, AppendReportsPreviewAndSyntaxOfTheWholeFile) {
  Json first = workbench_write_file(root(), "list.json", "[1,\n", "append", "absent").value();
  EXPECT_EQ(first["change"]["isNew"], true);
  EXPECT_EQ(first["change"]["lines"][0], (Json{{"type", "added"}, {"text", "[1,"}, {"newNo", 1}}));
  EXPECT_EQ(first["syntax"]["ok"], false);
  Json second = workbench_write_file(root(), "list.json", "2]\n", "append", {}).value();
  EXPECT_EQ(second["syntax"], (Json{{"kind", "json"}, {"ok", true}}));
  EXPECT_EQ(second["change"]["isNew"], false);
  EXPECT_FALSE(workbench_write_file(root(), "a.txt", "{", {}, {}).value().contains("syntax"));
  Json broken = workbench_write_file(root(), "a.json", "{", {}, {}).value();
  EXPECT_EQ(broken["syntax"], (Json{{"kind", "json"}, {"ok", false}, {"line", 1}, {"column", 1},
                                    {"message", "EOF while parsing an object"}}));
}

// Files in .git name commands git runs (fsmonitor, hooks, filters): no write path reaches them,
// by name or through a link.
TEST_F(Files, NothingIsWrittenInsideGit) {
  write_file(root_ / ".git" / "config", "kept\n");
  // Neither link has .git in its own name, so checking the text of the path is not enough; the
  // refusal must look at where the path leads.
  fs::create_symlink(root_ / ".git", root_ / "meta");
  fs::create_symlink(root_ / ".git" / "config", root_ / "cfg");
  struct Case {
    std::string name;
    std::function<Result<Json>()> call;
  };
  // The arguments are copied into the returned function because it runs later, after this lambda's
  // own parameters are gone.
  auto write = [&](std::string rel, std::optional<std::string> mode = {}) {
    return [=, this] { return workbench_write_file(root(), rel, "x", mode, {}); };
  };
  const Case cases[] = {
      {"config", write(".git/config")},
      {"dotted", write("./.git//config")},
      {"new hook", write(".git/hooks/pre-commit")},
      {"nested", write("sub/.git/config")},
      {"append", write(".git/config", "append")},
      {"through a folder link", write("meta/config")},
      {"through a file link", write("cfg")},
      {"bytes", [&] { return workbench_write_bytes(root(), ".git/config", "eA=="); }},
      {"folder", [&] { return workbench_make_dir(root(), ".git/hooks"); }},
      {"folder through a link", [&] { return workbench_make_dir(root(), "meta/hooks"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "файлы внутри .git изменять нельзя");
  }
  EXPECT_EQ(slurp(root_ / ".git" / "config"), "kept\n");
  EXPECT_FALSE(fs::exists(root_ / ".git" / "hooks"));
  // The refusal must come before parent folders are made, or the "nested" case would leave sub
  // behind.
  EXPECT_FALSE(fs::exists(root_ / "sub"));
  // A name that merely starts with .git is an ordinary file.
  EXPECT_TRUE(workbench_write_file(root(), ".gitignore", "x", {}, {}));
}

// A file written is replaced whole: a hard link to a file outside the project is not written
// through, and the file keeps its permissions; what could not be written stays refused.
TEST_F(Files, WritesReplaceTheFileAndKeepItsMode) {
  // Hard links cannot cross file systems, so both temporary folders have to be on the same one.
  testing::TempDir outside;
  const fs::path secret = outside.path() / "secret.txt";
  write_file(secret, "secret\n");
  struct Case {
    std::string name;
    std::function<Result<Json>()> call;
    std::string content;
  };
  const Case cases[] = {
      {"plain", [&] { return workbench_write_file(root(), "linked.txt", "new", {}, {}); }, "new"},
      {"overwrite", [&] { return workbench_write_file(root(), "linked.txt", "new", "overwrite", sha256_hex("secret\n")); },
       "new"},
      {"append", [&] { return workbench_write_file(root(), "linked.txt", "new", "append", {}); }, "secret\nnew"},
      {"bytes", [&] { return workbench_write_bytes(root(), "linked.txt", "bmV3"); }, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "linked.txt");
    // The link is made anew for each case because the previous write put a separate file in its
    // place. Both names share one file at this point, so the permissions set on secret hold for
    // linked.txt as well.
    fs::create_hard_link(secret, root_ / "linked.txt");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto got = c.call();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(slurp(root_ / "linked.txt"), c.content);
    EXPECT_EQ(slurp(secret), "secret\n");
    EXPECT_EQ(fs::status(root_ / "linked.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  write_file(root_ / "ro.txt", "ro\n");
  fs::permissions(root_ / "ro.txt", fs::perms::owner_read);
  // Replacing a file by renaming needs write permission on the folder, not on the file, so a
  // read-only file stays refused only if its own permission is checked.
  if (::access((root_ / "ro.txt").c_str(), W_OK) != 0) {  // root may write anything
    EXPECT_EQ(workbench_write_file(root(), "ro.txt", "x", {}, {}).error().message, error_to_string(EACCES));
    EXPECT_EQ(slurp(root_ / "ro.txt"), "ro\n");
  }
  // No temporary file is left beside the written ones.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"linked.txt", "ro.txt"}));
}

// The message texts are compared exactly, so rewording one breaks this table. Text that simply
// ends ("tru") is told apart from text that goes wrong ("trux"). Nesting is allowed to a depth of
// 128, and 129 is refused. The file extension is matched without regard to case.
TEST(JsonSyntax, ReportsTheReadersTexts) {
  struct Case {
    std::string path, text, message;  // message empty: ok
  } cases[] = {
      {"a.json", "{\"a\": [1, 2, {\"b\": null}]}  \n", ""},
      {"A.JSON", "[1,]", "trailing comma"},
      {"a.json", "{\"a\":1,}", "trailing comma"},
      {"a.json", "[1 2]", "expected `,` or `]`"},
      {"a.json", "{\"a\" 1}", "expected `:`"},
      {"a.json", "{1:2}", "key must be a string"},
      {"a.json", "tru", "EOF while parsing a value"},
      {"a.json", "trux", "expected ident"},
      {"a.json", "01", "invalid number"},
      {"a.json", "1e999", "number out of range"},
      {"a.json", "\"\\x\"", "invalid escape"},
      {"a.json", "\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"a.json", "\"\\ud800x\"", "unexpected end of hex escape"},
      {"a.json", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"a.json", "\"abc", "EOF while parsing a string"},
      {"a.json", "[1", "EOF while parsing a list"},
      {"a.json", "1 x", "trailing characters"},
      {"a.json", "", "EOF while parsing a value"},
      {"a.json", std::string(128, '[') + std::string(128, ']'), ""},
      {"a.json", std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto got = check_json_syntax(c.path, c.text);
    // Having a result means the file was checked as JSON at all; whether it is valid is in the ok
    // field.
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["ok"], c.message.empty());
    if (!c.message.empty()) {
      EXPECT_EQ((*got)["message"], c.message);
    }
  }
  // Other files give no result, which differs from a failed check. The name ".json" is all file
  // name and has no extension, so it is not checked either.
  EXPECT_FALSE(check_json_syntax("a.jsonc", "{"));
  EXPECT_FALSE(check_json_syntax("dir/.json", "{"));
  Json second_line = check_json_syntax("x.json", "{\n  \"a\": ]\n}").value();
  EXPECT_EQ(second_line["line"], 2);
  // Columns count from 1: in the second line two spaces, "a", the colon and a space fill columns 1
  // to 7, so the stray bracket is at 8.
  EXPECT_EQ(second_line["column"], 8);
}

// Data is accepted in one spelling only. Missing or extra padding, the URL alphabet, spaces and
// text after the padding are refused. So is "AB==", whose last character has bits set that belong
// to no byte; in "AQ==" those bits are zero.
TEST_F(Files, WritesBytesFromCanonicalBase64Only) {
  Json got = workbench_write_bytes(root(), "img/x.bin", "AP8Q").value();
  EXPECT_EQ(got, (Json{{"path", "img/x.bin"}, {"full", (root_ / "img/x.bin").string()}, {"bytes", 3}}));
  EXPECT_EQ(slurp(root_ / "img/x.bin"), std::string("\x00\xff\x10", 3));
  // Empty data is valid and writes zero bytes.
  EXPECT_EQ(workbench_write_bytes(root(), "e.bin", "").value()["bytes"], 0);
  for (std::string bad : {"AP8", "AP8Q=", "AP-_", "AP 8Q", "AB==", "AQ=A"})
    EXPECT_EQ(workbench_write_bytes(root(), "y.bin", bad).error().message, "повреждённые данные файла") << bad;
  EXPECT_TRUE(workbench_write_bytes(root(), "z.bin", "AQ=="));
}

}  // namespace
}  // namespace velquin::workbench
