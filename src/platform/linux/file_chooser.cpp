/*
 * Runs a native GTK file or folder dialog and gives the calling thread its answer as a blocking
 * call. A request is entered in a table under a fresh id, shown on the main thread, and taken out
 * by finish(), whether the user answers or the wait is cancelled. The callback stored with the
 * entry wakes the waiter: it quits a nested loop on the main thread or fulfils a promise on
 * another. The mutex guards the table, the id counter and the closed flag, and is released before
 * GTK or the callback is called.
 */
#include "platform/linux/file_chooser.h"

#include <gtk/gtk.h>

#include <future>

namespace velquin::platform {

namespace {

// "md" → "*.[mM][dD]": the toolkit's patterns see letter case, the user's file names need not.
std::string any_case_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    // Characters without case stay as they are, so mp3 gives *.[mM][pP]3.
    if (lower == upper) out += c;
    else out += fmt::format("[{}{}]", lower, upper);
  }
  return out;
}

GtkFileChooserAction chooser_action(ChooserKind kind) {
  switch (kind) {
    case ChooserKind::Folder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case ChooserKind::SaveFile: return GTK_FILE_CHOOSER_ACTION_SAVE;
    case ChooserKind::OpenFile: break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

void offer_save_name(GtkFileChooser* chooser, const ChooserRequest& request) {
  if (request.kind != ChooserKind::SaveFile) return;
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
}

// The caller owns the returned reference, which finish() drops. The null button labels leave GTK
// its defaults.
GtkFileChooserNative* make_dialog(const ChooserRequest& request) {
  auto action = chooser_action(request.kind);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), nullptr, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (!request.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
  offer_save_name(chooser, request);
  if (request.kind == ChooserKind::OpenFile) {
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  return dialog;
}

FileChoosers::Answer chosen_path(GtkFileChooserNative* dialog) {
  char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  if (!name) return std::nullopt;
  fs::path path(name);
  g_free(name);
  return path;
}

}  // namespace

struct FileChoosers::Pending {
  std::string owner;
  Done done;
  GtkFileChooserNative* dialog = nullptr;  // set once shown
};

// Handed to the signal as user data and freed with its closure. It carries the id, not the entry,
// because the entry may be gone by the time a response comes.
struct FileChoosers::ResponseTarget {
  FileChoosers* self;
  std::uint64_t id;
};

FileChoosers::FileChoosers(PostMain post_main)
    : post_main_(std::move(post_main)), main_thread_(std::this_thread::get_id()) {}

FileChoosers::~FileChoosers() = default;

FileChoosers::Answer FileChoosers::choose(const ChooserRequest& request) {
  if (std::this_thread::get_id() == main_thread_) return choose_on_main(request);
  return choose_elsewhere(request);
}

// A synchronous command holds the main thread: the toolkit runs on in a nested loop until the
// answer is in.
FileChoosers::Answer FileChoosers::choose_on_main(const ChooserRequest& request) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Answer answer;
  bool answered = false;
  // The callback refers to locals of this frame. That holds because this call does not return
  // before the callback has run, unless the request was refused and the callback dropped.
  auto id = enqueue(request, [&](Answer a) {
    answer = std::move(a);
    answered = true;
    g_main_loop_quit(loop);
  });
  if (id) show(*id, request);
  // Quitting a loop that is not yet running has no effect, so an answer given before this point
  // must be caught by the flag, or the wait would not end.
  if (id && !answered) g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return answer;
}

FileChoosers::Answer FileChoosers::choose_elsewhere(const ChooserRequest& request) {
  // std::function needs a copyable target and a promise can only be moved, hence the shared
  // pointer.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto id = enqueue(request, [promise](Answer a) { promise->set_value(std::move(a)); });
  if (!id) return std::nullopt;
  post_main_([this, id = *id, request] { show(id, request); });
  return future.get();
}

std::optional<std::uint64_t> FileChoosers::enqueue(const ChooserRequest& request, Done done) {
  std::lock_guard lk(mu_);
  // Checked under the same lock as the insert: a request either gets in before close() collects
  // the ids or is refused.
  if (closed_) return std::nullopt;
  std::uint64_t id = next_id_++;
  auto pending = std::make_unique<Pending>();
  pending->owner = request.owner;
  pending->done = std::move(done);
  pending_.emplace(id, std::move(pending));
  return id;
}

void FileChoosers::show(std::uint64_t id, const ChooserRequest& request) {
  {
    std::lock_guard lk(mu_);
    // Cancelled before its turn came.
    if (!pending_.contains(id)) return;
  }
  GtkFileChooserNative* dialog = make_dialog(request);
  {
    std::lock_guard lk(mu_);
    // Entries are removed by finish() on the main thread, where this runs too, so the entry is
    // still there after the unlocked gap.
    pending_.at(id)->dialog = dialog;
  }
  g_signal_connect_data(dialog, "response", G_CALLBACK(&FileChoosers::on_response), new ResponseTarget{this, id},
                        [](gpointer data, GClosure*) { delete static_cast<ResponseTarget*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void FileChoosers::on_response(void* dialog, int response, void* target) {
  auto* t = static_cast<ResponseTarget*>(target);
  auto* native = static_cast<GtkFileChooserNative*>(dialog);
  t->self->finish(t->id, response == GTK_RESPONSE_ACCEPT ? chosen_path(native) : std::nullopt);
}

// The first call for an id takes the entry out and a later one finds nothing, so the callback runs
// once.
void FileChoosers::finish(std::uint64_t id, Answer answer) {
  std::unique_ptr<Pending> pending;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    pending = std::move(it->second);
    pending_.erase(it);
  }
  if (pending->dialog) {
    // No response follows a hide, so the answer given here stays the only one.
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(pending->dialog));
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(pending->dialog));
    g_object_unref(pending->dialog);
  }
  pending->done(std::move(answer));
}

void FileChoosers::cancel_owned_by(std::string_view owner) {
  // The ids are gathered first because finish() locks the same mutex and erases from the map. An
  // empty owner matches no entry; close() still ends such waits.
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, p] : pending_)
      if (!owner.empty() && p->owner == owner) ids.push_back(id);
  }
  for (auto id : ids) finish(id, std::nullopt);
}

void FileChoosers::close() {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const auto& [id, p] : pending_) ids.push_back(id);
  }
  for (auto id : ids) finish(id, std::nullopt);
}

}  // namespace velquin::platform
