/*
 * Gives the updater tests real outside programs to work with: minisign for keys and signatures,
 * openssl for certificates and a Node.js update server, besides small readers for folders and
 * logs. Children are started in a process group of their own, so that one killpg also reaches what
 * they start in that group. Tools are waited for with a time limit, while the server runs until
 * its object is destroyed. It reports its ports once through a pipe; after that, tests and server
 * exchange routes, requests and byte counts through files in the server's folder.
 */
#include "updater/testing/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/crypto.h"
#include "core/files.h"
#include "testing/temp_dir.h"

namespace larko::updater::testing {

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code error;
  // With the error code a folder that cannot be opened gives an empty range instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    names.insert(entry.path().filename().string());
  return names;
}

std::string program_bytes(std::string_view payload, std::optional<std::uint16_t> machine) {
  std::string header(64, '\0');
  // The test's own executable supplies a header that is right for this machine, whatever that is;
  // 64 bytes is the size of a 64-bit ELF header.
  std::ifstream("/proc/self/exe", std::ios::binary).read(header.data(), 64);
  if (machine) {
    // Bytes 18 and 19 of an ELF header name the processor, written here with the low byte first:
    // 183 becomes b7 00.
    header[18] = static_cast<char>(*machine & 0xff);
    header[19] = static_cast<char>(*machine >> 8);
  }
  return header + std::string(payload);
}

