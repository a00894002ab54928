// larko-support: makes the support bundle and prints its path.
//
//   larko-support [--output FOLDER]
//
// The bundle goes to FOLDER, or to cache home/larko/support (which keeps
// the newest few). Errors are sentences on standard error, with status 1;
// a wrong command line ends with status 2.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/build_version.h"
#include "core/env.h"
#include "core/files.h"
#include "support/bundle.h"

namespace {

constexpr char kUsage[] =
    "Usage: larko-support [--output FOLDER]\n"
    "Makes one .tar.gz for support about this till and prints its path. Without --output it\n"
    "goes to $XDG_CACHE_HOME/larko/support (~/.cache/larko/support).\n";

void say(int fd, const std::string& text) { (void)larko::write_all(fd, text + "\n"); }

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      (void)larko::write_all(STDOUT_FILENO, kUsage);
      return 0;
    }
    if ((arg == "--output" || arg == "-o") && i + 1 < argc && argv[i + 1][0] != '\0') {
      output = argv[++i];
      continue;
    }
    if (arg.starts_with("--output=") && arg.size() > 9) {
      output = std::string(arg.substr(9));
      continue;
    }
    say(STDERR_FILENO, "larko-support does not know the argument \"" + std::string(arg) + "\".");
    (void)larko::write_all(STDERR_FILENO, kUsage);
    return 2;
  }

  const larko::ProcessEnvironment env;
  const larko::Machine machine{env, "/"};
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string version(larko::build_version());
  larko::support::BundleRequest request{machine,         version.empty() ? "unknown" : version,
                                        "larko-support", self.parent_path(),
                                        output,          {}};
  larko::support::RealSystemProbe probe;
  auto made = larko::support::make_bundle(request, probe);
  if (!made) {
    say(STDERR_FILENO, made.error());
    return 1;
  }
  say(STDOUT_FILENO, made->string());
  return 0;
}
