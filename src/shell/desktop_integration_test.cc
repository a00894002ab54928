#include "shell/desktop_integration.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>

#include "core/glib_ptr.h"
#include "shell/till_icon.h"
#include "testing/temp_dir.h"

namespace larko {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

const std::string kImage = "/opt/apps/Larko Till.AppImage";
const std::string kProgram = "/usr/lib/larko/larko";

std::string autostart_text(const std::string& program) {
  return "[Desktop Entry]\nType=Application\nName=Larko Till\nComment=Larko point of sale\n"
         "Exec=\"" +
         program + "\"\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
}
std::string launcher_text(const std::string& program) {
  return "[Desktop Entry]\nType=Application\nName=Larko Till\nComment=Larko point of sale\n"
         "Exec=\"" +
         program +
         "\"\nIcon=larko-till\nTerminal=false\nCategories=Office;Finance;\n"
         "StartupWMClass=larko-till\n";
}

/// A throwaway home with XDG folders, and a `gio` that is recorded.
class Desk {
 public:
  Desk() {
    env.set("HOME", (dir / "home").string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("XDG_DATA_HOME", (dir / "data").string());
    fs::create_directories(dir / "home" / "Desktop");
  }

  DesktopSystem system() {
    DesktopSystem system{machine, executable, nullptr};
    system.spawn = [this](const SpawnOptions& options) -> std::expected<Child, std::string> {
      std::lock_guard guard(lock);
      gio_calls.push_back(options.args);
      EXPECT_EQ(options.program, "gio");
      if (gio) return gio(options);
      return spawn(SpawnOptions{"true", {}, std::nullopt, {}, {}, {}});
    };
    system.gio_time_limit = gio_time_limit;
    return system;
  }
  void integrate(const std::string& image = kImage) {
    integrate_launcher(system(), image, till_icon_png());
  }
  void autostart(const Json& config = Json::object()) { sync_autostart(system(), config); }

  fs::path autostart_file() const { return dir / "config/autostart/larko-till.desktop"; }
  fs::path old_autostart_file() const { return dir / "config/autostart/larko.desktop"; }
  fs::path menu_file() const { return dir / "data/applications/larko-till.desktop"; }
  fs::path icon_file() const { return dir / "data/icons/hicolor/256x256/apps/larko-till.png"; }
  fs::path marker_file() const { return dir / "config/larko/.desktop-icon"; }
  fs::path shortcut(const std::string& folder = "home/Desktop") const {
    return dir / folder / "Larko Till.desktop";
  }
  /// Dates a file back so that a later write shows in its time.
  void age(const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  }

  testing::TempDir dir;
  MapEnvironment env;
  Machine machine{env, dir / "root"};
  std::optional<std::string> executable = kProgram;
  std::function<std::expected<Child, std::string>(const SpawnOptions&)> gio;
  std::chrono::milliseconds gio_time_limit{10000};
  std::mutex lock;
  std::vector<std::vector<std::string>> gio_calls;
};

std::vector<std::string> trusted(const fs::path& shortcut) {
  return {"set", shortcut.string(), "metadata::trusted", "true"};
}

TEST(DesktopEntry, TextsAreExact) {
  EXPECT_EQ(autostart_entry(kImage), autostart_text(kImage));
  EXPECT_EQ(launcher_entry(kImage), launcher_text(kImage));
}

// What a desktop makes of an Exec value: the file format's string escapes,
// then the quoting (which GLib's shell parser reads the same way for
// arguments in double quotes), then %% for a percent sign.
std::optional<std::string> parsed_exec(const std::string& entry) {
  GUniquePtr<GKeyFile> file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr))
    return std::nullopt;
  GUniquePtr<char> exec(g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr));
  if (!exec) return std::nullopt;
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.get(), &argc, &argv, nullptr)) return std::nullopt;
  std::string arg = argc == 1 ? argv[0] : "";
  g_strfreev(argv);
  if (argc != 1) return std::nullopt;
  for (std::size_t at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1))
    arg.erase(at, 1);
  return arg;
}

