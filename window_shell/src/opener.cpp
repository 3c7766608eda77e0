// The opener plug-in: opens files (inside their command scope) and URLs with the desktop's
// opener, and shows files (inside their command scope) in the file manager. A few helpers run
// at a time (see launch_gate.hpp).
#include <asio/post.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "child_process.hpp"
#include "launch_gate.hpp"
#include "embedded_scripts.hpp"
#include "excerpt.hpp"
#include "mailto.hpp"
#include "pavo/runtime.hpp"
#include "user_dirs.hpp"
#include "window_shell/app.hpp"

namespace window_shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The desktop's opener: `PAVO_OPENER` when set, else xdg-open.
std::string opener_program() {
  const char* value = std::getenv("PAVO_OPENER");
  return value && *value ? value : "xdg-open";
}

std::string gdbus_program() {
  const char* value = std::getenv("PAVO_GDBUS");
  return value && *value ? value : "gdbus";
}

// Keeps the turn while the helper runs, at most 30 s (a helper that stays longer is left to
// run, and reaped when it ends).
void hold_while_running(pid_t pid, LaunchGate::Slot slot) {
  std::thread([pid, slot = std::move(slot)]() mutable {
    if (!wait_for_exit(pid, std::chrono::seconds(30))) {
      slot.reset();
      reap_in_background(pid);
    }
  }).detach();
}

pavo::Result<void> open_with_opener(const std::string& target, LaunchGate::Slot slot) {
  SpawnOptions options;
  options.argv = {opener_program(), target};
  auto pid = spawn(options);
  if (!pid) return pavo::fail("Cannot open " + excerpt(target) + ": " + pid.error());
  hold_while_running(*pid, std::move(slot));
  return {};
}

// Runs `job` when the opener gate gives a turn; refuses the request when too many wait.
void when_turn(const Responder& responder, std::function<void(LaunchGate::Slot)> job) {
  if (!opener_gate()->submit(std::move(job))) responder.reject(kOpenerBusy);
}

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Asks the file manager over D-Bus to show the items selected; false when that fails.
bool show_items(const std::vector<fs::path>& paths) {
  std::string list = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) list += ", ";
    list += "'" + file_uri(paths[i]) + "'";
  }
  list += "]";
  SpawnOptions options;
  options.argv = {gdbus_program(), "call", "--session", "--timeout", "5",
                  "--dest", "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                  "--method", "org.freedesktop.FileManager1.ShowItems", list, ""};
  auto pid = spawn(options);
  if (!pid) return false;
  int status = 0;
  if (!wait_for_exit(*pid, std::chrono::seconds(8), &status)) {
    reap_in_background(*pid);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pavo::Result<std::string> string_arg(const Invoke& request, const std::string& key) {
  auto found = request.args.find(key);
  if (found == request.args.end() || found->is_null())
    return pavo::fail("command " + request.command + " missing required key " + key);
  if (!found->is_string()) return pavo::fail("command " + request.command + ": " + key + " must be a string");
  return found->get<std::string>();
}

// The request's scope, kept for the moment its turn comes.
std::optional<Scope> scope_of(const Invoke& request) {
  return request.scope ? std::optional<Scope>(*request.scope) : std::nullopt;
}

void open_path(Invoke& request) {
  auto path = string_arg(request, "path");
  if (!path) return request.responder.reject(path.error());
  auto target = scoped_path(request.scope, *path, "open");
  if (!target) return request.responder.reject(target.error());
  when_turn(request.responder, [responder = request.responder, scope = scope_of(request),
                                path = std::move(*path)](LaunchGate::Slot slot) {
    // What the path names may have changed while it waited for its turn (a file swapped for a
    // link, say): it is checked and resolved again now, and the opener gets the resolved path.
    auto now = scoped_path(scope ? &*scope : nullptr, path, "open");
    if (!now) return responder.reject(now.error());
    const std::string target = now->string();
    std::error_code ec;
    if (!fs::exists(target, ec)) return responder.reject("Cannot open " + excerpt(target) + ": no such file or folder");
    auto opened = open_with_opener(target, std::move(slot));
    if (!opened) return responder.reject(opened.error());
    responder.resolve(nullptr);
  });
}

void reveal_item_in_dir(Invoke& request) {
  std::vector<std::string> given;
  auto paths = request.args.find("paths");
  if (paths != request.args.end() && paths->is_array()) {
    for (const auto& p : *paths) {
      if (!p.is_string()) return request.responder.reject("command " + request.command + ": paths must be strings");
      given.push_back(p.get<std::string>());
    }
  } else if (auto single = string_arg(request, "path")) {
    given.push_back(*single);
  } else {
    return request.responder.reject("command " + request.command + " missing required key paths");
  }
  if (given.empty()) return request.responder.reject("command " + request.command + ": no path given");
  if (given.size() > 64) return request.responder.reject("command " + request.command + ": too many paths");
  for (const auto& p : given) {
    // Checked before anything is looked up: outside the scope, nothing is said of the path.
    auto item = scoped_path(request.scope, p, "show");
    if (!item) return request.responder.reject(item.error());
  }
  when_turn(request.responder, [responder = request.responder, scope = scope_of(request),
                                given = std::move(given)](LaunchGate::Slot slot) {
    // Checked again when the turn comes, as for open_path.
    std::vector<fs::path> items;
    for (const auto& p : given) {
      auto item = scoped_path(scope ? &*scope : nullptr, p, "show");
      if (!item) return responder.reject(item.error());
      std::error_code ec;
      if (!fs::exists(*item, ec))
        return responder.reject("Cannot show " + excerpt(item->string()) + ": no such file or folder");
      items.push_back(std::move(*item));
    }
    if (show_items(items)) return responder.resolve(nullptr);
    auto opened = open_with_opener(items.front().parent_path().string(), std::move(slot));
    if (!opened) return responder.reject(opened.error());
    responder.resolve(nullptr);
  });
}

void open_url(Invoke& request) {
  auto url = string_arg(request, "url");
  if (!url) return request.responder.reject(url.error());
  static constexpr std::string_view kSchemes[] = {"http://", "https://", "mailto:", "tel:"};
  bool known = false;
  for (auto scheme : kSchemes) known = known || url->starts_with(scheme);
  bool control = false;
  for (unsigned char c : *url) control = control || c < 0x20 || c == 0x7F;
  if (!known || control) return request.responder.reject("Not allowed to open " + excerpt(*url));
  // A mail link's fields that would make a mail program attach files never reach it.
  std::string target = url->starts_with("mailto:") ? mailto_for_opener(*url) : *url;
  when_turn(request.responder, [responder = request.responder, target = std::move(target)](LaunchGate::Slot slot) {
    auto opened = open_with_opener(target, std::move(slot));
    if (!opened) return responder.reject(opened.error());
    responder.resolve(nullptr);
  });
}

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::vector<std::string> page_scripts() const override { return {std::string(opener_links_script())}; }
  bool handle(std::string_view command, Invoke& request) override {
    if (command == "open_path") {
      open_path(request);
    } else if (command == "reveal_item_in_dir") {
      reveal_item_in_dir(request);
    } else if (command == "open_url") {
      open_url(request);
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace window_shell
