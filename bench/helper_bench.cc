// Measures the biometric helper as the device agent meets it:
//   - start: from starting the executable to reading its ready line;
//   - "status" round trips, one request at a time;
//   - "status" pipelined: all requests written at once, every reply read.
//
//   helper_bench LARKO [--starts N] [--sequential N] [--pipelined N]
//
// POSIX only and free of the project's libraries, so it measures the
// executable and nothing of its own build.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// POSIX has the program declare this itself; posix_spawn gets it below, so the helper runs with
// the benchmark's own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Ends the process through std::exit, which does not unwind the stack: a live Helper is not
// destroyed and its child is not waited for.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "helper_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Owns one child process and the pipes to its standard input and output. Writing uses only to_,
// reading only from_, buffer_ and start_, so one thread may write while another reads; two readers
// at once would corrupt the buffer.
class Helper {
 public:
  explicit Helper(const char* program) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited in[1],
    // it would hold its own input open and never see the end of it. The copies dup2 makes at 0 and
    // 1 lack the flag and survive exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("--fingerprint-helper"), nullptr};
    if (::posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) die("spawn");
    // The child has its copies by now, so its ends are closed here. With out[1] still open in this
    // process, read_line would wait forever on a helper that had ended.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closes the helper's input before waiting, since end of input is its cue to leave; waitpid then
  // blocks until it has gone.
  ~Helper() {
    if (to_ >= 0) ::close(to_);
    ::close(from_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  // A pipe may take only part of the bytes, so this goes on from where the last write ended. main
  // ignores SIGPIPE, so a helper that has gone shows up here as a failed write and not as a silent
  // death by signal.
  void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(to_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("write");
      done += static_cast<std::size_t>(n);
    }
  }

  // Returns the next line without its newline. One read may bring several lines or part of one:
  // after "a\nb\nc" the calls give "a" (start_ 2) and "b" (start_ 4), and the third reads on until
  // the line of "c" is complete.
  std::string read_line() {
    for (;;) {
      std::size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(start_, end - start_);
        start_ = end + 1;
        // Space is reclaimed only once every byte has been handed out; erasing each line as it is
        // taken would move the rest of the buffer each time.
        if (start_ == buffer_.size()) buffer_.clear(), start_ = 0;
        return line;
      }
      char bytes[65536];
      ssize_t n = ::read(from_, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("read (helper ended?)");
      buffer_.append(bytes, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::size_t start_ = 0;
};

std::string request(int id) { return "{\"id\":" + std::to_string(id) + ",\"op\":\"status\"}\n"; }

// Compares only the beginning, so the key order and the lack of spaces matter while the status
// fields after it may vary. Replies must come in the order of the requests.
void expect_reply(const std::string& line, int id) {
  std::string prefix = "{\"id\":" + std::to_string(id) + ",\"ok\":true,";
  if (line.compare(0, prefix.size(), prefix) != 0) {
    std::fprintf(stderr, "helper_bench: unexpected reply to %d: %s\n", id, line.c_str());
    std::exit(1);
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LARKO [--starts N] [--sequential N] [--pipelined N]\n",
                 argv[0]);
    return 2;
  }
  const char* program = argv[1];
  int starts = 50, sequential = 2000, pipelined = 10000;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (option == "--starts") starts = value;
    if (option == "--sequential") sequential = value;
    if (option == "--pipelined") pipelined = value;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<double> ready;
  for (int i = 0; i < starts; ++i) {
    auto begin = Clock::now();
    Helper helper(program);
    std::string line = helper.read_line();
    // The clock stops before the line is checked and before the helper is shut down, so neither
    // counts towards the start.
    ready.push_back(ms(Clock::now() - begin));
    if (line != "{\"ready\":true}") {
      std::fprintf(stderr, "helper_bench: first line was %s\n", line.c_str());
      return 1;
    }
  }
  std::printf("start to ready line (%d starts): min %.2f ms, median %.2f ms, p90 %.2f ms\n", starts,
              percentile(ready, 0), percentile(ready, 0.5), percentile(ready, 0.9));

  {
    Helper helper(program);
    // Takes the ready line off the stream before the clock starts; otherwise it would be read as
    // the first reply.
    helper.read_line();
    auto begin = Clock::now();
    for (int id = 1; id <= sequential; ++id) {
      helper.write_all(request(id));
      expect_reply(helper.read_line(), id);
    }
    // In milliseconds: 2000 requests in 100 ms print as 50.0 us per round trip and 20000
    // requests/s.
    double total = ms(Clock::now() - begin);
    std::printf("status one at a time (%d): %.1f us per round trip, %.0f requests/s\n", sequential,
                1000.0 * total / sequential, sequential / (total / 1000.0));
  }

  {
    Helper helper(program);
    helper.read_line();
    std::string all;
    // With the default 10000 requests this is 258894 bytes, more than a Linux pipe holds by
    // default (65536).
    for (int id = 1; id <= pipelined; ++id) all += request(id);
    auto begin = Clock::now();
    // Written from another thread so a full pipe cannot stall the reading.
    std::thread writer([&] { helper.write_all(all); });
    for (int id = 1; id <= pipelined; ++id) expect_reply(helper.read_line(), id);
    double total = ms(Clock::now() - begin);
    // The writer uses helper and all by reference, so it must end before either goes out of scope.
    writer.join();
    std::printf("status pipelined (%d): %.1f ms in all, %.0f requests/s\n", pipelined, total,
                pipelined / (total / 1000.0));
  }
  return 0;
}
