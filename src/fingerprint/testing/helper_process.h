#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

namespace larko::fingerprint::testing {

/// One helper process as the device agent meets it: standard input and
/// output on pipes, standard error kept in memory. It runs in a process
/// group of its own, which is killed whole when the object goes away.
class HelperProcess {
 public:
  using Variables = std::vector<std::pair<std::string, std::string>>;

  /// Starts `program` with `args`, in this process's environment less the
  /// variables that choose or feed a reader (the mock fingers, libfprint's
  /// virtual devices, the configuration path), plus `env`.
  HelperProcess(const std::string& program, const std::vector<std::string>& args,
                const Variables& env = {});
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return pid_ > 0; }

  /// Writes `bytes` to the helper's input whole.
  void send(std::string_view bytes);
  void close_input() { input_.reset(); }

  /// The next output line without its line feed; nothing at the end of the
  /// output or when none came in time.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  /// The exit status once the process has ended; nothing when it has not
  /// ended in time or did not exit normally.
  std::optional<int> exit_status(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// What the helper wrote to its standard error so far.
  std::string errors() const;

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd input_, output_, errors_, exit_watch_;
  std::string buffer_;
  bool ended_ = false;
};

/// One step of an exchange: a request line the agent writes (a line feed is
/// added), then the lines the helper must answer with. `out` comes in that
/// order; the lines in `also` come from the other thread and may fall
/// anywhere among them.
struct Step {
  std::string in;
  std::vector<std::string> out = {};
  std::vector<std::string> also = {};
};

/// Plays the steps in turn, failing the test on the first answer missing
/// or out of place.
void play(HelperProcess& helper, const std::vector<Step>& steps);

/// Reads the lines of one step (see Step) without writing anything.
void expect_lines(HelperProcess& helper, const std::vector<std::string>& out,
                  const std::vector<std::string>& also = {});

/// Reply lines as the helper writes them.
std::string ok(std::string_view id, std::string_view result = "{}");
std::string failed(std::string_view id, std::string_view code, std::string_view error);
std::string stage(std::string_view id, int k, int of);
std::string retry(std::string_view id, std::string_view text);

}  // namespace larko::fingerprint::testing
