#include "core/start_trace.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace larko {

std::string start_trace_line(std::chrono::nanoseconds since_start, std::string_view what) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  std::string line = "[start] ";
  line.append(std::to_string(ms < 0 ? 0 : ms));
  line.append(" ms: ");
  line.append(what);
  return line;
}

std::optional<std::chrono::nanoseconds> process_start_from_stat(std::string_view stat,
                                                                long ticks_per_second) {
  if (ticks_per_second <= 0) return std::nullopt;
  // The name ends at the last ')': whatever it holds, the fields after it
  // are numbers without spaces.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 1);
  // Field 3 (the state) comes first after the name; the start is field 22.
  for (int field = 3;; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      std::uint64_t ticks = 0;
      const std::string_view digits = rest.substr(0, end);
      auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ticks);
      if (error != std::errc() || at != digits.data() + digits.size()) return std::nullopt;
      // Whole seconds and the remainder apart, so that no product overflows.
      const auto whole = std::chrono::seconds(ticks / static_cast<std::uint64_t>(ticks_per_second));
      const auto part =
          std::chrono::nanoseconds((ticks % static_cast<std::uint64_t>(ticks_per_second)) *
                                   1'000'000'000 / static_cast<std::uint64_t>(ticks_per_second));
      return whole + part;
    }
    rest.remove_prefix(end);
  }
}

StartTrace::StartTrace(std::chrono::nanoseconds origin, Now now, Write write)
    : on_(true), origin_(origin), now_(std::move(now)), write_(std::move(write)) {
  marked_.emplace("process start");
  write_(start_trace_line(std::chrono::nanoseconds(0), "process start"));
}

StartTrace StartTrace::from_environment(const std::optional<std::string>& setting) {
  if (setting != "1") return {};
  // The process's start is counted on the boot-time clock, to the tick.
  auto since_boot = [] {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  std::ifstream file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Without it the timeline counts from now, which is still the order of events.
  const std::chrono::nanoseconds origin =
      process_start_from_stat(stat, ::sysconf(_SC_CLK_TCK)).value_or(since_boot());
  return StartTrace(origin, since_boot, [](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    (void)::write(STDERR_FILENO, text.data(), text.size());
  });
}

void StartTrace::mark(std::string_view what) {
  if (!on_) return;
  const std::chrono::nanoseconds at = now_();
  std::lock_guard guard(lock_);
  if (!marked_.emplace(what).second) return;
  write_(start_trace_line(at - origin_, what));
}

}  // namespace larko
