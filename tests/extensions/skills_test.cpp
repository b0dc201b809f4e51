/*
 * Checks how skills are parsed, listed and read, from SKILL.md front matter up to single files
 * inside a skill folder. Most tests write skills under the personal, project or plugin roots, then
 * address them by "scope:folder" ids. Listing silently drops unusable entries, whereas reading by
 * id reports an exact error text. Size and count limits are tested at or near their edges, so
 * changing a limit means changing the numbers here.
 */
#include "extensions/fixture.h"

namespace velquin::testing {
namespace {

using namespace extensions;

TEST(FrontMatter, ReadsNameAndDescriptionAsWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> name, description;
  };
  const Case cases[] = {
      {"---\nname: \"My skill\"\ndescription: d\n---\n", "My skill", "d"},
      {"---\nname: ''\n---\n", std::nullopt, std::nullopt},
      {"---\ndescription: \"say \\\"hi\\\"\"\n---\n", std::nullopt, "say \\\"hi\\"},
      {"---\ndescription: >\n  first\n  second\n---\n", std::nullopt, "first second"},
      {"---\ndescription: >\n  first\n\n  second\n---\n", std::nullopt, "first  second"},
      {"---\ndescription:\nname: x\n---\n", "x", std::nullopt},
      {"\xEF\xBB\xBF---\r\nname: a\r\ndescription: b\r\n---\r\n", "a", "b"},
      {" ---\nname: a\n---\n", std::nullopt, std::nullopt},
      {"---   \nname: a\n---\n", "a", std::nullopt},
      {"---\nname: open\ndescription: to the end", "open", "to the end"},
      {"---\n  name: indented\n---\n", std::nullopt, std::nullopt},
      {"---\nname: one\nname: two\n---\n", "two", std::nullopt},
      {"---\nname: one\nname:\n---\n", std::nullopt, std::nullopt},
      {"---\nname: a\n---\nname: after\n", "a", std::nullopt},
      {"no front matter", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto fm = parse_skill_front_matter(c.text);
    EXPECT_EQ(fm.name, c.name);
    EXPECT_EQ(fm.description, c.description);
  }
}

struct SkillsTest : ExtFixture {
  // The description is derived from the name, so tests can predict the full file text.
  void skill(const fs::path& root, const std::string& folder, const std::string& name) {
    put(root / folder / "SKILL.md", skill_md(name, "about " + name));
  }
  std::vector<std::string> ids(const std::optional<std::string>& project) {
    std::vector<std::string> out;
    for (const auto& e : list_skills(project)) out.push_back(e.id);
    return out;
  }
};

TEST_F(SkillsTest, RootsOfScopes) {
  EXPECT_EQ(*skills_root("personal", std::nullopt), home / ".agents/skills");
  EXPECT_EQ(*skills_root("project", "  " + project.string() + " "), project / ".agents/skills");
  EXPECT_EQ(skills_root("Personal", std::nullopt).error().message, "Неизвестная область навыка");
  EXPECT_EQ(skills_root("project", "   ").error().message, "Для навыка проекта нужно открыть проект");
  // A blank project adds no project root, so the personal one comes first.
  EXPECT_EQ(skill_roots("   ").front().scope, "personal");
}

TEST_F(SkillsTest, ListingMergesRootsSortsAndHides) {
  skill(project / ".agents/skills", "shared", "beta");
  // Hiding goes by folder name: both folders are "shared" though their display names differ.
  // Plugin skills are not hidden this way, so both "alpha" folders are listed.
  skill(personal_skills(), "shared", "hidden by the project");
  skill(personal_skills(), "alpha", "Alpha");
  skill(personal_skills(), ".dot", "dot");
  fs::create_directories(personal_skills() / "empty");
  // The 18-byte header plus 65536 bytes passes the limit, so this skill is left out of the list.
  put(personal_skills() / "big/SKILL.md", "---\nname: big\n---\n" + std::string(65536, 'x'));
  // Padded to exactly 65536 bytes in total, header included, which is still accepted.
  put(personal_skills() / "exact/SKILL.md", [] {
    std::string s = "---\nname: gamma\n---\n";
    return s + std::string(65536 - s.size(), 'x');
  }());
  fs::path kit = personal_plugins() / "kit";
  skill(kit / "skills", "deploy", "deploy");
  skill(kit / "skills", "alpha", "alpha plugin");
  // A skill with the same name in the same plugin takes precedence, so this command does not
  // appear.
  put(kit / "commands/deploy.md", "---\ndescription: same stem\n---\n");
  put(kit / "commands/ship.md", "---\nname: Ship\ndescription: ships\n---\n");
  put(kit / "commands/.md", "");
  put(kit / "commands/notes.txt", "");

  auto list = list_skills(project.string());
  std::vector<std::string> got;
  for (const auto& e : list) got.push_back(e.id + "|" + e.name + "|" + e.kind);
  // Sorting is by display name regardless of case; in byte order "Ship" would come before "alpha
  // plugin".
  EXPECT_EQ(got, (std::vector<std::string>{"personal:alpha|Alpha|skill", "plugin.kit:alpha|alpha plugin|skill",
                                           "project:shared|beta|skill", "plugin.kit:deploy|deploy|skill",
                                           "personal:exact|gamma|skill", "plugin.kit:ship|Ship|command"}));
  EXPECT_EQ(serialize_skill_list_entry(list.back())["description"], "ships");
  auto without_project = ids("   ");
  // Still six: the project's "shared" is gone, but the personal one it was hiding takes its place.
  EXPECT_EQ(without_project.size(), 6u);
  EXPECT_NE(std::find(without_project.begin(), without_project.end(), "personal:shared"), without_project.end());
}

TEST_F(SkillsTest, ListingStopsAtThreeHundred) {
  // Ten more than the cap of 300, so the listing has to cut some off.
  for (int i = 0; i < 310; ++i) skill(personal_skills(), fmt::format("s{}", i), fmt::format("s{}", i));
  EXPECT_EQ(list_skills(std::nullopt).size(), 300u);
}

TEST_F(SkillsTest, ReadingRefusesWhatLeavesItsFolder) {
  skill(personal_skills(), "pdf", "pdf");
  put(tmp / "elsewhere/SKILL.md", skill_md("x", "y"));
  // The two links differ on purpose. Here a real folder holds a SKILL.md that points outside,
  // which is refused. With "viadir" the folder itself is the link, so its target becomes the base
  // and the file lies inside it.
  fs::create_directories(personal_skills() / "linked");
  fs::create_symlink(tmp / "elsewhere/SKILL.md", personal_skills() / "linked/SKILL.md");
  fs::create_directory_symlink(tmp / "elsewhere", personal_skills() / "viadir");
  put(personal_skills() / "big/SKILL.md", std::string(65537, 'x'));
  // Creates the skills folder that makes kit count as a plugin; commands alone would not.
  put(personal_plugins() / "kit/skills/.keep", "");
  put(personal_plugins() / "kit/commands/run.md", "run it");
  struct Case {
    std::string id;
    std::string expected;  // text, or "!" + error
  };
  const Case cases[] = {
      {"personal", "!неверный идентификатор навыка"},
      {"personal:", "!неверное имя навыка"},
      {"personal:../x", "!неверное имя навыка"},
      {"personal:.hidden", "!неверное имя навыка"},
      {"personal:a:b", "!неверное имя навыка"},
      {"personal:missing", "!навык не найден"},
      {"personal:linked", "!навык ведёт за пределы своей папки"},
      {"personal:big", "!навык больше 65536 байт"},
      {"personal:viadir", skill_md("x", "y")},
      {"personal:pdf", skill_md("pdf", "about pdf")},
      {"plugin.kit:run", "run it"},
      {"project:pdf", "!навык не найден"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = read_skill(c.id, std::nullopt);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.expected.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.expected);
    }
  }
  // A command is a single file with no folder of its own, so there is nothing to list.
  EXPECT_EQ(list_skill_files("plugin.kit:run", std::nullopt).error().message, "навык не найден");
}

TEST_F(SkillsTest, FolderListingSkipsHiddenLinksAndDependencies) {
  fs::path dir = personal_skills() / "tool";
  skill(personal_skills(), "tool", "tool");
  put(dir / "B.txt", "12");
  put(dir / "a/x.txt", "1");
  put(dir / "node_modules/dep.js", "");
  put(dir / ".git/config", "");
  put(dir / ".env", "");
  fs::create_symlink(dir / "B.txt", dir / "link");
  auto listing = list_skill_files("personal:tool", std::nullopt);
  ASSERT_TRUE(listing) << listing.error().message;
  // Paths are in byte order, so capitals come before "a/x.txt". The zero is a placeholder,
  // replaced below with the size the fixture's text really has.
  Json expected = Json::parse(R"([{"path":"B.txt","size":2},{"path":"SKILL.md","size":0},{"path":"a/x.txt","size":1}])");
  expected[1]["size"] = fs::file_size(dir / "SKILL.md");
  EXPECT_EQ((*listing)["files"], expected);
  EXPECT_EQ((*listing)["truncated"], false);
  EXPECT_EQ((*listing)["path"], fs::canonical(dir).string());

  // With the three files above this makes 201, one more than the limit of 200.
  for (int i = 0; i < 198; ++i) put(dir / fmt::format("f/{}", i), "");
  EXPECT_EQ((*list_skill_files("personal:tool", std::nullopt))["truncated"], true);
  EXPECT_EQ((*list_skill_files("personal:tool", std::nullopt))["files"].size(), 200u);
}

TEST_F(SkillsTest, FileReadingTellsTextFromBinary) {
  fs::path dir = personal_skills() / "tool";
  skill(personal_skills(), "tool", "tool");
  put(dir / "exact.txt", std::string(262144, 'a'));
  put(dir / "long.txt", std::string(300000, 'a'));
  std::string zero_late(9000, 'a');
  // Only the first 8192 bytes are searched for a zero byte. Index 8192 lies just past them, so the
  // file is text; index 8191 below is the last one inside and makes it binary.
  zero_late[8192] = '\0';
  put(dir / "zero_late.txt", zero_late);
  std::string zero_early(9000, 'a');
  zero_early[8191] = '\0';
  put(dir / "zero_early.bin", zero_early);
  // A lone E9 byte at the end is not valid UTF-8, so the file is binary even without a zero byte.
  put(dir / "latin1.txt", "caf\xE9");
  put(dir / "sub/.keep", "");
  put(tmp / "secret.txt", "secret");
  fs::create_symlink(tmp / "secret.txt", dir / "out");

  auto read = [&](const std::string& p) { return read_skill_file("personal:tool", p, std::nullopt); };
  EXPECT_EQ((*read("exact.txt"))["truncated"], false);
  auto lng = *read("long.txt");
  EXPECT_EQ(lng["truncated"], true);
  // The size is that of the whole file, while the content stops at 262144 bytes.
  EXPECT_EQ(lng["size"], 300000);
  EXPECT_EQ(lng["content"].get<std::string>().size(), 262144u);
  EXPECT_EQ((*read("zero_late.txt"))["binary"], false);
  auto bin = *read("zero_early.bin");
  // A binary result has empty content and no "truncated" key at all.
  EXPECT_EQ(bin, Json::parse(R"({"binary":true,"content":"","size":9000})"));
  EXPECT_EQ((*read("latin1.txt"))["binary"], true);

  // A bad path is refused by its form, while "out" looks harmless and is caught only by where its
  // link leads. A directory is refused separately from a missing file.
  const std::pair<std::string, std::string> refusals[] = {
      {"../x", "путь должен быть внутри папки навыка"},
      {"   ", "путь должен быть внутри папки навыка"},
      {"/etc/passwd", "путь должен быть внутри папки навыка"},
      {"missing.txt", "файла missing.txt в навыке нет"},
      {"out", "файл ведёт за пределы папки навыка"},
      {"sub", "это не файл"},
  };
  for (const auto& [path, text] : refusals) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(read(path));
    EXPECT_EQ(read(path).error().message, text);
  }
}

}  // namespace
}  // namespace velquin::testing
