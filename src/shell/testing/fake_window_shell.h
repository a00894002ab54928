/*
 * Keeps windows, monitors, set failures and recorded calls in memory behind one mutex. A test sets
 * up state, runs the code under test through the three interfaces, then reads back calls,
 * addresses or the exit status. Window operations go through short-lived handles that hold only a
 * label; each one takes the lock, is recorded, is checked against the set failures, and then needs
 * its window to exist. The helpers that record expect the caller to hold the lock already.
 */
#pragma once

// The window seam for tests (windows, displays and the application's end):
// windows are entries in a table, every operation that changes something is
// recorded, and any operation can be made to fail.
// Thread-safe like the real one, so threads under test may call it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window_shell.h"

namespace larko::testing {

class FakeWindowShell : public WindowSet, public Displays, public AppLifecycle {
 public:
  /// One recorded operation: its name (the method's), the window label and
  /// its argument as text ("" when it has none).
  struct Call {
    std::string op, label, arg;
    bool operator==(const Call&) const = default;
  };

  /// A fake with the till window (kMainWindow) showing the embedded splash page.
  FakeWindowShell() { add_window(kMainWindow, "larko://app/index.html"); }

  // ---- Setting up -------------------------------------------------------

  /// Adds a window showing `url`; nothing: its address cannot be read.
  void add_window(std::string label, std::optional<std::string> url) {
    // Not recorded, so setting up leaves calls() empty. An existing window with this label is
    // replaced, unlike in create_window, which refuses it.
    std::lock_guard guard(lock_);
    windows_[std::move(label)] = Window{std::move(url)};
  }
  void set_url(std::string_view label, std::optional<std::string> url) {
    std::lock_guard guard(lock_);
    // An unknown label is ignored, so this cannot bring back a destroyed window.
    if (auto it = windows_.find(label); it != windows_.end()) it->second.url = std::move(url);
  }
  /// Makes every later call of `op` fail with `error` (it is still recorded).
  void fail(std::string op, std::string error = "fake failure") {
    std::lock_guard guard(lock_);
    // Stays in force for the life of the fake and for all windows; a second call for the same
    // operation replaces the text.
    failing_[std::move(op)] = std::move(error);
  }
  void set_monitors(std::vector<Monitor> all, std::optional<Monitor> primary) {
    std::lock_guard guard(lock_);
    // The primary monitor is not checked against the list, so a test can also set none or one that
    // is not listed.
    monitors_ = std::move(all);
    primary_ = primary;
  }
  void set_window_monitor(std::string label, std::optional<Monitor> monitor) {
    std::lock_guard guard(lock_);
    window_monitors_[std::move(label)] = monitor;
  }

  // ---- Looking at what happened -----------------------------------------

  std::vector<Call> calls() const {
    // Returns a copy, so a test can go through it while other threads add calls.
    std::lock_guard guard(lock_);
    return calls_;
  }
  /// The arguments of the calls of `op` on `label`, in order.
  std::vector<std::string> args_of(std::string_view op, std::string_view label = kMainWindow) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> args;
    // Looks at the main window by default. exit and restart are recorded with an empty label, so
    // finding them takes label "".
    for (const Call& call : calls_)
      if (call.op == op && call.label == label) args.push_back(call.arg);
    return args;
  }
  void clear_calls() {
    std::lock_guard guard(lock_);
    // Forgets the calls only: windows, set failures and the exit status stay.
    calls_.clear();
  }
  std::optional<std::string> url_of(std::string_view label) const {
    std::lock_guard guard(lock_);
    auto it = windows_.find(label);
    // Gives nothing both for an unknown label and for a window whose address cannot be read;
    // labels() tells the two apart.
    return it == windows_.end() ? std::nullopt : it->second.url;
  }
  std::set<std::string> labels() const {
    std::lock_guard guard(lock_);
    std::set<std::string> all;
    for (const auto& [label, window] : windows_) all.insert(label);
    return all;
  }
  std::optional<int> exit_status() const {
    std::lock_guard guard(lock_);
    return exit_status_;
  }

  // ---- WindowSet ----------------------------------------------------------

  bool has_window(std::string_view label) override {
    std::lock_guard guard(lock_);
    return windows_.contains(label);
  }
  ShellWindow::Result create_window(const WindowDescription& description) override {
    std::lock_guard guard(lock_);
    // Recorded first, so an attempt refused as a duplicate shows up in calls() as well.
    if (auto failed = record("create_window", description.label, description.url)) return *failed;
    // Asks the table directly: has_window would lock the mutex a second time, and std::mutex is
    // not recursive.
    if (windows_.contains(description.label))
      return std::unexpected("a window labelled " + description.label + " exists");
    windows_[description.label] = Window{description.url};
    return {};
  }
  std::unique_ptr<ShellWindow> window(std::string_view label) override {
    // Succeeds for any label, even one without a window, and needs no lock because the table is
    // first read when an operation runs. Callers who must know beforehand ask has_window.
    return std::make_unique<Handle>(*this, std::string(label));
  }

  // ---- Displays -----------------------------------------------------------

