#pragma once
// The error-reporting service's rate limits as its answers state them: Retry-After (seconds or an HTTP date) and
// the service's own X-Sentry-Rate-Limits, "seconds:categories:scope:reason…" groups separated by commas, whose
// categories (";"-separated, none meaning all) name the kinds of items a limit holds back.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::detail {

// However long the service asks, items wait at most this long before they are tried again.
inline constexpr std::chrono::seconds MAX_RATE_LIMIT{3600};

// Retry-After as delay-seconds or as an HTTP date, as a wait from `now` of at most MAX_RATE_LIMIT; nothing when it
// reads as neither ("nan", "-1", "soon").
std::optional<std::chrono::milliseconds> read_retry_after(std::string_view value,
                                                          std::chrono::system_clock::time_point now);

// The rate-limit category of an envelope item's type: "event" is "error", "sessions" is "session", and so on.
std::string_view item_category(std::string_view item_type);

class RateLimits {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes in one answer of the service. X-Sentry-Rate-Limits counts whatever the status; without it a 429 holds
  // every category back for its Retry-After, or for `fallback` when that does not read.
  void update(long status, const std::optional<std::string>& retry_after,
              const std::optional<std::string>& sentry_limits, std::chrono::milliseconds fallback,
              Clock::time_point now, std::chrono::system_clock::time_point wall_now);

  // Holds the category back for `wait` (bounded), unless it is held longer already.
  void hold(std::string_view category, std::chrono::milliseconds wait, Clock::time_point now);

  // When items of the category may go again; nothing when they may go now.
  std::optional<Clock::time_point> until(std::string_view category, Clock::time_point now) const;

 private:
  // A service that names endless categories does not make this list endless.
  static constexpr std::size_t MAX_CATEGORIES = 32;

  void hold_until(std::string_view category, Clock::time_point when, Clock::time_point now);

  std::optional<Clock::time_point> all_;
  std::vector<std::pair<std::string, Clock::time_point>> categories_;
};

}  // namespace shell::detail
