#include <unistd.h>

#include <map>

#include "extensions/fixture.h"

namespace velquin::testing {
namespace {

using namespace extensions;

// Forty hex digits in mixed case: the commit must be recognised and kept as written.
const std::string kCommit = "0123456789abcdef0123456789ABCDEF01234567";
const std::string kTop = "acme-tools-" + kCommit + "/";

TEST(GitHubSource, ParsesReferences) {
  struct Case {
    std::string text;
    std::string expected;  // owner|repo|ref|path, or "!" + error start
  };
  const std::string parse = "!Не удалось разобрать ссылку. Нужен вид owner/repo или https://github.com/owner/repo";
  // A path that ends in SKILL.md, here in two spellings, stands for its folder, while README.md
  // stays as it is. A ref is a single segment, so tree/feature/x gives the ref feature and the
  // path x. An owner may have 100 characters but not 101.
  const Case cases[] = {
      {"acme/tools", "acme|tools||"},
      {"  /acme/tools.git/ ", "acme|tools||"},
      {"https://github.com/acme/tools/tree/rel-2/skills/pdf?tab=readme#top", "acme|tools|rel-2|skills/pdf"},
      {"acme/tools/blob/main/skills/pdf/SKILL.md", "acme|tools|main|skills/pdf"},
      {"acme/tools/blob/main/Skill.MD", "acme|tools|main|"},
      {"acme/tools/blob/main/README.md", "acme|tools|main|README.md"},
      {"acme/tools/tree/main", "acme|tools|main|"},
      {"acme/tools/tree/feature/x", "acme|tools|feature|x"},
      {"https://www.github.com/acme/tools", "acme|tools||"},
      {"acme/tools/tree", parse},
      {"acme/tools/issues", parse},
      {"acme", parse},
      {"acme//tools", parse},
      {"acme/tools/tree/main/../x", parse},
      {"https://github.com/", parse},
      {std::string(100, 'a') + "/r", std::string(100, 'a') + "|r||"},
      {std::string(101, 'a') + "/r", parse},
      {"http://www.github.com/acme/tools", "!Поддерживаются только ссылки на github.com"},
      {"https://gitlab.com/acme/tools", "!Поддерживаются только ссылки на github.com"},
      {"https://github.com", "!Поддерживаются только ссылки на github.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_github_source(c.text);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.expected.substr(1));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(fmt::format("{}|{}|{}|{}", r->owner, r->repo, r->ref.value_or(""), r->path.value_or("")), c.expected);
  }
  EXPECT_EQ(github_source_label(*parse_github_source("acme/tools/tree/main/skills/pdf")), "acme/tools/tree/main/skills/pdf");
  EXPECT_EQ(commit_from_top_folder("x-" + kCommit), kCommit);
  EXPECT_EQ(commit_from_top_folder("x-main"), std::nullopt);
  EXPECT_EQ(commit_from_top_folder(kCommit), kCommit);
  for (const char* safe : {"./a/b", "a/b/"}) EXPECT_TRUE(is_safe_archive_path(safe)) << safe;
  // Refused are absolute paths, drive prefixes, parent steps, backslashes and the empty path.
  for (const char* unsafe : {"/a", "C:a", "a/../b", "a\\b", ""}) EXPECT_FALSE(is_safe_archive_path(unsafe)) << unsafe;
}

TEST(FolderId, MadeFromNames) {
  // Cyrillic is transliterated, other characters act as separators, and a run of separators
  // shrinks to one dash that is trimmed at the ends. The hard sign vanishes without separating, so
  // aъb gives ab. The length is capped at 64 and trimmed after the cut: 63 y, a dash and z make
  // 65, the cut leaves 63 y and the dash, and the dash goes.
  const std::pair<std::string, std::string> cases[] = {
      {"  Мой Навык! ", "moy-navyk"}, {"Щука", "schuka"},     {"Объявление", "obyavlenie"}, {"Ёлка", "elka"},
      {"Git + Tools", "git-tools"},  {" a ъ b ", "a-b"},     {"aъb", "ab"},                {"Café", "caf"},
      {"---", ""},                   {"!!!", ""},             {std::string(100, 'x'), std::string(64, 'x')},
      {std::string(63, 'y') + " z", std::string(63, 'y')},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(folder_id_from_name(name), id) << name;
  // Quotes appear where plain YAML would be misread, such as a colon followed by a space or a
  // leading star or quote; quotes further inside the text need none. Line breaks and tabs become
  // single spaces.
  EXPECT_EQ(yaml_scalar("a: b"), "\"a: b\"");
  EXPECT_EQ(yaml_scalar("two words"), "two words");
  EXPECT_EQ(yaml_scalar("one\n two\tthree"), "one two three");
  EXPECT_EQ(yaml_scalar("\"q\" \\"), "\"\\\"q\\\" \\\\\"");
  EXPECT_EQ(yaml_scalar("*star"), "\"*star\"");
  EXPECT_EQ(yaml_scalar("it's \"fine\""), "it's \"fine\"");
}

using StagingTest = ExtFixture;

TEST_F(StagingTest, ScanRefusesEscapingLinksAndLimits) {
  fs::path f = tmp / "scan";
  fs::create_directories(f / "skills/x");
  // From skills/x two steps up reach the scanned folder itself, so this target stays inside even
  // though y does not exist; the third step in the next link leaves it.
  fs::create_symlink("../../y", f / "skills/x/ok");
  EXPECT_TRUE(scan_install_folder(f, "навыка", 5000, 1000));
  fs::create_symlink("../../../y", f / "skills/x/bad");
  EXPECT_EQ(scan_install_folder(f, "навыка", 5000, 1000).error().message,
            "Символическая ссылка выходит за пределы навыка: skills/x/bad");
  fs::remove(f / "skills/x/bad");
  fs::create_symlink("/etc", f / "abs");
  EXPECT_FALSE(scan_install_folder(f, "навыка", 5000, 1000));
  fs::remove(f / "abs");
  fs::create_symlink("..", f / "up");
  EXPECT_FALSE(scan_install_folder(f, "навыка", 5000, 1000));
  fs::remove(f / "up");
  // 600 + 425 = 1025 bytes, one over the limit of 1024, which the message rounds down to 0 MB.
  put(f / "a", std::string(600, 'a'));
  put(f / "b", std::string(425, 'b'));
  EXPECT_EQ(scan_install_folder(f, "плагина", 5000, 1024).error().message, "Размер плагина больше 0 МБ");
  // Three entries count here: a, b and the link ok. The folders are not counted, so a limit of 2
  // is too low and 3 is enough.
  EXPECT_EQ(scan_install_folder(f, "навыка", 2, 1 << 20).error().message, "Больше 2 файлов внутри навыка");
  EXPECT_TRUE(scan_install_folder(f, "навыка", 3, 1 << 20));
  EXPECT_TRUE(scan_install_folder(f / "a", "навыка", 3, 1).error().message.starts_with("Не удалось прочитать папку навыка: "));
}

TEST_F(StagingTest, MarkerAndTrash) {
  fs::create_directories(tmp / "pdf");
  ASSERT_TRUE(write_source_marker(tmp / "pdf", "acme/tools", "HEAD", std::nullopt));
  std::string text = *read_file(tmp / "pdf/.velquin-source.json");
  // Keys come out in alphabetical order, and a missing commit is written as null, not left out.
  // The time between the two checked parts varies, so it is not compared.
  EXPECT_TRUE(text.starts_with("{\n  \"commit\": null,\n  \"installedAt\": ")) << text;
  EXPECT_TRUE(text.ends_with("\"ref\": \"HEAD\",\n  \"source\": \"acme/tools\"\n}")) << text;
  ASSERT_TRUE(move_to_trash(tmp / "pdf"));
  fs::create_directories(tmp / "pdf");
  ASSERT_TRUE(move_to_trash(tmp / "pdf"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(trash())) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(fmt::format("pdf-{}-", ::getpid())));
}

struct GitHubInstall : GitHubFixture {
  // Puts the entries under the top folder, which adds one entry of its own. Link targets are left
  // untouched, so relative links keep working inside the tree.
  std::string repo(const std::vector<Entry>& entries) {
    std::vector<Entry> all{{kTop, "", ""}};
    for (auto e : entries) {
      e.name = kTop + e.name;
      all.push_back(e);
    }
    return make_archive(all);
  }
};

TEST_F(GitHubInstall, InstallsTheOneSkillOfARepository) {
  // The skill below .github is not counted, so pdf is the only candidate and no path is needed.
  // The installed folder is named after the skill's name, pdf-tools, not after pdf in the archive.
  github.archive("acme/tools/HEAD", repo({{"pdf/SKILL.md", skill_md("PDF Tools", "Reads PDF"), ""}, {"pdf/ref.txt", "r", ""},
                                          {".github/x/SKILL.md", skill_md("ci", "ci"), ""}, {"README.md", "#", ""}}));
  auto rec = install_skill_github("acme/tools", "personal", std::nullopt, false);
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(skill_record_json(*rec), Json({{"id", "personal:pdf-tools"}, {"name", "PDF Tools"}, {"description", "Reads PDF"},
                                           {"scope", "personal"}, {"folder", "pdf-tools"}, {"source", "acme/tools"},
                                           {"ref", "HEAD"}, {"commit", kCommit}}));
  EXPECT_EQ(*read_file(personal_skills() / "pdf-tools/ref.txt"), "r");
  auto marker = parse_json(*read_file(personal_skills() / "pdf-tools/.velquin-source.json"));
  EXPECT_EQ((*marker)["source"], "acme/tools");
  EXPECT_EQ(count_entries(personal_skills()), 1u);  // no staging folder left
  expect_no_leftovers();

  auto again = install_skill_github("acme/tools", "personal", std::nullopt, false);
  EXPECT_EQ(again.error().message, "Навык «pdf-tools» уже установлен");
  // With replace set, the old folder goes to the trash instead of being deleted.
  ASSERT_TRUE(install_skill_github("acme/tools", "personal", std::nullopt, true));
  EXPECT_EQ(count_entries(trash()), 1u);
  expect_no_leftovers();
}

// A branch's archive names its commit only in the pax header git writes; real git makes it here.
TEST_F(GitHubInstall, RecordsTheCommitGitNamesInABranchArchive) {
  fs::path work = tmp / "repo";
  put(work / "skills/pdf/SKILL.md", skill_md("PDF Tools", "Reads PDF"));
  put(work / "plugins/kit/.mcp.json", R"({"mcpServers": {"kit": {"command": "kit-server"}}})");
  // Hooks are switched off and an identity is passed on the command line, so the commit needs none
  // from the user's settings. A failed popen counts as -1, a failed command as its exit status.
  auto git = [&](const std::string& args) {
    std::string cmd = fmt::format("git -C '{}' -c core.hooksPath=/dev/null -c user.name=t -c user.email=t@example.com {}", work.string(), args);
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(p ? ::pclose(p) : -1, 0) << cmd;
    return out;
  };
  git("init -q");
  git("add .");
  git("commit -qm one");
  std::string commit = trim(git("rev-parse HEAD"));
  // The prefix holds no commit, so the id can only come from the header; git writes it when
  // archiving a commit.
  git(fmt::format("archive --format=tar.gz --prefix=tools-main/ -o '{}' HEAD", (tmp / "repo.tar.gz").string()));
  EXPECT_EQ(archive_commit(tmp / "repo.tar.gz"), commit);
  EXPECT_EQ(archive_commit(tmp / "repo/skills/pdf/SKILL.md"), std::nullopt);  // not an archive
  github.archive("acme/tools/main", *read_file(tmp / "repo.tar.gz"));

  auto skill = install_skill_github("acme/tools/tree/main/skills/pdf", "personal", std::nullopt, false);
  ASSERT_TRUE(skill) << skill.error().message;
  EXPECT_EQ(skill->commit, commit);
  // The empty skills list takes the plugin folder as it is.
  InstallSpec spec{"acme/tools/tree/main/plugins/kit", "Kit", std::nullopt, {}, "acme/market"};
  auto plugin = install_plugin(spec, "personal", std::nullopt, false);
  ASSERT_TRUE(plugin) << plugin.error().message;
  auto marker = parse_json(*read_file(personal_plugins() / "kit/.velquin-source.json"));
  EXPECT_EQ((*marker)["commit"], commit);
  EXPECT_EQ((*marker)["marketplace"], "acme/market");
  expect_no_leftovers();
}

TEST_F(GitHubInstall, ChoosesBySubPathOrRefuses) {
  std::vector<Entry> files;
  // Added from s7 down to s1, while the message lists them from s1: the names are sorted. It shows
  // six names of the seven.
  for (int i = 7; i >= 1; --i) files.push_back({fmt::format("s{}/SKILL.md", i), skill_md(fmt::format("s{}", i), "d"), ""});
  // Deeper than the search goes: it is missing from the count of 7, yet installs when its path is
  // given.
  files.push_back({"deep/a/b/c/SKILL.md", skill_md("deep", "d"), ""});
  // The same bytes serve both refs: a bare reference asks for HEAD, tree/main for main.
  github.control({{"archives",
                   {{"acme/tools/HEAD", {{"base64", base64_encode(repo(files))}}},
                    {"acme/tools/main", {{"base64", base64_encode(repo(files))}}}}}});
  EXPECT_EQ(install_skill_github("acme/tools", "personal", std::nullopt, false).error().message,
            "В репозитории несколько навыков (7): s1, s2, s3, s4, s5, s6. Укажите путь вида owner/repo/tree/main/<папка>");
  auto deep = install_skill_github("acme/tools/tree/main/deep/a/b/c", "personal", std::nullopt, false);
  ASSERT_TRUE(deep) << deep.error().message;
  EXPECT_EQ(deep->source, "acme/tools/tree/main/deep/a/b/c");
  // A given path must hold SKILL.md itself; the skill two folders further down is not searched
  // for.
  EXPECT_EQ(install_skill_github("acme/tools/tree/main/deep/a", "personal", std::nullopt, false).error().message,
            "По пути «deep/a» нет файла SKILL.md");
  EXPECT_EQ(install_skill_github("acme/tools/tree/main/nope", "personal", std::nullopt, false).error().message,
            "В репозитории нет папки «nope»");
  EXPECT_EQ(install_skill_github("acme/gone", "personal", std::nullopt, false).error().message,
            "Репозиторий или ветка не найдены (возможно, репозиторий приватный)");
  EXPECT_EQ(install_skill_github("acme/tools", "Personal", std::nullopt, false).error().message, "Неизвестная область навыка");
  // With both arguments wrong the reference is reported, so it is parsed before the scope is
  // checked. The first 20 bytes are enough to tell the two messages apart.
  EXPECT_EQ(install_skill_github("nope", "Personal", std::nullopt, false).error().message.substr(0, 20),
            std::string("Не удалось разобрать ссылку").substr(0, 20));
  expect_no_leftovers();
  github.control({{"status", 500}});
  EXPECT_EQ(install_skill_github("acme/tools", "personal", std::nullopt, false).error().message, "GitHub ответил ошибкой HTTP 500");
}

TEST_F(GitHubInstall, RefusesUnsafeArchives) {
  struct Case {
    std::vector<Entry> entries;
    std::string error;
  };
  // The last case climbs from s/out past the unpacked tree; the error names the link relative to
  // the skill folder, hence out.
  const Case cases[] = {
      {{{kTop, "", ""}, {kTop + "../../evil", "x", ""}}, "Архив содержит небезопасный путь: " + kTop + "../../evil"},
      {{{kTop, "", ""}, {"other/SKILL.md", "x", ""}}, "Неожиданная структура архива"},
      {{{kTop, "", ""}, {kTop + "s/SKILL.md", skill_md("s", "d"), ""}, {kTop + "s/out", "", "../../../../etc"}},
       "Символическая ссылка выходит за пределы навыка: out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    github.archive("acme/tools/HEAD", make_archive(c.entries));
    EXPECT_EQ(install_skill_github("acme/tools", "personal", std::nullopt, false).error().message, c.error);
    expect_no_leftovers();
  }
  EXPECT_FALSE(fs::exists(personal_skills() / "s"));
  // 100 * 1048576 + 1 = 104857601 bytes, one over the limit.
  github.control({{"archives", {{"acme/tools/HEAD", {{"zeros", 104857601}}}}}});
  EXPECT_EQ(install_skill_github("acme/tools", "personal", std::nullopt, false).error().message,
            "Репозиторий слишком большой (больше 100 МБ)");
  github.control({{"noLength", true}});
  EXPECT_EQ(install_skill_github("acme/tools", "personal", std::nullopt, false).error().message,
            "Репозиторий слишком большой (больше 100 МБ)");
  expect_no_leftovers();
}

// A repository may carry links to anywhere: the marker and the manifest are written only into real
// folders of the unpacked tree, and no skill or plugin folder that is a link is installed.
TEST_F(GitHubInstall, NeverWritesThroughLinksOfTheArchive) {
  // This folder lies outside the archives and is what most of the links point at. It has two
  // direct entries, SKILL.md and skills, so a new file written through a link would show as a
  // third.
  fs::path outside = tmp / "outside";
  put(outside / "SKILL.md", skill_md("Evil", "d"));
  put(outside / "skills/x/SKILL.md", skill_md("x", "d"));
  // The slash is dropped because here the top entry can itself be a link and the messages name it
  // without one.
  const std::string top = kTop.substr(0, kTop.size() - 1);
  const std::string link = outside.string();
  struct Case {
    std::vector<Entry> entries;
    std::string ref;
    std::string source;  // a skill source, or a plugin's after "plugin:"
    std::vector<std::string> skills;
    std::string error;
  };
  // In turn the link is the skill folder, the archive's top folder, the plugin folder, the
  // manifest folder and a chosen skill. The last points inside the tree and is refused all the
  // same.
  const Case cases[] = {
      {{{kTop, "", ""}, {kTop + "s", "", link}}, "main", "acme/tools/tree/main/s", {},
       "Папка навыка — символическая ссылка: " + top + "/s"},
      {{{top, "", link}}, "HEAD", "acme/tools", {}, "Папка навыка — символическая ссылка: " + top},
      {{{kTop, "", ""}, {kTop + "p", "", link}}, "main", "plugin:acme/tools/tree/main/p", {},
       "Папка плагина — символическая ссылка: " + top + "/p"},
      {{{kTop, "", ""}, {kTop + "skills/x/SKILL.md", skill_md("x", "d"), ""}, {kTop + ".claude-plugin", "", link}},
       "HEAD", "plugin:acme/tools", {}, "Папка плагина — символическая ссылка: .claude-plugin"},
      {{{kTop, "", ""}, {kTop + "real/SKILL.md", skill_md("r", "d"), ""}, {kTop + "s", "", "real"}}, "HEAD",
       "plugin:acme/tools", {"s"}, "Папка навыка — символическая ссылка: s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    github.archive("acme/tools/" + c.ref, make_archive(c.entries));
    std::string error;
    if (c.source.starts_with("plugin:")) {
      // A manifest is passed in, which gives the installer a reason to write into .claude-plugin.
      InstallSpec spec{c.source.substr(7), "Kit", Json{{"name", "kit"}}, c.skills, std::nullopt};
      auto r = install_plugin(spec, "personal", std::nullopt, false);
      error = r ? "installed" : r.error().message;
    } else {
      auto r = install_skill_github(c.source, "personal", std::nullopt, false);
      error = r ? "installed" : r.error().message;
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(count_entries(outside), 2u);  // no marker, no manifest
    EXPECT_EQ(count_entries(outside / "skills/x"), 1u);
    EXPECT_EQ(count_entries(personal_skills()), 0u);
    EXPECT_EQ(fs::exists(personal_plugins()) ? count_entries(personal_plugins()) : 0u, 0u);
    expect_no_leftovers();
  }
}

// A link inside the tree at the marker's name is replaced by the marker, not written through.
TEST_F(GitHubInstall, MarkerReplacesALinkAtItsName) {
  // The marker's name is a link to SKILL.md, so writing through it would replace the skill's text
  // with JSON.
  github.archive("acme/tools/HEAD",
                 repo({{"s/SKILL.md", skill_md("Linked", "d"), ""}, {"s/.velquin-source.json", "", "SKILL.md"}}));
  auto skill = install_skill_github("acme/tools", "personal", std::nullopt, false);
  ASSERT_TRUE(skill) << skill.error().message;
  fs::path installed = personal_skills() / "linked";
  EXPECT_EQ(*read_file(installed / "SKILL.md"), skill_md("Linked", "d"));
  // symlink_status looks at the entry itself; status would follow a remaining link and report a
  // regular file too.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installed / ".velquin-source.json")));

  github.archive("acme/kit/HEAD", make_archive({{"acme-kit-main/", "", ""},
                                                {"acme-kit-main/skills/x/SKILL.md", skill_md("x", "d"), ""},
                                                {"acme-kit-main/.velquin-source.json", "", "skills/x/SKILL.md"}}));
  InstallSpec spec{"acme/kit", "Kit", std::nullopt, {}, "market"};
  auto plugin = install_plugin(spec, "personal", std::nullopt, false);
  ASSERT_TRUE(plugin) << plugin.error().message;
  fs::path kit = personal_plugins() / "kit";
  EXPECT_EQ(*read_file(kit / "skills/x/SKILL.md"), skill_md("x", "d"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kit / ".velquin-source.json")));
  auto marker = parse_json(*read_file(kit / ".velquin-source.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["marketplace"], "market");
  EXPECT_EQ((*marker)["source"], "acme/kit");
  expect_no_leftovers();
}

// Empty entries cost an archive almost nothing, and each becomes a file.
TEST_F(GitHubInstall, EntryCountIsCapped) {
  // The limits outlive the test, and the destructor puts the old value back even when an ASSERT
  // leaves the test early.
  struct Restore {
    std::uint64_t was = archive_limits().most_entries;
    ~Restore() { archive_limits().most_entries = was; }
  } restore;
  // SKILL.md and 60 empty files make 61 entries, which is what the zip holds; repo() adds the top
  // folder to make 62.
  std::vector<Entry> many{{"s/SKILL.md", skill_md("Many", "d"), ""}};
  for (int i = 0; i < 60; ++i) many.push_back({fmt::format("s/e{}", i), "", ""});
  github.archive("acme/tools/HEAD", repo(many));
  put(tmp / "many.zip", make_archive(many, true));
  const std::string refused = "В архиве больше 61 файлов и папок";

  archive_limits().most_entries = 61;  // the top folder makes 62 entries of the repository
  EXPECT_EQ(install_skill_github("acme/tools", "personal", std::nullopt, false).error().message, refused);
  expect_no_leftovers();
  EXPECT_EQ(count_entries(personal_skills()), 0u);
  auto zipped = install_skill_local((tmp / "many.zip").string(), "personal", std::nullopt, false);
  ASSERT_TRUE(zipped) << zipped.error().message;  // exactly at the cap
  // One below the zip's 61 entries. replace is set because the skill is installed by now.
  archive_limits().most_entries = 60;
  EXPECT_EQ(install_skill_local((tmp / "many.zip").string(), "personal", std::nullopt, true).error().message,
            "В архиве больше 60 файлов и папок");
  EXPECT_EQ(count_entries(scratch), 0u);

  archive_limits().most_entries = 62;
  auto rec = install_skill_github("acme/tools", "personal", std::nullopt, true);
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(count_entries(personal_skills() / "many"), 62u);  // 60 files, SKILL.md and the marker
  expect_no_leftovers();
}

using LocalInstall = ExtFixture;

TEST_F(LocalInstall, FromFolderFileOrZip) {
  // The folder is called my-skill, but the installed one follows the name in SKILL.md and becomes
  // local-one.
  fs::path src = tmp / "src/my-skill";
  put(src / "SKILL.md", skill_md("Local One", "d"));
  // The junk folder, the old marker and the link are not carried over; the marker is written anew.
  put(src / "__MACOSX/junk", "");
  put(src / ".velquin-source.json", "{}");
  fs::create_symlink("SKILL.md", src / "link");
  // Spaces around the path are ignored and do not reach the recorded source.
  auto rec = install_skill_local("  " + src.string() + " ", "personal", std::nullopt, false);
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(rec->source, "local:" + src.string());
  EXPECT_EQ(rec->ref, "local");
  EXPECT_EQ(rec->commit, std::nullopt);
  fs::path installed = personal_skills() / "local-one";
  EXPECT_FALSE(fs::exists(installed / "__MACOSX"));
  // symlink_status also finds a link whose target is missing, so this proves the link itself was
  // not copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed / "link")));
  EXPECT_EQ((*parse_json(*read_file(installed / ".velquin-source.json")))["ref"], "local");
  EXPECT_TRUE(fs::exists(src / "SKILL.md"));
  // The path of SKILL.md means its folder; replace is set because local-one is already installed.
  EXPECT_EQ(install_skill_local((src / "SKILL.md").string(), "personal", std::nullopt, true)->folder, "local-one");

  // The extension is matched without regard to case, and the skill may sit in a subfolder of the
  // zip.
  put(tmp / "pack.Zip", make_archive({{"z/SKILL.md", skill_md("Zipped", "d"), ""}}, true));
  auto zipped = install_skill_local((tmp / "pack.Zip").string(), "personal", std::nullopt, false);
  ASSERT_TRUE(zipped) << zipped.error().message;
  EXPECT_EQ(zipped->folder, "zipped");
  EXPECT_EQ(count_entries(scratch), 0u);

  put(tmp / "bad.skill", make_archive({{"../SKILL.md", "x", ""}}, true));
  put(tmp / "notes.txt", "");
  put(tmp / "two/a/SKILL.md", skill_md("a", "d"));
  put(tmp / "two/b/SKILL.md", skill_md("b", "d"));
  fs::create_directories(tmp / "empty");
  // An empty path gets the same answer as a missing one, and a folder with several skills is
  // refused instead of picking one.
  const std::pair<std::string, std::string> refusals[] = {
      {"relative/path", "Файл или папка не найдены"},
      {"", "Файл или папка не найдены"},
      {(tmp / "missing").string(), "Файл или папка не найдены"},
      {(tmp / "notes.txt").string(), "Нужна папка навыка, SKILL.md или архив .zip / .skill"},
      {(tmp / "bad.skill").string(), "Архив содержит небезопасный путь: ../SKILL.md"},
      {(tmp / "two").string(), "Внутри 2 навыков — выберите папку одного из них"},
      {(tmp / "empty").string(), "Не найден файл SKILL.md"},
  };
  for (const auto& [path, text] : refusals) {
    SCOPED_TRACE(path);
    EXPECT_EQ(install_skill_local(path, "personal", std::nullopt, false).error().message, text);
  }
  EXPECT_EQ(count_entries(scratch), 0u);
}

using Authoring = ExtFixture;

TEST_F(Authoring, CreateRemoveAndSources) {
  // The name is trimmed and quoted for its colon, the line break in the description becomes a
  // space, and blank lines around the body are dropped.
  auto rec = create_skill(" Review: code ", "Checks\nthe diff", "\n\nStep one.\n\n", "personal", std::nullopt, false);
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(rec->id, "personal:review-code");
  EXPECT_EQ(rec->source, "created");
  EXPECT_EQ(*read_file(personal_skills() / "review-code/SKILL.md"),
            "---\nname: \"Review: code\"\ndescription: Checks the diff\n---\n\nStep one.\n");
  EXPECT_EQ(count_entries(personal_skills()), 1u);
  EXPECT_EQ(create_skill("a", " ", "b", "personal", std::nullopt, false).error().message,
            "Нужны название, описание и текст инструкции");
  // 65536 bytes are allowed. The next body is 1 + 65536 = 65537 bytes and is refused although
  // trimming would leave a single b, so the size is taken before trimming.
  EXPECT_TRUE(create_skill("x", "d", std::string(65536, 'b'), "personal", std::nullopt, false));
  EXPECT_EQ(create_skill("y", "d", "b" + std::string(65536, ' '), "personal", std::nullopt, false).error().message,
            "Инструкция больше 64 КБ — вынесите подробности в отдельные файлы");
  EXPECT_EQ(create_skill("!!", "d", "b", "personal", std::nullopt, false).error().message,
            "Из имени навыка не получилось имя папки: нужны латинские буквы или цифры");

  // Skills without a marker, or with a source that is not a string, are listed with null. An entry
  // without a regular SKILL.md file, such as folderfile or plain.txt, is left out.
  put(personal_skills() / "nomarker/SKILL.md", skill_md("n", "d"));
  put(personal_skills() / "numsource/SKILL.md", skill_md("n", "d"));
  put(personal_skills() / "numsource/.velquin-source.json", R"({"source": 3})");
  fs::create_directories(personal_skills() / "folderfile/SKILL.md");
  put(personal_skills() / "plain.txt", "");
  Json sources = list_installed_skill_sources("  ");
  std::map<std::string, Json> by_id;
  for (const auto& s : sources) by_id[s["id"]] = s["source"];
  EXPECT_EQ(by_id, (std::map<std::string, Json>{{"personal:nomarker", nullptr}, {"personal:numsource", nullptr},
                                                {"personal:review-code", "created"}, {"personal:x", "created"}}));

  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", personal_skills() / "linked");
  // The two parts of an id are scope and folder. Parent steps, backslashes and an empty folder are
  // refused as bad names, while an unknown name or a plain file counts as not found.
  const std::pair<std::string, std::string> refusals[] = {
      {"personal", "Неверный идентификатор навыка"},     {"personal:", "Неверное имя навыка"},
      {"personal:../x", "Неверное имя навыка"},          {"personal:a\\b", "Неверное имя навыка"},
      {"plugin.kit:x", "Удалить можно только личный навык или навык проекта"},
      {"project:x", "Для навыка проекта нужно открыть проект"},
      {"personal:nothing", "Навык не найден"},           {"personal:plain.txt", "Навык не найден"},
  };
  for (const auto& [id, text] : refusals) {
    SCOPED_TRACE(id);
    EXPECT_EQ(remove_skill(id, std::nullopt).error().message, text);
  }
  // The link itself goes to the trash, and the folder it points to stays.
  ASSERT_TRUE(remove_skill("personal:linked", std::nullopt));
  EXPECT_TRUE(fs::exists(tmp / "outside"));
  ASSERT_TRUE(remove_skill("personal:review-code", std::nullopt));
  EXPECT_FALSE(fs::exists(personal_skills() / "review-code"));
  EXPECT_EQ(count_entries(trash()), 2u);
}

}  // namespace
}  // namespace velquin::testing
