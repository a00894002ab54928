#include "shell/desktop_integration.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/unique_fd.h"
#include "core/xdg.h"

namespace larko {
namespace {

// Desktop entries and user-dirs.dirs are a few hundred bytes.
constexpr std::size_t kMaxDesktopFileBytes = 64 * 1024;

std::string entry_head(std::string_view program, std::string_view tail) {
  return std::string(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Larko Till\n"
             "Comment=Larko point of sale\n"
             "Exec=") +
         std::string(program) + "\n" + std::string(tail);
}

bool has_content(const std::filesystem::path& path, std::string_view content) {
  auto existing = read_file(path, kMaxDesktopFileBytes);
  return existing && *existing == content;
}

// Writes `content` unless the file holds it already.
bool refresh(const std::filesystem::path& path, std::string_view content) {
  if (has_content(path, content)) return true;
  if (!create_dir_all(path.parent_path())) return false;
  return write_file_atomic(path, content).has_value();
}

// Waits up to `limit` for the child to end; false when it did not.
bool wait_at_most(Child& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  for (;;) {
    if (child.try_wait()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd) {
      // Readable once the child has ended.
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

// Marks the shortcut as trusted so that the desktop starts it without
// asking. Best effort: a missing `gio` or a failure changes nothing, and one
// that hangs is ended, since start-up waits for it.
void mark_trusted(const DesktopSystem& system, const std::filesystem::path& shortcut) {
  if (!system.spawn) return;
  SpawnOptions options;
  options.program = "gio";
  options.args = {"set", shortcut.string(), "metadata::trusted", "true"};
  options.in = options.out = options.err = Stdio::null();
  auto child = system.spawn(options);
  if (!child) return;
  if (!wait_at_most(*child, system.gio_time_limit)) {
    child->kill();
    child->wait();
  }
}

}  // namespace

std::optional<std::string> appimage_path(const Environment& env) {
  return env.get_non_empty("APPIMAGE");
}

std::optional<std::string> exec_value(std::string_view program) {
  if (!is_valid_utf8(program)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : program) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    switch (c) {
      // Inside quotes these take a backslash, and the string escapes of the
      // file format double every backslash once more.
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      case '%':  // field codes begin with %
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  // GLib loads an entry only when its program exists, and looks for it
  // before turning %% back into %: so a path with a % is started through a
  // shell, whose own path has none, and reaches it as the shell's $0.
  if (program.find('%') != std::string_view::npos)
    return R"(/bin/sh -c "exec \\"\\$0\\"" )" + quoted;
  return quoted;
}

std::optional<std::string> autostart_entry(std::string_view program) {
  auto exec = exec_value(program);
  if (!exec) return std::nullopt;
  return entry_head(*exec,
                    "X-GNOME-Autostart-enabled=true\n"
                    "Terminal=false\n");
}

std::optional<std::string> launcher_entry(std::string_view program) {
  auto exec = exec_value(program);
  if (!exec) return std::nullopt;
  return entry_head(*exec, std::string("Icon=larko-till\n"
                                       "Terminal=false\n"
                                       "Categories=Office;Finance;\n"
                                       "StartupWMClass=") +
                               kProgramName + "\n");
}

std::optional<std::filesystem::path> desktop_dir(const Environment& env) {
  const std::optional<std::filesystem::path> home_path = home_dir(env);
  if (!home_path) return std::nullopt;
  const std::string home = home_path->string();
  if (auto dirs = read_file(config_home(env) / "user-dirs.dirs", kMaxDesktopFileBytes)) {
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    std::string_view rest = *dirs;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.starts_with(key)) continue;
      std::string_view value = line.substr(key.size());
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      std::string dir;
      for (std::size_t at = 0; at < value.size();) {
        if (value.substr(at).starts_with("$HOME")) {
          dir += home;
          at += 5;
        } else {
          dir += value[at++];
        }
      }
      if (!dir.empty()) return dir;
    }
  }
  return *home_path / "Desktop";
}

std::optional<std::string> autostart_program(const DesktopSystem& system) {
  if (auto appimage = appimage_path(system.machine.env)) return appimage;
  if (!system.executable || system.executable->empty()) return std::nullopt;
  // An installed package runs its executable through a link on the PATH;
  // the entry names the link, which stays put when the package changes.
  std::error_code error;
  if (std::filesystem::equivalent(system.machine.system_path(kPackageLauncher), *system.executable,
                                  error) &&
      !error)
    return std::string(kPackageLauncher);
  return system.executable;
}

void sync_autostart(const DesktopSystem& system, const Json& config) {
  const std::filesystem::path home = config_home(system.machine.env);
  if (home.empty()) return;  // no home folder: nowhere to keep the entry
  const std::filesystem::path dir = home / "autostart";
  std::error_code ignored;
  std::filesystem::remove(dir / kOldAutostartEntryName, ignored);
  auto wanted = config.is_object() ? config.find("autostart") : config.end();
  if (config.is_object() && wanted != config.end() && wanted->is_boolean() &&
      !wanted->get<bool>()) {
    std::filesystem::remove(dir / kAutostartEntryName, ignored);
    return;
  }
  auto program = autostart_program(system);
  if (!program) return;
  auto entry = autostart_entry(*program);
  if (!entry) return;
  (void)refresh(dir / kAutostartEntryName, *entry);
}

void integrate_launcher(const DesktopSystem& system, std::string_view appimage,
                        std::span<const unsigned char> icon_png) {
  if (appimage.empty()) return;
  const Environment& env = system.machine.env;
  const std::filesystem::path data = data_home(env);
  const std::filesystem::path config = config_home(env);
  if (data.empty() || config.empty()) return;  // no home folder to write into

  const std::filesystem::path icon =
      data / "icons" / "hicolor" / "256x256" / "apps" / "larko-till.png";
  std::error_code error;
  if (!std::filesystem::exists(icon, error) && !error && create_dir_all(icon.parent_path())) {
    // Never replaces an icon, even one that appeared meanwhile.
    (void)write_new_file_atomic(
        icon, std::string_view(reinterpret_cast<const char*>(icon_png.data()), icon_png.size()));
  }

  auto entry = launcher_entry(appimage);
  if (!entry) return;
  (void)refresh(data / "applications" / kMenuEntryName, *entry);

  const std::filesystem::path marker = config / "larko" / ".desktop-icon";
  if (std::filesystem::exists(marker, error) || error) return;

  // The desktop folder is the person's: it is never created here.
  const std::optional<std::filesystem::path> desktop = desktop_dir(env);
  if (!desktop) return;
  const std::filesystem::path shortcut = *desktop / kShortcutName;
  // Written even when its text is there already, so that it is a file of
  // ours with its mode set before it takes the name; a mode set by name
  // afterwards would follow a link put there meanwhile.
  if (!write_file_atomic(shortcut, *entry, 0755)) return;
  mark_trusted(system, shortcut);
  if (create_dir_all(marker.parent_path())) (void)write_file_atomic(marker, "1");
}

}  // namespace larko
