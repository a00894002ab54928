#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace larko::updater::testing {

/// The names of the entries of `dir` (none when it cannot be read).
std::set<std::string> names_in(const std::filesystem::path& dir);

/// The messages of an update log, without their time stamps.
std::vector<std::string> logged_messages(const std::filesystem::path& log);

/// How a tool run ended and what it wrote.
struct ToolRun {
  int status = -1;     ///< the exit status, -1 when it did not exit normally
  std::string output;  ///< standard output and error
};

/// Runs `argv` in its own process group, with its output going to a file
/// (no pipe a grandchild could hold), and waits for it up to `limit`; the
/// group is killed when the limit passes.
ToolRun run_tool(const std::vector<std::string>& argv,
                 std::chrono::seconds limit = std::chrono::seconds(60));

/// Starts `argv` as the leader of a new process group, standard input from
/// /dev/null, standard output and error to `out_fd`, and does not wait. The
/// caller ends it with killpg and reaps it. -1 when it cannot start.
pid_t start_in_process_group(const std::vector<std::string>& argv, int out_fd);

/// Bytes the updater takes for a program of this machine: the ELF header of
/// the running executable (64 bytes) followed by `payload`. With `machine`,
/// the header names that processor instead (183: 64-bit ARM).
std::string program_bytes(std::string_view payload, std::optional<std::uint16_t> machine = {});

/// A throwaway minisign key pair made with the real minisign tool.
class MinisignKey {
 public:
  /// Makes the key pair in `dir` (without a password).
  explicit MinisignKey(const std::filesystem::path& dir);
  /// The public key file as base64 text: the form the shell is built with.
  std::string public_key() const;
  /// Signs `file` with minisign and gives the signature file as base64 text.
  std::string sign(const std::filesystem::path& file, std::string_view trusted_comment,
                   bool legacy = false) const;
  const std::filesystem::path& public_file() const { return public_; }

 private:
  std::filesystem::path public_, secret_;
};

/// Certificates for a local https server: a throwaway CA and a server
/// certificate for 127.0.0.1 that it signed, made with openssl.
struct TestCertificates {
  std::filesystem::path ca, cert, key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

/// A local update server (a small Node.js program) on 127.0.0.1, plain http
/// and, with certificates, https. It answers each request from the routes
/// file in its directory, read afresh at each request, and records each
/// request's path and query, one a line. Runs in its own process group,
/// ended with it.
class UpdateServer {
 public:
  UpdateServer(const std::filesystem::path& dir, const TestCertificates* tls);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  /// Replaces the routes: an object from path (without query) to an answer
  /// {status, body | file, headers, location, trickle, endless}.
  void set_routes(const Json& routes);
  std::string http_base() const;
  std::string https_base() const;
  /// The requests seen since the last call.
  std::vector<std::string> take_requests();
  /// The body bytes served (of routes with an etag) since the last call.
  std::uint64_t take_served_bytes();

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t http_port_ = 0, https_port_ = 0;
};

}  // namespace larko::updater::testing