TEST(DesktopEntry, ExecValueKeepsOrdinaryPathsAndEscapesTheRest) {
  struct Case {
    std::string path;
    std::optional<std::string> exec;
  };
  for (const Case& c : std::vector<Case>{
           {"/opt/Larko Till.AppImage", "\"/opt/Larko Till.AppImage\""},
           {"/home/kassé/Larko-1.2_x86_64.AppImage", "\"/home/kassé/Larko-1.2_x86_64.AppImage\""},
           {"/tmp/a\"b", "\"/tmp/a\\\\\"b\""},
           {"/tmp/$HOME", "\"/tmp/\\\\$HOME\""},
           {"/tmp/`id`", "\"/tmp/\\\\`id\\\\`\""},
           {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash\""},
           {"/tmp/100%/till %f", "\"/tmp/100%%/till %%f\""},
           {"/tmp/line\nbreak", std::nullopt},
           {"/tmp/tab\there", std::nullopt},
           {"/tmp/del\x7f", std::nullopt},
           {"/tmp/bad\xff", std::nullopt},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exec_value(c.path), c.exec);
    auto entry = launcher_entry(c.path);
    ASSERT_EQ(entry.has_value(), c.exec.has_value());
    if (entry) {
      EXPECT_EQ(parsed_exec(*entry), c.path);
    }
  }
}

// Runs desktop-file-validate in a process group of its own; gives its
// output and whether it passed.
std::pair<bool, std::string> validate(const fs::path& file) {
  auto child = spawn(SpawnOptions{"setsid",
                                  {"-w", "desktop-file-validate", file.string()},
                                  std::nullopt,
                                  Stdio::null(),
                                  Stdio::pipe(),
                                  Stdio::pipe()});
  if (!child) return {false, child.error()};
  child->stderr_pipe().reset();
  std::string output = read_all(child->stdout_pipe().get());
  int status = child->wait();
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.empty(), output};
}

TEST(DesktopEntry, WrittenEntriesPassTheValidator) {
  if (std::system("command -v desktop-file-validate >/dev/null") != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed (Debian package desktop-file-utils)";
  Desk desk;
  const std::string odd = (desk.dir / "apps/Till $1 \"100%\" `x` \\.AppImage").string();
  desk.env.set("APPIMAGE", odd);
  desk.autostart();
  desk.integrate(odd);
  for (const fs::path& file : {desk.autostart_file(), desk.menu_file(), desk.shortcut()}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::exists(file));
    auto [ok, output] = validate(file);
    EXPECT_TRUE(ok) << output;
  }
}

