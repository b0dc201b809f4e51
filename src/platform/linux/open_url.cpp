#include <thread>

#include "platform/process/process.h"
#include "platform/desktop/desktop.h"

namespace velquin::platform {

namespace {

// xdg-open's own exit codes.
std::string xdg_open_failure(int status) {
  switch (status) {
    case 1: return "xdg-open не понял адрес (код 1)";
    case 2: return "такого файла или папки нет (xdg-open, код 2)";
    case 3: return "в системе нет программы, которая открывает такие адреса (xdg-open, код 3)";
    case 4: return "программа по умолчанию не смогла открыть адрес (xdg-open, код 4)";
    default: return fmt::format("xdg-open завершился с кодом {}", status);
  }
}

}  // namespace

Status open_url_with_desktop(std::string_view url, Runtime& runtime, std::chrono::milliseconds wait) {
  SpawnSpec spec;
  spec.program = "xdg-open";
  spec.args = {std::string(url)};
  spec.in = Stdio::Null;
  spec.out = Stdio::Null;
  spec.err = Stdio::Null;
  // Without a desktop xdg-open may run the browser itself, which is the user's to keep.
  spec.outlives_app = true;
  auto child = spawn_process(spec);
  if (!child) return fail("Система не смогла открыть адрес: xdg-open не запустился: " + child.error().message);
  // Most desktops hand the address over and xdg-open ends at once, with a status that says
  // whether it worked. Without a desktop it may run the browser itself and stay: past the wait
  // it counts as started, and is reaped in the background.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto ended = try_wait_child(*child);
    if (!ended) return fail("Система не смогла открыть адрес: " + ended.error().message);
    if (*ended) {
      if (**ended == 0) return {};
      return fail("Система не смогла открыть адрес: " + xdg_open_failure(**ended));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runtime.spawn_blocking([c = *child]() mutable { (void)wait_child(c); });
  return {};
}

}  // namespace velquin::platform
