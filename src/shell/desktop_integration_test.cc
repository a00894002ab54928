#include "shell/desktop_integration.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <mutex>
#include <thread>

#include "core/glib_ptr.h"
#include "core/unique_fd.h"
#include "shell/till_icon.h"
#include "testing/temp_dir.h"

namespace larko {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

const std::string kImage = "/opt/apps/Larko Till.AppImage";
const std::string kProgram = "/usr/lib/larko/larko";

// The path goes between the quotes as it is, so this fits only programs whose path needs no
// escaping. The awkward paths are checked by other means.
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
  // Only the Desktop folder is made. The config and data folders are left to the code under test,
  // so a case can tell that nothing was written by their absence.
  Desk() {
    env.set("HOME", (dir / "home").string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("XDG_DATA_HOME", (dir / "data").string());
    fs::create_directories(dir / "home" / "Desktop");
  }

  DesktopSystem system() {
    // The result refers to this Desk's machine, and its spawner captures `this`, so it must not
    // outlive the Desk.
    DesktopSystem system{machine, executable, nullptr};
    system.spawn = [this](const SpawnOptions& options) -> std::expected<Child, std::string> {
      std::lock_guard guard(lock);
      // Recorded before anything is started, so an attempt that fails to start counts as a call
      // too.
      gio_calls.push_back(options.args);
      EXPECT_EQ(options.program, "gio");
      if (gio) return gio(options);
      // A real child that ends at once, so that the waiting in mark_trusted runs as it does with
      // the real program.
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
    // A year is far more than any rounding of file times, so a rewritten file cannot be mistaken
    // for an untouched one.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  }

  testing::TempDir dir;
  // Must stay above `machine`, which is built from it: members are initialised in the order they
  // are declared.
  MapEnvironment env;
  Machine machine{env, dir / "root"};
  std::optional<std::string> executable = kProgram;
  std::function<std::expected<Child, std::string>(const SpawnOptions&)> gio;
  std::chrono::milliseconds gio_time_limit{10000};
  std::mutex lock;
  std::vector<std::vector<std::string>> gio_calls;
};

// The arguments alone; the program name is checked in the spawner of `Desk`.
std::vector<std::string> trusted(const fs::path& shortcut) {
  return {"set", shortcut.string(), "metadata::trusted", "true"};
}

// Both texts are spelled out without the helpers above, so an error that a helper shares with the
// code would still show.
TEST(DesktopEntry, TextsAreExact) {
  EXPECT_EQ(autostart_entry(kImage),
            "[Desktop Entry]\nType=Application\nName=Larko Till\nComment=Larko point of sale\n"
            "Exec=\"/opt/apps/Larko Till.AppImage\"\nX-GNOME-Autostart-enabled=true\n"
            "Terminal=false\n");
  EXPECT_EQ(launcher_entry(kImage),
            "[Desktop Entry]\nType=Application\nName=Larko Till\nComment=Larko point of sale\n"
            "Exec=\"/opt/apps/Larko Till.AppImage\"\nIcon=larko-till\nTerminal=false\n"
            "Categories=Office;Finance;\nStartupWMClass=larko-till\n");
}

// The arguments of a command line, read by GLib's shell parser, which reads
// double quotes as desktop entries define them.
std::optional<std::vector<std::string>> shell_words(const std::string& line) {
  gint argc = 0;
  gchar** argv = nullptr;
  // Fails on unbalanced quotes and on a line without words. There is nothing to free then.
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  // The words are copied out before the array GLib allocated is freed.
  std::vector<std::string> words(argv, argv + argc);
  g_strfreev(argv);
  return words;
}

// What a GLib desktop makes of an entry's Exec value. The file format's
// string escapes come off first. The entry loads only when the first word of
// the value as it stands names an existing program, which a word holding %%
// for the % of a real name never does. Launching then turns %% into % (an
// entry of ours has no other field code) and splits the result into the
// command's arguments.
std::optional<std::vector<std::string>> launched_command(const std::string& entry) {
  GUniquePtr<GKeyFile> file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr))
    return std::nullopt;
  // Removes one layer of backslashes. For /tmp/$HOME the file holds two backslashes before the
  // dollar sign, this leaves one, and the shell parser takes that one away.
  GUniquePtr<char> exec(g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr));
  if (!exec) return std::nullopt;
  auto unexpanded = shell_words(exec.get());
  // Looks at the value before %% is turned back, since that is the form in which the program is
  // searched for.
  if (!unexpanded || unexpanded->empty() || unexpanded->front().find('%') != std::string::npos)
    return std::nullopt;
  std::string expanded;
  for (const char* at = exec.get(); *at; ++at) {
    if (*at == '%') {
      // A single % fails, also at the very end: at[1] is then the closing zero, so nothing is read
      // past the text.
      if (at[1] != '%') return std::nullopt;
      ++at;
    }
    expanded += *at;
  }
  return shell_words(expanded);
}

