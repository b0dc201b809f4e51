/*
 * Turns an account and a chat identifier into a private folder under the application data
 * directory. Both are checked and hashed, then the folder is built level by level, each created
 * relative to the open descriptor of the one above. The command wraps this: it first makes sure
 * that the data directory exists, since the walk starts from its resolved path.
 */
#include "chat_workspace/chat_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/commands/commands.h"
#include "lib/shell/env/env.h"
#include "memory_store/memory_store.h"

namespace velquin::chat_workspace {

namespace {

constexpr std::string_view kUnavailable = "Application data directory is unavailable";
constexpr std::string_view kLinkRefused = "Chat workspace must be a real directory, not a link";

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, since a plain char may be negative for bytes from 0x80 up and would pass as below
    // 0x20.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      // C2 85 is refused, while C2 A0, the no-break space, is not a control character.
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor moves into the expiring object and is closed with it, so descending a
    // level closes the parent only after the child is open.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Creates one level under `parent` and opens it without following a link, so that what is
// checked is what the next level is created in.
Result<Fd> enter_level(const Fd& parent, const std::string& name) {
  // A level that already exists is fine, which makes repeated calls harmless; what it is gets
  // checked next.
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return fail("Cannot create chat workspace");
  struct stat st;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("Cannot inspect chat workspace");
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kLinkRefused));
  // The entry could be replaced after the check above, so the open itself refuses links and
  // non-directories again.
  Fd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(std::string(kLinkRefused));
    return fail("Cannot inspect chat workspace");
  }
  return fd;
}

}  // namespace

Result<std::string> chat_workspace_segment(std::string_view identity) {
  // Up to 1024 bytes are allowed. Hashing keeps separators or ".." in an identity out of the path.
  if (identity.size() > 1024 || trim_unicode(identity).empty() || has_control_character(identity))
    return fail("Invalid chat workspace identity");
  return sha256_hex(identity);
}

Result<fs::path> ensure_chat_workspace(const fs::path& app_data, std::string_view account, std::string_view chat_id) {
  std::string account_segment = VQ_TRY(chat_workspace_segment(account));
  std::string chat_segment = VQ_TRY(chat_workspace_segment(chat_id));
  char resolved[PATH_MAX];
  // Links in the data directory's own path are resolved and accepted; only the levels below it
  // must not be links.
  if (!::realpath(app_data.c_str(), resolved)) return fail(std::string(kUnavailable));
  fs::path path(resolved);
  Fd dir(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(std::string(kUnavailable));
  for (const std::string& name : {std::string("chat-workspaces"), account_segment, chat_segment, std::string("files")}) {
    dir = VQ_TRY(enter_level(dir, name));
    path /= name;
  }
  return path;
}

Result<std::string> chat_workspace_ensure_task(const fs::path& app_data, std::string_view account,
                                               std::string_view chat_id) {
  std::error_code ec;
  // realpath fails on a path that does not exist, so this comes first.
  fs::create_directories(app_data, ec);
  if (ec) return fail(std::string(kUnavailable));
  fs::path path = VQ_TRY(ensure_chat_workspace(app_data, account, chat_id));
  return lossy_utf8(path.string());
}

void register_chat_workspace_commands(commands::CommandTable& table) {
  table.on("chat_workspace_ensure", [](commands::Call& c) -> Result<Json> {
    fs::path app_data = shell::app_data_dir();
    if (app_data.empty()) return fail(std::string(kUnavailable));
    // Exceptions become a fixed text and do not leave the handler.
    try {
      return Json(VQ_TRY(chat_workspace_ensure_task(app_data, c.text("account"), c.text("chatId"))));
    } catch (...) {
      return fail("Chat workspace preparation failed");
    }
  });
}

}  // namespace velquin::chat_workspace
