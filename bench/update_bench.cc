// Measures the updater's verification and download as a till meets them,
// beside the real tools on the same file in the same run:
//   - verify: time and peak resident memory to verify a prehashed release
//     (update_verify, the updater's verification alone, beside
//     `minisign -V`);
//   - download + verify: one whole update check against a local server
//     that serves the release, beside `curl -o` of the same file from the
//     same server, once as fast as the loopback goes and once paced like a
//     fast shop network.
//
//   update_bench [--size-mb N] [--runs N] [--dir DIR] [--paced-mb-s N] [--keep 1]
//
// Each measured step runs in a process of its own under GNU time, which
// gives its peak resident memory; the wall time is this program's own
// clock. Needs minisign, curl, node and GNU time.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "updater/check.h"
#include "updater/minisign.h"
#include "updater/records.h"
#include "updater/testing/tools.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace larko::updater;

constexpr char kVersion[] = "9.9.9";

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

// Runs `argv` under GNU time, which reports its wall time and peak resident
// memory. (wait4 from this process would count the memory the child shared
// with it before exec, so both tools are measured the same outside way.)
Measure measure(const std::vector<std::string>& command, const fs::path& report_file) {
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%e %M", "-o", report_file.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // The time from here, finer than GNU time's hundredths; its peak memory.
  const auto started = std::chrono::steady_clock::now();
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("spawn /usr/bin/time");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(report_file);
  double coarse_seconds = 0;
  in >> coarse_seconds >> m.peak_kib;
  return m;
}

