/*
 * Turns the text a user gives for a GitHub repository into owner, repo, ref and path, and fetches
 * that repository as a tarball. The download goes to repo.tar.gz in the work folder, its whole
 * listing is checked, and only then is it unpacked, so a refused listing leaves the extraction
 * folder untouched. The archive's single top folder ties the steps together: it prefixes the
 * wanted path and may name the commit.
 */
#include <fstream>

#include "extensions/ext_internal.h"

namespace velquin::extensions {

using namespace detail;

namespace {

// 100 * 1048576 bytes; kTooBig states the same figure and has to change with it.
constexpr std::size_t kMostArchiveBytes = 104857600;
constexpr std::size_t kMostListing = 200000;
constexpr std::string_view kTooBig = "Репозиторий слишком большой (больше 100 МБ)";

std::string parse_message(const GitHubHosts& h) {
  return "Не удалось разобрать ссылку. Нужен вид owner/repo или https://" + h.web_host + "/owner/repo";
}

// Owner and repo go into the download URL as they are, so nothing that could add a segment, a
// query or a step upwards may pass.
bool name_ok(std::string_view s) {
  if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// A ref is a single segment: in "o/r/tree/feature/x" the ref is "feature" and "x" is the path.
bool ref_ok(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("+-.@_").find(c) == std::string_view::npos)
      return false;
  return true;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and empty text gives one empty part, so the
// result has at least one element.
std::vector<std::string> split_slash(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t stop = s.find('/', start);
    parts.emplace_back(s.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
    if (stop == std::string_view::npos) return parts;
    start = stop + 1;
  }
}

std::string strip_final_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Without a slash, find() gives npos and the whole line is the segment.
std::string first_segment(std::string_view line) { return std::string(line.substr(0, line.find('/'))); }

// Returns the one top folder shared by all entries. A single unsafe name refuses the whole archive
// here, whereas unpack_archive() would merely skip that entry.
Result<std::string> check_listing(const std::vector<std::string>& lines, const GitHubSource& source) {
  if (lines.empty()) return fail("Архив пуст");
  for (const auto& line : lines)
    if (!is_safe_archive_path(line)) return fail(fmt::format("Архив содержит небезопасный путь: {}", line));
  std::string top = first_segment(strip_final_slashes(lines.front()));
  if (top.empty()) return fail("Неожиданная структура архива");
  for (const auto& line : lines)
    if (first_segment(line) != top) return fail("Неожиданная структура архива");
  if (source.path) {
    std::string wanted = top + "/" + *source.path;
    bool found = false;
    // An archive need not hold an entry for the folder itself, so a file below it is enough. The
    // added slash keeps "top/ab" from standing in for "top/a".
    for (const auto& line : lines)
      if (strip_final_slashes(line) == wanted || line.starts_with(wanted + "/")) found = true;
    if (!found) return fail(fmt::format("В репозитории нет папки «{}»", *source.path));
  }
  return top;
}

Status fetch_archive(const GitHubSource& source, std::string_view ref, const fs::path& file) {
  HttpClient client(HttpClientOptions{std::chrono::seconds(120), std::chrono::seconds(15)});
  std::ofstream out;
  CappedBody size(kMostArchiveBytes);
  // Set by the body callback just before it returns false to stop the transfer. It is tested ahead
  // of `resp` because it holds the precise reason.
  std::optional<Error> stop;
  // Stays 0 until a body piece arrives, which tells a server that could not be reached from a
  // download that broke off.
  int status = 0;
  HttpRequest req;
  req.url = fmt::format("{}/{}/{}/tar.gz/{}", github_hosts().archive_base, source.owner, source.repo, ref);
  req.headers = {{"User-Agent", "VelquinDesktop-skill-installer"}};
  req.on_body = [&](const HttpBodyPiece& piece) {
    status = piece.status;
    if (piece.status < 200 || piece.status > 299) return true;  // the error page is not kept
    if (!size.count(piece)) return stop = Error(std::string(kTooBig)), false;
    // Opened at the first accepted piece, so an error reply neither creates nor empties the file.
    if (!out.is_open()) {
      out.open(file, std::ios::binary | std::ios::trunc);
      if (!out) return stop = Error(errno_text(errno)), false;
    }
    out.write(piece.data.data(), static_cast<std::streamsize>(piece.data.size()));
    if (!out) return stop = Error(errno_text(errno)), false;
    return true;
  };
  auto resp = client.send(req);
  if (stop) return fail(*stop);
  if (!resp) {
    if (resp.error().code == kHttpTimeout && status == 0)
      return fail("GitHub не ответил вовремя. Проверьте подключение к сети");
    if (status != 0) return fail(fmt::format("Загрузка прервалась: {}", resp.error().message));
    return fail(fmt::format("Не удалось подключиться к GitHub: {}", resp.error().message));
  }
  if (resp->status == 404) return fail("Репозиторий или ветка не найдены (возможно, репозиторий приватный)");
  if (resp->status < 200 || resp->status > 299) return fail(fmt::format("GitHub ответил ошибкой HTTP {}", resp->status));
  if (!out.is_open()) out.open(file, std::ios::binary | std::ios::trunc);  // an empty body
  // Closing flushes the last buffered bytes, so a full disk may show up only now; the test of
  // `out` has to come after it.
  out.close();
  if (!out) return fail(errno_text(errno));
  return {};
}

}  // namespace

// Accepts owner/repo, with or without the host in front, optionally followed by tree or blob, a
// ref and a path. "o/r/blob/main/skills/x/SKILL.md" gives owner "o", repo "r", ref "main" and path
// "skills/x".
Result<GitHubSource> parse_github_source(std::string_view text) {
  GitHubHosts h = github_hosts();
  std::string rest = trim_unicode(text);
  if (rest.empty()) return fail(parse_message(h));
  for (const std::string& prefix :
       {"https://" + h.web_host + "/", "http://" + h.web_host + "/", "https://www." + h.web_host + "/", h.web_host + "/"}) {
    if (rest.size() >= prefix.size() && rest.starts_with(prefix)) {
      rest.erase(0, prefix.size());
      break;
    }
  }
  // The known prefix is gone by now, so a scheme that is still there means some other host.
  if (rest.find("://") != std::string::npos) return fail("Поддерживаются только ссылки на " + h.web_host);
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Slashes at both ends are dropped, so that splitting yields no empty first or last segment.
  std::size_t b = rest.find_first_not_of('/');
  rest = b == std::string::npos ? "" : strip_final_slashes(rest.substr(b));
  auto seg = split_slash(rest);
  if (seg.size() < 2) return fail(parse_message(h));
  GitHubSource src{seg[0], seg[1], std::nullopt, std::nullopt};
  // Cut before name_ok() runs, so a repo called just ".git" becomes empty and is refused.
  if (src.repo.size() >= 4 && src.repo.ends_with(".git")) src.repo.resize(src.repo.size() - 4);
  if (!name_ok(src.owner) || !name_ok(src.repo)) return fail(parse_message(h));
  if (seg.size() == 2) return src;
  // The count is tested before seg[3] is read; "o/r/tree" without a ref is refused.
  if ((seg[2] != "tree" && seg[2] != "blob") || seg.size() < 4 || !ref_ok(seg[3])) return fail(parse_message(h));
  src.ref = seg[3];
  std::vector<std::string> sub(seg.begin() + 4, seg.end());
  // A link to the skill file stands for the folder around it. At the top of the repository nothing
  // remains, and the path stays unset.
  if (seg[2] == "blob" && !sub.empty() && to_lower_ascii(sub.back()) == "skill.md") sub.pop_back();
  std::string path;
  for (std::size_t i = 0; i < sub.size(); ++i) {
    // The path is later matched against entry names as plain text, so it may hold no parts that
    // would need resolving.
    if (sub[i] == "." || sub[i] == ".." || sub[i].find('\\') != std::string::npos) return fail(parse_message(h));
    path += (i ? "/" : "") + sub[i];
  }
  if (!sub.empty()) src.path = path;
  return src;
}

// The path appears only behind a ref, which loses nothing, since parse_github_source() sets no
// path without one. A blob link comes out in its tree form.
std::string github_source_label(const GitHubSource& s) {
  std::string label = s.owner + "/" + s.repo;
  if (s.ref) {
    label += "/tree/" + *s.ref;
    if (s.path) label += "/" + *s.path;
  }
  return label;
}

// Looks at what follows the last dash, or at the whole name when there is none, and accepts
// exactly 40 hex digits. "repo-main" gives nothing, as "main" has four characters.
std::optional<std::string> commit_from_top_folder(std::string_view name) {
  std::size_t dash = name.rfind('-');
  std::string_view tail = dash == std::string_view::npos ? name : name.substr(dash + 1);
  if (tail.size() != 40) return std::nullopt;
  for (char c : tail)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(tail);
}

std::optional<std::string> downloaded_commit(const fs::path& work_dir, std::string_view top) {
  if (auto commit = commit_from_top_folder(top)) return commit;
  // The file name must stay the same as the one download_github_tarball() writes.
  return archive_commit(work_dir / "repo.tar.gz");
}

// A ".." is refused as a whole part only: "a..b" passes, while "a/../b" does not, even though it
// would stay inside. Backslashes and drive letters are refused because they act as path syntax on
// Windows.
bool is_safe_archive_path(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
  for (const auto& part : split_slash(name))
    if (part == "..") return false;
  return true;
}

Result<std::string> download_github_tarball(const GitHubSource& source, std::string_view ref, const fs::path& work_dir,
                                            const fs::path& extract_dir) {
  fs::path archive = work_dir / "repo.tar.gz";
  VQ_TRY_STATUS(fetch_archive(source, ref, archive));
  auto lines = VQ_TRY(list_archive(archive, kMostListing, "В репозитории слишком много файлов"));
  std::string top = VQ_TRY(check_listing(lines, source));
  std::error_code ec;
  // unpack_archive() resolves this folder and fails when it is missing, so it is made first.
  fs::create_directories(extract_dir, ec);
  if (ec) return fail(ec.message());
  std::optional<std::string> only;
  // Entry names begin with the top folder, so the wanted path needs it in front: top "r-main" and
  // path "skills/x" give "r-main/skills/x".
  if (source.path) only = top + "/" + *source.path;
  VQ_TRY_STATUS(unpack_archive(archive, extract_dir, only));
  return top;
}

}  // namespace velquin::extensions
