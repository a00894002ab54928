#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fingerprint/reader.h"

// The biometric helper: a main thread that reads request lines and answers
// the quick ones ("touch", "cancel", "protect", "unprotect") at once, and a
// reader thread that owns the reader and carries out everything else one at
// a time, in arrival order.

namespace larko::fingerprint {

/// The helper's standard output behind one lock, shared by both threads, so
/// lines never interleave. Write errors are dropped: the helper keeps going.
class HelperOutput {
 public:
  using Writer = std::function<void(std::string_view bytes)>;

  /// Writes to `fd`, which the caller keeps open.
  explicit HelperOutput(int fd);
  /// Hands each whole line to `writer` (tests).
  explicit HelperOutput(Writer writer) : writer_(std::move(writer)) {}

  /// Writes `line` as compact JSON and a line feed, whole and at once.
  void write(const Json& line);
  /// Ends the output at once: later writes are dropped (a line already
  /// being written may still go out whole).
  void close();

 private:
  std::mutex lock_;
  Writer writer_;
  std::atomic<bool> closed_{false};
};

/// The cancel floor: requests queued for the reader thread whose order is
/// below it are answered "cancelled" without running. Only ever raised.
class CancelFloor {
 public:
  /// Raises the floor to `order` if that is higher; concurrent readers never
  /// see it fall.
  void raise(std::uint64_t order);
  std::uint64_t get() const { return floor_.load(); }

 private:
  std::atomic<std::uint64_t> floor_{0};
};

/// A one-way queue without bound between two threads. Either end can be
/// closed: once the sending end is closed the receiver gets what is still
/// queued and then nothing; a closed receiving end makes sends fail.
template <class T>
class Channel {
 public:
  /// False when the receiver has gone; `item` is then dropped.
  bool send(T item) {
    {
      std::lock_guard lock(lock_);
      if (receiver_closed_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  /// The next item, waiting for one; nothing once the sender has closed its
  /// end and the queue is empty.
  std::optional<T> receive() {
    std::unique_lock lock(lock_);
    ready_.wait(lock, [&] { return sender_closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close_sender() {
    {
      std::lock_guard lock(lock_);
      sender_closed_ = true;
    }
    ready_.notify_all();
  }

  void close_receiver() {
    std::lock_guard lock(lock_);
    receiver_closed_ = true;
    items_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

/// What the main thread works with.
struct MainThread {
  HelperOutput& output;
  CancelFloor& floor;
  const ReaderHandles& handles;
  Channel<Json>& requests;
};

/// Handles one request line on the main thread: answers "touch", "cancel",
/// "protect" and "unprotect", queues everything else that is valid JSON and
/// ignores the rest. False when the reader thread has gone, which ends the
/// exchange.
bool handle_line(std::string_view line, MainThread& main);

/// Carries out one queued request on the reader thread and writes its
/// progress lines and its reply.
void serve_request(Reader& reader, const Json& request, const CancelFloor& floor,
                   HelperOutput& output);

/// Where a helper reads and writes; the standard streams unless a test says
/// otherwise.
struct HelperStreams {
  int input = STDIN_FILENO;
  int output = STDOUT_FILENO;
};

/// Runs a helper until its input ends: opens the reader on the reader thread
/// with `opener`, writes the ready line, then serves request lines. Returns
/// as soon as the input ends (or cannot be read, or is not UTF-8), without
/// waiting for a capture in progress; nothing is written after that. The
/// reader thread is detached and ends once it has finished what it was
/// doing. A reader thread that ends without giving its handles is fatal.
void run_helper(const ReaderOpener& opener, std::string reader, std::string device,
                HelperStreams streams = {});

}  // namespace larko::fingerprint