TEST(DesktopEntry, ExecValueKeepsOrdinaryPathsAndEscapesTheRest) {
  // A path with a % reaches its program through the shell, which GLib finds.
  const std::string through_shell = R"(/bin/sh -c "exec \\"\\$0\\"" )";
  struct Case {
    std::string path;
    std::optional<std::string> exec;
  };
  // C++ doubles the backslashes of these literals once more. The eight in the backslash row are
  // four in the file, two after the key file is read, and one in the argument.
  for (const Case& c : std::vector<Case>{
           {"/opt/Larko Till.AppImage", "\"/opt/Larko Till.AppImage\""},
           {"/home/kassé/Larko-1.2_x86_64.AppImage", "\"/home/kassé/Larko-1.2_x86_64.AppImage\""},
           {"/tmp/a\"b", "\"/tmp/a\\\\\"b\""},
           {"/tmp/$HOME", "\"/tmp/\\\\$HOME\""},
           {"/tmp/`id`", "\"/tmp/\\\\`id\\\\`\""},
           {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash\""},
           {"/tmp/100%/till %f", through_shell + "\"/tmp/100%%/till %%f\""},
           {"/tmp/50% $x", through_shell + "\"/tmp/50%% \\\\$x\""},
           {"/tmp/line\nbreak", std::nullopt},
           {"/tmp/tab\there", std::nullopt},
           {"/tmp/del\x7f", std::nullopt},
           {"/tmp/bad\xff", std::nullopt},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exec_value(c.path), c.exec);
    auto entry = launcher_entry(c.path);
    // A path that exec_value refuses must give no entry at all, rather than one with an empty Exec
    // line.
    ASSERT_EQ(entry.has_value(), c.exec.has_value());
    if (!entry) continue;
    auto command = launched_command(*entry);
    ASSERT_TRUE(command.has_value()) << *entry;
    if (c.path.find('%') == std::string::npos) {
      EXPECT_EQ(*command, std::vector<std::string>{c.path});
    } else {
      // The inner quotes and the dollar sign are escaped in the entry so that they survive the
      // parsing and reach sh as exec "$0". The path is an argument of its own, so sh does not
      // parse it as script text.
      EXPECT_EQ(*command, (std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\"", c.path}));
    }
  }
}

// Runs desktop-file-validate in a process group of its own; gives its
// output and whether it passed.
std::pair<bool, std::string> validate(const fs::path& file) {
  // With -w, setsid waits for the validator and passes its status on, even when it has to fork to
  // get a new session.
  auto child = spawn(SpawnOptions{"setsid",
                                  {"-w", "desktop-file-validate", file.string()},
                                  std::nullopt,
                                  Stdio::null(),
                                  Stdio::pipe(),
                                  Stdio::pipe()});
  if (!child) return {false, child.error()};
  // Closed because only stdout is read: a full stderr pipe that nobody drains would block the
  // child, and the read below would not end.
  child->stderr_pipe().reset();
  // Read to the end before waiting. The other way round, a child with more output than the pipe
  // holds would wait for a reader while this waits for the child.
  std::string output = read_all(child->stdout_pipe().get());
  int status = child->wait();
  // Output counts as failure as well, so a remark that leaves the exit status at 0 is still
  // caught.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.empty(), output};
}