TEST(DesktopIcon, IsA256By256PngWithAlpha) {
  std::span<const unsigned char> png = till_icon_png();
  ASSERT_GE(png.size(), 33u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  // The first chunk is IHDR: width, height, bit depth, colour type.
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
           (std::uint32_t{png[at + 2]} << 8) | std::uint32_t{png[at + 3]};
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(png[24], 8);  // bits per sample
  EXPECT_EQ(png[25], 6);  // truecolour with alpha
  // The chunks run to the end marker.
  EXPECT_EQ(std::string(png.end() - 8, png.end() - 4), "IEND");
}

TEST(DesktopFolder, ComesFromUserDirsOrHomeDesktop) {
  struct Case {
    const char* name;
    std::optional<std::string> user_dirs;  // nothing: user-dirs.dirs is a folder (unreadable)
    std::string folder;                    // under the home
  };
  for (const Case& c : std::vector<Case>{
           {"quoted $HOME path", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
            "Schreibtisch"},
           {"empty value, then a good line",
            "XDG_DESKTOP_DIR=\"\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "Bureau"},
           {"only empty values", "XDG_DESKTOP_DIR=\"\"\nXDG_DESKTOP_DIR=\n", "Desktop"},
           {"no such line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n XDG_DESKTOP_DIR=\"$HOME/x\"\n",
            "Desktop"},
           {"unreadable file", std::nullopt, "Desktop"},
       }) {
    SCOPED_TRACE(c.name);
    Desk desk;
    const fs::path user_dirs = desk.dir / "config/user-dirs.dirs";
    if (c.user_dirs)
      write_text(user_dirs, *c.user_dirs);
    else
      fs::create_directories(user_dirs);
    EXPECT_EQ(desktop_dir(desk.env), desk.dir / "home" / c.folder);

    fs::create_directories(desk.dir / "home" / c.folder);
    desk.integrate();
    const fs::path shortcut = desk.shortcut("home/" + c.folder);
    EXPECT_EQ(read_text(shortcut), launcher_text(kImage));
    EXPECT_EQ(fs::status(shortcut).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(desk.gio_calls, std::vector<std::vector<std::string>>{trusted(shortcut)});
    EXPECT_EQ(read_text(desk.marker_file()), "1");
  }
}

// The scenarios of the desktop files, each over a fresh desk.
TEST(DesktopIntegration, Scenarios) {
  struct Case {
    const char* name;
    std::function<void(Desk&)> run;
  };
  const std::vector<Case> cases = {
      {"a first start writes icon, menu entry, shortcut and marker",
       [](Desk& d) {
         d.integrate();
         EXPECT_EQ(read_text(d.icon_file()),
                   std::string(reinterpret_cast<const char*>(till_icon_png().data()),
                               till_icon_png().size()));
         EXPECT_EQ(read_text(d.menu_file()), launcher_text(kImage));
         EXPECT_EQ(read_text(d.shortcut()), launcher_text(kImage));
         EXPECT_EQ(read_text(d.marker_file()), "1");
       }},
      {"a deleted shortcut stays deleted",
       [](Desk& d) {
         d.integrate();
         fs::remove(d.shortcut());
         d.integrate();
         EXPECT_FALSE(fs::exists(d.shortcut()));
         EXPECT_EQ(d.gio_calls.size(), 1u);
       }},
      {"a missing desktop folder writes no shortcut and no marker, until it exists",
       [](Desk& d) {
         fs::remove(d.dir / "home/Desktop");
         d.integrate();
         EXPECT_TRUE(fs::exists(d.icon_file()));
         EXPECT_EQ(read_text(d.menu_file()), launcher_text(kImage));
         EXPECT_FALSE(fs::exists(d.dir / "home/Desktop"));
         EXPECT_FALSE(fs::exists(d.marker_file()));
         EXPECT_TRUE(d.gio_calls.empty());
         fs::create_directories(d.dir / "home/Desktop");
         d.integrate();
         EXPECT_EQ(read_text(d.shortcut()), launcher_text(kImage));
         EXPECT_TRUE(fs::exists(d.marker_file()));
       }},
      {"unchanged contents are not written again",
       [](Desk& d) {
         d.env.set("APPIMAGE", kImage);
         d.integrate();
         d.autostart();
         const std::vector<fs::path> files = {d.icon_file(), d.menu_file(), d.autostart_file(),
                                              d.marker_file(), d.shortcut()};
         std::vector<fs::file_time_type> times;
         for (const fs::path& file : files) {
           d.age(file);
           times.push_back(fs::last_write_time(file));
         }
         d.integrate();
         d.autostart();
         for (std::size_t i = 0; i < files.size(); ++i)
           EXPECT_EQ(fs::last_write_time(files[i]), times[i]) << files[i];
       }},
      {"an existing icon is never replaced",
       [](Desk& d) {
         write_text(d.icon_file(), "the person's own icon");
         d.integrate();
         EXPECT_EQ(read_text(d.icon_file()), "the person's own icon");
       }},
      {"a moved image rewrites autostart and menu entries but not a marked shortcut",
       [](Desk& d) {
         d.env.set("APPIMAGE", kImage);
         d.integrate();
         d.autostart();
         const std::string moved = "/srv/Larko Till 2.AppImage";
         d.env.set("APPIMAGE", moved);
         d.integrate(moved);
         d.autostart();
         EXPECT_EQ(read_text(d.autostart_file()), autostart_text(moved));
         EXPECT_EQ(read_text(d.menu_file()), launcher_text(moved));
         EXPECT_EQ(read_text(d.shortcut()), launcher_text(kImage));
       }},
      {"an empty image path writes no launcher files",
       [](Desk& d) {
         d.env.set("APPIMAGE", "");
         EXPECT_EQ(appimage_path(d.env), std::nullopt);
         d.integrate("");
         EXPECT_FALSE(fs::exists(d.dir / "data"));
         EXPECT_FALSE(fs::exists(d.dir / "config"));
         EXPECT_FALSE(fs::exists(d.shortcut()));
         // The autostart entry then names the running program.
         d.autostart();
         EXPECT_EQ(read_text(d.autostart_file()), autostart_text(kProgram));
       }},
      {"an image path no entry can carry writes no entry",
       [](Desk& d) {
         d.integrate("/tmp/a\nb.AppImage");
         EXPECT_FALSE(fs::exists(d.menu_file()));
         EXPECT_FALSE(fs::exists(d.shortcut()));
         EXPECT_FALSE(fs::exists(d.marker_file()));
         d.env.set("APPIMAGE", "/tmp/a\nb.AppImage");
         d.autostart();
         EXPECT_FALSE(fs::exists(d.autostart_file()));
       }},
      {"a missing gio leaves shortcut and marker in place",
       [](Desk& d) {
         d.gio = [](const SpawnOptions&) -> std::expected<Child, std::string> {
           return std::unexpected(std::string("No such file or directory"));
         };
         d.integrate();
         EXPECT_EQ(d.gio_calls.size(), 1u);
         EXPECT_TRUE(fs::exists(d.shortcut()));
         EXPECT_TRUE(fs::exists(d.marker_file()));
       }},
      {"a gio that hangs is ended",
       [](Desk& d) {
         pid_t hung = -1;
         d.gio = [&hung](const SpawnOptions&) -> std::expected<Child, std::string> {
           auto child = spawn(SpawnOptions{"setsid",
                                           {"sleep", "600"},
                                           std::nullopt,
                                           Stdio::null(),
                                           Stdio::null(),
                                           Stdio::null()});
           if (child) hung = child->pid();
           return child;
         };
         d.gio_time_limit = std::chrono::milliseconds(50);
         d.integrate();
         ASSERT_GT(hung, 0);
         EXPECT_TRUE(fs::exists(d.marker_file()));
         // Ended and reaped: the process is gone.
         EXPECT_NE(::kill(hung, 0), 0);
         ::kill(-hung, SIGKILL);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    c.run(desk);
  }
}

TEST(Autostart, FollowsTheConfiguration) {
  struct Case {
    Json config;
    bool written;
  };
  for (const Case& c : std::vector<Case>{
           {Json::object(), true},
           {{{"autostart", true}}, true},
           {{{"autostart", "no"}}, true},
           {{{"autostart", 0}}, true},
           {{{"autostart", false}}, false},
       }) {
    SCOPED_TRACE(c.config.dump());
    Desk desk;
    write_text(desk.old_autostart_file(), "older entry");
    write_text(desk.autostart_file(), "stale");
    desk.autostart(c.config);
    EXPECT_FALSE(fs::exists(desk.old_autostart_file()));
    EXPECT_EQ(fs::exists(desk.autostart_file()), c.written);
    if (c.written) {
      EXPECT_EQ(read_text(desk.autostart_file()), autostart_text(kProgram));
    }
  }
}

TEST(Autostart, NamesTheImageThePackageLinkOrTheProgram) {
  Desk desk;
  const fs::path installed = desk.dir / "root/usr/lib/larko/larko";
  write_text(installed, "");
  fs::create_directories(desk.dir / "root/usr/bin");
  fs::create_symlink(installed, desk.dir / "root/usr/bin/larko");

  desk.executable = installed.string();
  EXPECT_EQ(autostart_program(desk.system()), "/usr/bin/larko");
  desk.executable = (desk.dir / "build/larko").string();  // not where the link leads
  EXPECT_EQ(autostart_program(desk.system()), desk.executable);
  desk.env.set("APPIMAGE", kImage);
  EXPECT_EQ(autostart_program(desk.system()), kImage);
  desk.env.unset("APPIMAGE");
  desk.executable = std::nullopt;
  EXPECT_EQ(autostart_program(desk.system()), std::nullopt);
  desk.autostart();
  EXPECT_FALSE(fs::exists(desk.autostart_file()));
}

}  // namespace
}  // namespace larko