Measure median(std::vector<Measure> runs) {
  for (const Measure& m : runs)
    if (m.status != 0) {
      std::fprintf(stderr, "update_bench: a run failed (status %d)\n", m.status);
      std::exit(1);
    }
  auto by_time = runs;
  std::sort(by_time.begin(), by_time.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
  Measure m = by_time[by_time.size() / 2];
  m.peak_kib = std::max_element(runs.begin(), runs.end(), [](auto& a, auto& b) {
                 return a.peak_kib < b.peak_kib;
               })->peak_kib;
  return m;
}

void report(const char* what, const Measure& m, double mb) {
  std::printf("%-44s %7.3f s  %7.1f MB/s  peak RSS %6.1f MiB\n", what, m.seconds, mb / m.seconds,
              m.peak_kib / 1024.0);
}

int child_check(const std::string& base, const std::string& key_file, const std::string& work,
                const std::string& running) {
  std::ifstream key(key_file);
  CurlHttpClient http;
  larko::SystemClock clock;
  const UpdateContext context{.updates = fs::path(work) / "updates",
                              .log = fs::path(work) / "update.log",
                              .appimage = (fs::path(work) / "Larko-Till.AppImage").string(),
                              .running_version = running,
                              .public_key = std::string(std::istreambuf_iterator<char>(key), {}),
                              .platform = Platform{"linux", "x86_64", "appimage"},
                              .http = http,
                              .clock = clock};
  UpdateSettings settings;
  settings.base = base;
  auto checked = check_and_download(context, settings);
  if (!checked) std::fprintf(stderr, "%s\n", checked.error().c_str());
  fs::remove_all(context.updates);
  return checked ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--child-check")
    return child_check(args[1], args[2], args[3], args[4]);

  int size_mb = 200, runs = 3, paced_mb_s = 100;
  bool keep = false;  // --keep: leave the release, key and signature for a look
  fs::path dir = fs::temp_directory_path() / ("larko-update-bench-" + std::to_string(::getpid()));
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--size-mb") size_mb = std::atoi(args[i + 1].c_str());
    if (args[i] == "--runs") runs = std::atoi(args[i + 1].c_str());
    if (args[i] == "--dir") dir = args[i + 1];
    if (args[i] == "--paced-mb-s") paced_mb_s = std::atoi(args[i + 1].c_str());
    if (args[i] == "--keep") keep = args[i + 1] == "1";
  }
  fs::create_directories(dir);
  const std::string self = fs::read_symlink("/proc/self/exe");
  const fs::path release = dir / "release.bin";
  {
    std::ofstream out(release, std::ios::binary);
    out << testing::program_bytes("");  // a program of this machine, as the check wants
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (int mb = 0; mb < size_mb; ++mb) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
  }
  // On disk and in the page cache before anything is timed, so that no
  // writeback of it runs beside a measured step.
  ::sync();
  testing::MinisignKey key(dir);
  const std::string signature = key.sign(release, "file:Larko-Till_9.9.9_amd64.AppImage");
  const fs::path signature_file = dir / "signature.b64", key_file = dir / "key.b64";
  std::ofstream(signature_file) << signature;
  std::ofstream(key_file) << key.public_key();
  const std::string minisig = release.string() + ".minisig";

  std::printf("release: %d MiB, prehashed signature, %d runs each (median time, highest peak)\n",
              size_mb, runs);
  std::vector<Measure> ours, theirs;
  for (int i = -1; i < runs; ++i) {  // the first round warms up and is not counted
    if (i == 0) ours.clear(), theirs.clear();
    auto run_ours = [&] {
      ours.push_back(measure({LARKO_UPDATE_VERIFY, release.string(), signature_file.string(),
                              key_file.string(), kVersion},
                             dir / "time.txt"));
    };
    auto run_theirs = [&] {
      theirs.push_back(measure({"/usr/bin/minisign", "-V", "-q", "-p", key.public_file().string(),
                                "-m", release.string(), "-x", minisig},
                               dir / "time.txt"));
    };
    // Each goes first every other round, so neither gains from the order.
    if (i % 2 == 0) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
  }
  report("verify_release (streamed BLAKE2b-512)", median(ours), size_mb);
  report("minisign -V", median(theirs), size_mb);
  std::printf("  minisign -V / verify_release: %.2f\n",
              median(theirs).seconds / median(ours).seconds);

  // Download + verify through a local server, beside a plain download of
  // the same file from the same server, the two taking turns: once as fast
  // as the loopback and the server's one thread go, and once paced like a
  // fast network (at most `paced_mb_s` MB a second), which is what a till
  // downloads over.
  const fs::path server_dir = dir / "server";
  fs::create_directories(server_dir);
  testing::UpdateServer server(server_dir, nullptr);
  auto manifest = [&](const std::string& path) {
    return larko::Json{
        {"version", kVersion},
        {"platforms",
         {{"linux-x86_64", {{"url", server.http_base() + path}, {"signature", signature}}}}}}
        .dump();
  };
  const larko::Json file = {{"file", release.string()}, {"etag", "\"bench\""}};
  larko::Json paced = file;
  paced["rate"] = paced_mb_s * 1000 * 1000;
  server.set_routes({{"/updates/linux/x86_64/0.1.0", {{"body", manifest("/r")}}},
                     {"/updates/linux/x86_64/0.1.1", {{"body", manifest("/paced")}}},
                     {"/r", file},
                     {"/paced", paced}});
  struct Line {
    const char* label;
    const char* running;
    const char* path;
  };
  const Line lines[] = {{"loopback", "0.1.0", "/r"}, {"paced", "0.1.1", "/paced"}};
  for (const Line& line : lines) {
    std::vector<Measure> checks, plain;
    for (int i = 0; i < runs; ++i) {
      checks.push_back(measure({self, "--child-check", server.http_base(), key_file.string(),
                                dir.string(), line.running},
                               dir / "time.txt"));
      plain.push_back(measure({"/usr/bin/curl", "-s", "-o", (dir / "curl.out").string(),
                               server.http_base() + line.path},
                              dir / "time.txt"));
    }
    std::string what = std::string(line.label) + ": check_and_download";
    if (std::string_view(line.label) == "paced")
      what = "paced at " + std::to_string(paced_mb_s) + " MB/s: check_and_download";
    report(what.c_str(), median(checks), size_mb);
    report("  curl -o of the same file", median(plain), size_mb);
    std::printf("  download + verify / curl -o: %.2f\n",
                median(checks).seconds / median(plain).seconds);
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