TEST(DesktopEntry, WrittenEntriesPassTheValidator) {
  if (std::system("command -v desktop-file-validate >/dev/null") != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed (Debian package desktop-file-utils)";
  Desk desk;
  // Holds every character exec_value treats specially: the dollar sign, double quote, percent
  // sign, backquote and backslash, along with spaces.
  const std::string odd = (desk.dir / "apps/Till $1 \"100%\" `x` \\.AppImage").string();
  // sync_autostart takes the image from the environment while integrate_launcher gets it as an
  // argument, so both have to be given the same path.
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

// Runs `gio launch` on an entry in a process group of its own, ended after
// a deadline, and waits a while for the launched program's marker, which it
// writes beside itself. Gives the marker's text, or gio's complaint.
std::string launch_with_gio(const fs::path& entry, const fs::path& marker) {
  // The entries of one program share a marker, so one left by an earlier launch would make this
  // launch look successful.
  fs::remove(marker);
  const fs::path complaint = entry.string() + ".gio-err";
  // Goes to a file instead of a pipe, so nothing has to be drained while gio runs and the text can
  // be read afterwards.
  UniqueFd err(::open(complaint.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto child =
      spawn(SpawnOptions{"setsid",
                         {"-w", "timeout", "-s", "KILL", "10", "gio", "launch", entry.string()},
                         std::nullopt,
                         Stdio::null(),
                         Stdio::null(),
                         Stdio::from_fd(err.get())});
  if (!child) return "cannot start gio: " + child.error();
  // This wait is bounded, since timeout kills gio after 10 seconds.
  const int status = child->wait();
  // gio ends once the program has started, which then writes its marker.
  const bool started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Skipped when gio itself failed, so that a broken entry is reported without the further 10
  // seconds.
  while (started && !fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(-child->pid(), SIGKILL);  // whatever is left of the group
  if (fs::exists(marker)) return read_text(marker);
  return "nothing ran (gio status " + std::to_string(status) + "): " + read_text(complaint);
}

// The entries for programs at awkward paths start the right program through
// a real GLib launcher. A program that ran writes its own path as marker.
TEST(DesktopEntry, GioLaunchesTheProgramAtAnAwkwardPath) {
  if (std::system("command -v gio >/dev/null") != 0)
    GTEST_SKIP() << "gio is not installed (Debian package libglib2.0-bin)";
  // The %f and %u in these names look like field codes, and %% like an escaped percent sign. All
  // of them must come through as plain text.
  for (const std::string name : {
           "Larko Till.AppImage",
           "Till 100%.AppImage",
           "Till %f %u 50%%.AppImage",
           "Till $HOME `id` \"q\" 'q' \\ a=b.AppImage",
           "Till 100% $1 \"q\" \\.AppImage",
       }) {
    SCOPED_TRACE(name);
    // A new home for each name, because the shortcut is placed only once per home and would go on
    // naming the first program.
    Desk desk;
    const fs::path program = desk.dir / "apps" / name;
    const fs::path marker = desk.dir / "apps" / "ran";
    // Writes to ran.tmp and renames it, so the marker appears with its whole text. The waiting
    // loop only checks that the file exists and could otherwise read it half written.
    write_text(
        program,
        "#!/bin/sh\n"
        "printf '%s' \"$0\" > \"${0%/*}/ran.tmp\" && mv \"${0%/*}/ran.tmp\" \"${0%/*}/ran\"\n");
    fs::permissions(program, fs::perms(0755));
    desk.env.set("APPIMAGE", program.string());
    desk.autostart();
    desk.integrate(program.string());
    // The three entries are written separately, and the autostart text differs from the other two,
    // so each one is launched.
    for (const fs::path& entry : {desk.autostart_file(), desk.menu_file(), desk.shortcut()}) {
      SCOPED_TRACE(entry);
      ASSERT_TRUE(fs::exists(entry));
      EXPECT_EQ(launch_with_gio(entry, marker), program.string());
    }
  }
}

TEST(DesktopIcon, IsA256By256PngWithAlpha) {
  std::span<const unsigned char> png = till_icon_png();
  // 33 bytes are the 8 of the signature and the 25 of the first chunk: length 4, type 4, data 13,
  // checksum 4. The fixed offsets read below, up to 25, lie within them.
  ASSERT_GE(png.size(), 33u);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  // The first chunk is IHDR: width, height, bit depth, colour type.
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  // PNG stores numbers with the highest byte first, so a width of 256 is the bytes 0, 0, 1, 0.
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
  // In the row without a usable line, the key is there but behind a space. Lines are matched from
  // their first character, so it is passed over.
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
    // Making a folder under the file's name makes the read fail whatever rights the test runs
    // with, which removing read permission would not do for root.
    const fs::path user_dirs = desk.dir / "config/user-dirs.dirs";
    if (c.user_dirs)
      write_text(user_dirs, *c.user_dirs);
    else
      fs::create_directories(user_dirs);
    EXPECT_EQ(desktop_dir(desk.env), desk.dir / "home" / c.folder);

    // Has to exist beforehand, since integrate_launcher does not create the desktop folder.
    // create_directories accepts one that is already there.
    fs::create_directories(desk.dir / "home" / c.folder);
    desk.integrate();
    const fs::path shortcut = desk.shortcut("home/" + c.folder);
    EXPECT_EQ(read_text(shortcut), launcher_text(kImage));
    EXPECT_EQ(fs::status(shortcut).permissions() & fs::perms::all, fs::perms(0755));
    // Exactly one call, and it names the shortcut in the folder that was found, not the default
    // one.
    EXPECT_EQ(desk.gio_calls, std::vector<std::vector<std::string>>{trusted(shortcut)});
    EXPECT_EQ(read_text(desk.marker_file()), "1");
  }
}

// A link planted where the shortcut goes, to a file only its owner may read:
// the shortcut takes the link's place, and the file keeps its mode and text,
// also when it holds the shortcut's own text already.
TEST(DesktopShortcut, ReplacesALinkAtItsNameWithoutFollowingIt) {
  // The second text matters because a check for equal contents would read through the link, find a
  // match and leave the link in place.
  for (const std::string& held : {std::string("private\n"), launcher_text(kImage)}) {
    SCOPED_TRACE(held);
    Desk desk;
    const fs::path secret = desk.dir / "secret";
    write_text(secret, held);
    fs::permissions(secret, fs::perms(0600));
    fs::create_symlink(secret, desk.shortcut());
    desk.integrate();
    EXPECT_FALSE(fs::is_symlink(desk.shortcut()));
    EXPECT_EQ(read_text(desk.shortcut()), launcher_text(kImage));
    // status follows links, so this speaks of the shortcut itself only because the name was shown
    // above not to be a link.
    EXPECT_EQ(fs::status(desk.shortcut()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(read_text(secret), held);
  }
}

// Changes the working directory while it lives.
class WorkingDir {
 public:
  // The old directory is stored before the body changes to the new one. The setting belongs to the
  // whole process, so code on other threads would see it too.
  explicit WorkingDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The desktop files go under the home folder: HOME, else the account's.
// Without either nothing is written, neither in a shared folder nor, through
// an empty path, in the working directory.
TEST(DesktopIntegration, WritesUnderTheHomeFolderAndWithoutOneNowhere) {
  struct Case {
    const char* name;
    bool home;                        // HOME is dir/home
    bool account_home;                // the account's home is dir/account
    std::optional<std::string> base;  // where the files go under dir
  };
  // The first row has both homes, which shows that HOME comes before the account's.
  for (const Case& c : std::vector<Case>{
           {"HOME", true, true, "home"},
           {"the account's home", false, true, "account"},
           {"neither", false, false, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    Desk desk;
    // Desk sets both variables, and they would decide the config and data folders before any home
    // folder is considered.
    desk.env.unset("XDG_CONFIG_HOME");
    desk.env.unset("XDG_DATA_HOME");
    if (!c.home) desk.env.unset("HOME");
    if (c.account_home) desk.env.set_account_home((desk.dir / "account").string());
    // Both homes have a Desktop folder in every row, so where the shortcut lands depends on the
    // choice of home alone.
    fs::create_directories(desk.dir / "account/Desktop");
    fs::create_directories(desk.dir / "work");
    {
      // Ends with its block, so the old directory is back before Desk removes the temporary folder
      // this one lies in.
      WorkingDir work(desk.dir / "work");
      desk.env.set("APPIMAGE", kImage);
      desk.autostart();
      desk.integrate();
    }
    // A path built on an empty home would be relative, such as .config/autostart, and would turn
    // up here.
    EXPECT_TRUE(fs::is_empty(desk.dir / "work"));
    if (!c.base) {
      EXPECT_TRUE(fs::is_empty(desk.dir / "account/Desktop"));
      EXPECT_TRUE(fs::is_empty(desk.dir / "home/Desktop"));
      EXPECT_TRUE(desk.gio_calls.empty());
      continue;
    }
    const fs::path base = desk.dir / *c.base;
    EXPECT_EQ(read_text(base / ".config/autostart/larko-till.desktop"), autostart_text(kImage));
    EXPECT_EQ(read_text(base / ".local/share/applications/larko-till.desktop"),
              launcher_text(kImage));
    EXPECT_EQ(read_text(base / "Desktop/Larko Till.desktop"), launcher_text(kImage));
    EXPECT_EQ(read_text(base / ".config/larko/.desktop-icon"), "1");
  }
}

// The scenarios of the desktop files, each over a fresh desk.
TEST(DesktopIntegration, Scenarios) {
  struct Case {
    const char* name;
    std::function<void(Desk&)> run;
  };
  // Each scenario gets a Desk of its own, so none depends on what an earlier one wrote.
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
         // The marker from the first run ends this one before the shortcut is written, so `gio` is
         // not called a second time either.
         d.integrate();
         EXPECT_FALSE(fs::exists(d.shortcut()));
         EXPECT_EQ(d.gio_calls.size(), 1u);
       }},
      {"a missing desktop folder writes no shortcut and no marker, until it exists",
       [](Desk& d) {
         fs::remove(d.dir / "home/Desktop");
         // Writing the shortcut fails without its folder, and that returns before `gio` and the
         // marker. With no marker, the next start tries again.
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
         // The times are taken after the files are dated back, so any write in the second round
         // would show as a jump to the present.
         for (const fs::path& file : files) {
           d.age(file);
           times.push_back(fs::last_write_time(file));
         }
         // Files are kept for different reasons here: the icon because it exists, the two entries
         // because their text matches, the shortcut and the marker because the marker exists.
         d.integrate();
         d.autostart();
         for (std::size_t i = 0; i < files.size(); ++i)
           EXPECT_EQ(fs::last_write_time(files[i]), times[i]) << files[i];
       }},
      {"an existing icon is never replaced",
       [](Desk& d) {
         // Any file at that path counts, even one that is not a picture: only its existence is
         // checked, not its contents.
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
         // The menu entry is refreshed before the marker is looked at, the shortcut is written
         // after it. So the first follows the move and the second keeps the old path.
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
         // Has to be checked before the autostart call below, which creates the config folder.
         EXPECT_FALSE(fs::exists(d.dir / "config"));
         EXPECT_FALSE(fs::exists(d.shortcut()));
         // The autostart entry then names the running program.
         d.autostart();
         EXPECT_EQ(read_text(d.autostart_file()), autostart_text(kProgram));
       }},
      {"an image path no entry can carry writes no entry",
       [](Desk& d) {
         // The line break makes launcher_entry give nothing, and the function returns before the
         // menu entry. The icon is installed earlier than that, so its presence is not checked
         // here.
         d.integrate("/tmp/a\nb.AppImage");
         EXPECT_FALSE(fs::exists(d.menu_file()));
         EXPECT_FALSE(fs::exists(d.shortcut()));
         EXPECT_FALSE(fs::exists(d.marker_file()));
         d.env.set("APPIMAGE", "/tmp/a\nb.AppImage");
         // An unusable image path is not replaced by the running program: autostart_program still
         // picks the image, and the entry is then given up.
         d.autostart();
         EXPECT_FALSE(fs::exists(d.autostart_file()));
       }},
      {"a missing gio leaves shortcut and marker in place",
       [](Desk& d) {
         d.gio = [](const SpawnOptions&) -> std::expected<Child, std::string> {
           return std::unexpected(std::string("No such file or directory"));
         };
         d.integrate();
         // The attempt is counted although no child was started.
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
         // Far below the 600 seconds of the sleep, so integrate can return promptly only by ending
         // the child.
         d.gio_time_limit = std::chrono::milliseconds(50);
         d.integrate();
         // Must stop the case when nothing was started: with -1 left in place, the kill calls
         // below would address quite different processes.
         ASSERT_GT(hung, 0);
         // The marker is written even after `gio` had to be ended, so a hanging one delays only
         // the start that places the shortcut.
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
  // Only the boolean false turns autostart off. A missing key, the text "no" and the number 0 all
  // leave it on.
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
    // Present beforehand, so the false row has to delete a file and the others have to replace its
    // text.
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
  // The launcher path is looked up below this root, so the link is made here and not in the real
  // /usr/bin.
  fs::create_directories(desk.dir / "root/usr/bin");
  fs::create_symlink(installed, desk.dir / "root/usr/bin/larko");

  desk.executable = installed.string();
  // The link is found under the test's root, but the answer is the path without that root, as the
  // entry has to name it.
  EXPECT_EQ(autostart_program(desk.system()), "/usr/bin/larko");
  desk.executable = (desk.dir / "build/larko").string();  // not where the link leads
  EXPECT_EQ(autostart_program(desk.system()), desk.executable);
  // The image comes first, whatever the executable is.
  desk.env.set("APPIMAGE", kImage);
  EXPECT_EQ(autostart_program(desk.system()), kImage);
  desk.env.unset("APPIMAGE");
  desk.executable = std::nullopt;
  EXPECT_EQ(autostart_program(desk.system()), std::nullopt);
  desk.autostart();
  // Without a program there is no entry to write, and no empty file is left in its place.
  EXPECT_FALSE(fs::exists(desk.autostart_file()));
}

}  // namespace
}  // namespace larko
