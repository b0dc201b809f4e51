// Internal to the desktop host: the native file and folder dialogs and the waits on them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace velquin::platform {

// Dialogs live on the main thread; a caller on another thread hands the request over and waits,
// a caller on the main thread waits in a nested loop so that the toolkit keeps running. Every
// wait ends: with the user's answer, or cancelled when the owner window closes or at exit.
class FileChoosers {
 public:
  using Answer = std::optional<fs::path>;
  using PostMain = std::function<void(std::function<void()>)>;

  // Made on the main thread; `post_main` runs a function there.
  explicit FileChoosers(PostMain post_main);
  ~FileChoosers();
  FileChoosers(const FileChoosers&) = delete;
  FileChoosers& operator=(const FileChoosers&) = delete;

  // Any thread; blocks until the dialog is answered or cancelled.
  Answer choose(const ChooserRequest& request);
  // Main thread: cancels the dialogs whose owner is this window.
  void cancel_owned_by(std::string_view owner);
  // Main thread: cancels every dialog, and every later request answers at once as cancelled.
  void close();

 private:
  struct Pending;
  struct ResponseTarget;
  using Done = std::function<void(Answer)>;

  std::optional<std::uint64_t> enqueue(const ChooserRequest& request, Done done);
  Answer choose_on_main(const ChooserRequest& request);
  Answer choose_elsewhere(const ChooserRequest& request);
  void show(std::uint64_t id, const ChooserRequest& request);
  void finish(std::uint64_t id, Answer answer);
  static void on_response(void* dialog, int response, void* target);

  PostMain post_main_;
  std::thread::id main_thread_;
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Pending>> pending_;
};

}  // namespace velquin::platform
