#pragma once
// The shell's command table and its setup hook.
#include <memory>
#include <mutex>
#include <optional>

#include "desktop_instance.hpp"
#include "pavo/result.hpp"
#include "window_shell/app.hpp"

namespace pavo_mail {

// The process's one claim, shared by start-up and the setup hook; empty in helper processes.
struct DesktopLock {
  std::mutex mutex;
  bool poisoned = false;  // set when a holder failed with the mutex held
  std::optional<desktop_instance::Instance> instance;
};
using SharedDesktopLock = std::shared_ptr<DesktopLock>;

// Dispatches the page's own commands: gui_api_base answers at once; every other command runs
// as its own task on the worker pool. False for a name that is not in the table.
bool invoke_handler(window_shell::Invoke& request);

// Called once the window shell created the configured windows: requires the window "main" and
// writes the ready marker of the held claim.
[[nodiscard]] pavo::Result<void> setup(window_shell::App& app, DesktopLock& desktop_lock);

// The daemon base URL: "http://" and the GUI address ("http://[::1]:9900" for IPv6).
[[nodiscard]] pavo::Result<std::string> gui_api_base();

}  // namespace pavo_mail