  std::expected<std::vector<Monitor>, std::string> monitors() override {
    std::lock_guard guard(lock_);
    return monitors_;
  }
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override {
    std::lock_guard guard(lock_);
    return primary_;
  }
  std::expected<std::optional<Monitor>, std::string> window_monitor(
      std::string_view label) override {
    std::lock_guard guard(lock_);
    // Kept apart from the windows, so a monitor can be set before its window exists and outlasts a
    // destroy. A label never set answers with no monitor.
    auto it = window_monitors_.find(label);
    return it == window_monitors_.end() ? std::nullopt : it->second;
  }

  // ---- AppLifecycle -------------------------------------------------------

  void exit(int status) override {
    std::lock_guard guard(lock_);
    // Returns normally, so the code under test goes on after it. It has no result to fail with, so
    // it is added directly instead of through record.
    calls_.push_back({"exit", "", std::to_string(status)});
    exit_status_ = status;
  }
  void restart() override {
    std::lock_guard guard(lock_);
    calls_.push_back({"restart", "", ""});
  }

 private:
  struct Window {
    std::optional<std::string> url;
  };
  using Result = ShellWindow::Result;

  /// A window by its label: each operation is recorded under its own name.
  class Handle final : public ShellWindow {
   public:
    Handle(FakeWindowShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

    Result set_title(std::string_view title) override { return op("set_title", title); }
    Result set_decorations(bool decorated) override {
      return op("set_decorations", decorated ? "true" : "false");
    }
    Result set_fullscreen(bool fullscreen) override {
      return op("set_fullscreen", fullscreen ? "true" : "false");
    }
    Result fullscreen_on(const Monitor& monitor) override {
      // Only the position is recorded; move_resize adds the size, as in "0,0 1920x1080".
      return op("fullscreen_on", std::to_string(monitor.x) + "," + std::to_string(monitor.y));
    }
    Result maximize() override { return op("maximize"); }
    Result show() override { return op("show"); }
    Result focus() override { return op("focus"); }
    Result move_resize(const Monitor& area) override {
      return op("move_resize", std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                                   std::to_string(area.width) + "x" + std::to_string(area.height));
    }
    Result evaluate_script(std::string_view script) override {
      // The script is recorded but not run, so a location.replace in it leaves the window's
      // address as it was.
      return op("evaluate_script", script);
    }
    Result navigate(std::string_view url) override {
      // Holds the lock itself instead of calling op, so that no other thread can remove the window
      // between the check and the change.
      std::lock_guard guard(shell_.lock_);
      if (auto failed = shell_.record_on_window("navigate", label_, url)) return *failed;
      // The lookup needs no check: record_on_window has just found the window under the same lock.
      shell_.windows_.find(label_)->second.url = std::string(url);
      return {};
    }
    Result reload() override { return op("reload"); }
    std::expected<std::string, std::string> current_url() override {
      std::lock_guard guard(shell_.lock_);
      // Not recorded, as it changes nothing, but a failure set for "current_url" still applies and
      // comes before the window lookup.
      if (auto it = shell_.failing_.find("current_url"); it != shell_.failing_.end())
        return std::unexpected(it->second);
      auto it = shell_.windows_.find(label_);
      if (it == shell_.windows_.end()) return std::unexpected("no window labelled " + label_);
      if (!it->second.url) return std::unexpected(std::string("the address cannot be read"));
      return *it->second.url;
    }
    Result open_devtools() override { return op("open_devtools"); }
    Result destroy() override {
      std::lock_guard guard(shell_.lock_);
      if (auto failed = shell_.record_on_window("destroy", label_, "")) return *failed;
      // Reached only when no failure was set, so a failing destroy leaves the window in place.
      shell_.windows_.erase(shell_.windows_.find(label_));
      return {};
    }

   private:
    Result op(std::string_view name, std::string_view arg = "") {
      std::lock_guard guard(shell_.lock_);
      // An empty optional means nothing went wrong and becomes a successful Result.
      return shell_.record_on_window(name, label_, arg).value_or(Result{});
    }

    FakeWindowShell& shell_;
    const std::string label_;
  };

  // Records the call; gives the failure to answer with, if any.
  std::optional<Result> record(std::string_view op, std::string_view label, std::string_view arg) {
    // Needs lock_ held. The call is added before the failure is looked up, so failed calls are in
    // the list too.
    calls_.push_back({std::string(op), std::string(label), std::string(arg)});
    if (auto it = failing_.find(op); it != failing_.end()) return std::unexpected(it->second);
    return std::nullopt;
  }
  std::optional<Result> record_on_window(std::string_view op, std::string_view label,
                                         std::string_view arg) {
    // A set failure wins over a missing window, so its text is what the caller sees even after a
    // destroy.
    if (auto failed = record(op, label, arg)) return failed;
    if (!windows_.contains(label))
      return std::unexpected("no window labelled " + std::string(label));
    return std::nullopt;
  }

  mutable std::mutex lock_;
  // std::less<> lets the lookups take a string_view without building a string.
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, std::string, std::less<>> failing_;
  std::vector<Call> calls_;
  std::vector<Monitor> monitors_{Monitor{0, 0, 1920, 1080}};
  std::optional<Monitor> primary_ = Monitor{0, 0, 1920, 1080};
  std::map<std::string, std::optional<Monitor>, std::less<>> window_monitors_;
  // Empty until exit is called; a later exit overwrites it, and restart leaves it alone.
  std::optional<int> exit_status_;
};

}  // namespace larko::testing
