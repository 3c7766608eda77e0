// Process start, in the order the shell needs: TLS, runtime location, remote-debugging default,
// helper test, claim, session path check, builder, context, build, event loop, release.
#include "run.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app_context.hpp"
#include "app_policy.hpp"
#include "browser.hpp"
#include "cef_path.hpp"
#include "commands.hpp"
#include "daemon_guard.hpp"
#include "desktop_instance.hpp"
#include "window_shell/app.hpp"

namespace pavo_mail {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

struct ContextSlot {
  std::optional<window_shell::Context> context;
  bool panicked = false;
};

void* build_context(void* raw) {
  auto* slot = static_cast<ContextSlot*>(raw);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    slot->context = run::inner();
  } catch (...) {
    slot->panicked = true;
  }
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
// Ends the process with status 101 when the thread cannot start or the generation fails.
window_shell::Context generate_context() {
  ContextSlot slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  const int err = pthread_create(&thread, &attr, &build_context, &slot);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    write_stderr(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err) + "\n");
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (slot.panicked || !slot.context) {
    write_stderr("the generated application context panicked during its creation\n");
    std::_Exit(101);
  }
  return std::move(*slot.context);
}

// The browser profile of one mail database and GUI port: named after the desktop lock path,
// which holds both, so that shells side by side never share a profile.
std::filesystem::path browser_profile(const std::filesystem::path& lock_path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string& text = lock_path.native();
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xF];
  }
  return window_shell::default_user_data_dir(name);
}

}  // namespace

namespace run {

bool is_helper_process(std::span<char* const> args) {
  for (const char* arg : args) {
    if (arg == nullptr) continue;
    const std::string_view text(arg);
    if (text == "--type" || (text.size() >= 7 && text.starts_with("--type="))) return true;
  }
  return false;
}

void default_remote_debugging_port() {
  if (std::getenv(kRemoteDebuggingVariable) == nullptr) ::setenv(kRemoteDebuggingVariable, "19302", 1);
}

pavo::Result<int> run(std::span<char* const> args) {
  // The TLS layer's process-wide set-up; a second initialisation is a no-op.
  (void)curl_global_init(CURL_GLOBAL_DEFAULT);
  cef_path::locate_runtime();
  default_remote_debugging_port();
  const bool helper = is_helper_process(args);

  auto desktop_lock = std::make_shared<DesktopLock>();
  std::filesystem::path profile;
  if (!helper) {
    auto lock_path = desktop_instance::path();
    if (!lock_path) return pavo::fail(lock_path.error());
    auto claimed = desktop_instance::Instance::claim(*lock_path);
    if (!claimed) return pavo::fail(claimed.error());
    if (!claimed->has_value()) return 0;  // another shell serves this database and port
    desktop_lock->instance = std::move(**claimed);
    profile = browser_profile(*lock_path);

    auto session = desktop_instance::session_path();
    if (!session) {
      desktop_lock.reset();  // releases the claim before the message is printed
      return pavo::fail(session.error());
    }
  }

  int status = 0;
  {
    window_shell::Builder builder;
    builder.plugin(window_shell::opener_plugin())
        .setup([hook_lock = desktop_lock](window_shell::App& app) mutable -> pavo::Result<void> {
          // The hook gives its reference up when it returns.
          SharedDesktopLock held = std::move(hook_lock);
          if (!held) held = std::make_shared<DesktopLock>();
          return setup(app, *held);
        })
        .invoke_handler(&invoke_handler);
    if (!profile.empty()) builder.user_data_dir(profile);

    window_shell::Context context = generate_context();
    if (auto daemon = desktop_instance::gui_address()) {
      context.content_security_policy = ::run::app_content_security_policy(*daemon);
      builder.guard_requests(mail_desktop_bridge::daemon_request_guard(*daemon));
    }
    auto app = std::move(builder).build(std::move(context));
    if (!app) return pavo::fail(app.error());
    status = app->run();
  }
  desktop_lock.reset();  // unlocks the lock file; the ready marker stays
  return status;
}

}  // namespace run

int main(int argc, char** argv) {
  auto status = run::run(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  if (!status) {
    write_stderr("PAVO Mail: " + status.error() + "\n");
    return 1;
  }
  return *status;
}

}  // namespace pavo_mail