std::vector<std::string> logged_messages(const std::filesystem::path& log) {
  std::vector<std::string> messages;
  std::istringstream lines(larko::testing::read_text(log));
  // Cuts after the first "] ", so a later one in the message stays: "[update 17] a] b" gives "a]
  // b". The lines must have the form that log_update writes.
  for (std::string line; std::getline(lines, line);)
    messages.push_back(line.substr(line.find("] ") + 2));
  return messages;
}
namespace {

using namespace std::chrono_literals;

// The pointers lead into the strings of `argv`, so it must outlive the result and stay unchanged.
// execvp needs the null at the end to find the end of the list.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// Starts `argv` as the leader of a new process group with its standard input
// from /dev/null and standard output as given.
pid_t start_in_group(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  // Built before the fork: if other threads run, the child may not allocate memory, as a lock may
  // have been held at the moment of the fork.
  std::vector<char*> args = c_args(argv);
  pid_t pid = ::fork();
  // The copies made by dup2 stay open across exec even when the originals are marked
  // close-on-exec. If exec fails, the child ends with 127, so a missing program shows up as an
  // exit status and not as a failed start. _exit skips the exit handlers and buffers inherited
  // from the test.
  if (pid == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // either side may win the race
  return pid;
}

// Waits for the end of `pid` up to `limit`; kills its group after that.
int wait_with_limit(pid_t pid, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // waitpid has no time limit of its own, so it is polled: 0 means still running, and the next
    // look follows after 10 ms.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > end) {
      ::killpg(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::killpg(pid, SIGKILL);  // anything it left behind in its group
  // A child ended by a signal has no exit status and gives -1, the same as one that ran out of
  // time.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

pid_t start_in_process_group(const std::vector<std::string>& argv, int out_fd) {
  return start_in_group(argv, out_fd, out_fd);
}

ToolRun run_tool(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  larko::testing::TempDir dir;
  const std::filesystem::path out = dir / "output";
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  pid_t pid = start_in_group(argv, fd.get(), fd.get());
  // The default result has status -1 and no output, so callers see a failure.
  if (pid < 0) return {};
  ToolRun run;
  run.status = wait_with_limit(pid, limit);
  // Read after the wait, so the output is complete; after a timeout it holds what was written
  // until then.
  run.output = larko::testing::read_text(out);
  return run;
}

MinisignKey::MinisignKey(const std::filesystem::path& dir)
    : public_(dir / "test.pub"), secret_(dir / "test.key") {
  // -W leaves the secret key without a password, so minisign does not ask for one; standard input
  // is /dev/null and could not answer. A failure throws, so an object that exists has its key
  // pair.
  ToolRun made = run_tool({"minisign", "-G", "-W", "-p", public_.string(), "-s", secret_.string()});
  if (made.status != 0) throw std::runtime_error("minisign -G failed: " + made.output);
}

std::string MinisignKey::public_key() const {
  // Encodes the whole key file, including its comment line, not just the key in it.
  return base64_encode(larko::testing::read_text(public_));
}

std::string MinisignKey::sign(const std::filesystem::path& file, std::string_view trusted_comment,
                              bool legacy) const {
  // The signature lands next to the signed file, so signing the same file again replaces it. The
  // returned text is a copy and stays valid.
  const std::string signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",
                                   "-s",       secret_.string(),
                                   "-m",       file.string(),
                                   "-x",       signature,
                                   "-t",       std::string(trusted_comment)};
  // The legacy format signs the bytes of the file directly, not a hash of them.
  if (legacy) argv.push_back("-l");
  ToolRun signed_run = run_tool(argv);
  if (signed_run.status != 0) throw std::runtime_error("minisign -S failed: " + signed_run.output);
  return base64_encode(larko::testing::read_text(signature));
}

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  TestCertificates files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string ca_key = (dir / "ca.key").string(), csr = (dir / "server.csr").string();
  const std::string ext = (dir / "server.ext").string();
  // Clients match an IP address against subjectAltName, so the common name alone would not do. The
  // extensions go in a file because the signing step takes them from there.
  larko::testing::write_text(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  // The order matters: the CA comes first, then the server key with its request, and the last step
  // signs that request with the CA. -nodes leaves the keys unencrypted, so no step waits for a
  // password.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", ca_key, "-out", files.ca.string(), "-days", "2", "-subj",
       "/CN=Larko test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", files.key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", files.ca.string(), "-CAkey", ca_key,
       "-CAcreateserial", "-out", files.cert.string(), "-days", "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    ToolRun run = run_tool(step);
    if (run.status != 0) throw std::runtime_error("openssl failed: " + run.output);
  }
  return files;
}

UpdateServer::UpdateServer(const std::filesystem::path& dir, const TestCertificates* tls)
    : dir_(dir) {
  // Written before the server starts, so its first request already finds a routes file.
  set_routes(Json::object());
  std::vector<std::string> argv = {"node", LARKO_UPDATE_SERVER_SCRIPT, dir.string()};
  if (tls) {
    argv.push_back(tls->cert.string());
    argv.push_back(tls->key.string());
  }
  int out[2];
  // Close-on-exec keeps both pipe ends out of the server, apart from the copy that becomes its
  // standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  UniqueFd read_end(out[0]), write_end(out[1]);
  UniqueFd log(
      ::open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  pid_ = start_in_group(argv, write_end.get(), log.get());
  // While the test held a write end itself, a server that died early would not show as end of
  // file, and the loop below would wait out its full time.
  write_end.reset();
  if (pid_ < 0) throw std::runtime_error("cannot start the update server");
  // The server's one line on standard output: "{http port} {https port}".
  std::string line;
  // One limit of 30 s for the whole line: the time left is worked out again before each poll, so
  // output in small pieces does not extend it.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{read_end.get(), POLLIN, 0};
    // A timeout, an error or end of file just leaves the loop; the port check below then decides
    // whether the server started.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[128];
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream ports(line);
  // A number that is missing stays 0, and an http port of 0 counts as not started.
  int http = 0, https = 0;
  ports >> http >> https;
  http_port_ = static_cast<std::uint16_t>(http);
  https_port_ = static_cast<std::uint16_t>(https);
  // The destructor does not run for an object whose constructor throws, so the group must be
  // killed and reaped here.
  if (http_port_ == 0) {
    ::killpg(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the update server did not start: " +
                             larko::testing::read_text(dir / "server.log"));
  }
}

// Kills the whole group and reaps the server so that no zombie is left. Copying is deleted in the
// class because a second destructor would signal the same process id again.
UpdateServer::~UpdateServer() {
  ::killpg(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// The server rereads this file at each request, so routes can change while it runs. A plain
// rewrite could let a request see half a file, hence the atomic write.
void UpdateServer::set_routes(const Json& routes) {
  (void)write_file_atomic(dir_ / "routes.json", routes.dump());
}

std::string UpdateServer::http_base() const {
  return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string UpdateServer::https_base() const {
  return "https://127.0.0.1:" + std::to_string(https_port_);
}

// Reading and then removing the log makes the next call start afresh. Call it when the requests in
// question are over: a line added between the two steps is removed unread.
std::vector<std::string> UpdateServer::take_requests() {
  const std::filesystem::path log = dir_ / "requests.log";
  std::string text = larko::testing::read_text(log);
  ::unlink(log.c_str());
  std::vector<std::string> requests;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) requests.push_back(line);
  return requests;
}

std::uint64_t UpdateServer::take_served_bytes() {
  const std::filesystem::path log = dir_ / "served.log";
  std::istringstream lines(larko::testing::read_text(log));
  ::unlink(log.c_str());
  std::uint64_t served = 0;
  // Each line holds one number. Lines of 100 and 250 give 350, and a line that does not start with
  // a number makes stoull throw.
  for (std::string line; std::getline(lines, line);) served += std::stoull(line);
  return served;
}

}  // namespace larko::updater::testing
