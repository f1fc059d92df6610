/*
 * Reads the error-reporting service's rate-limit answers and keeps, per category, the steady-clock
 * time until which items must wait. Plain decimal seconds are read by read_seconds, and
 * read_retry_after falls back to an HTTP date. RateLimits::update turns a header into a hold on
 * all categories in all_, or into named holds through hold_until in categories_. until reports the
 * later of the two that is still ahead of now. Every wait is capped at MAX_RATE_LIMIT, and the
 * list at MAX_CATEGORIES.
 */
#include "core/rate_limits.hpp"

#include <algorithm>
#include <cstdint>

#include "net/http_client.hpp"

namespace shell::detail {
namespace {

using std::chrono::milliseconds;

// Only spaces and tabs are stripped, so any other whitespace stays and makes a number fail to
// read.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "12" or "2.5": digits only, so "nan", "inf", "-1" and "1e9" never read; bounded before it can overflow.
std::optional<milliseconds> read_seconds(std::string_view text) {
  text = trim(text);
  auto dot = text.find('.');
  auto whole = text.substr(0, dot);
  auto fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  auto digits = [](std::string_view part) {
    return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  // Rejects "" and ".5" (no whole part), "1." (a dot with no fraction), and any sign, letter or
  // exponent.
  if (whole.empty() || !digits(whole) || !digits(fraction) || (dot != std::string_view::npos && fraction.empty()))
    return std::nullopt;
  constexpr std::int64_t max_seconds = MAX_RATE_LIMIT.count();
  std::int64_t seconds = 0;
  // Clamped at every step, so twenty nines stop at 3600 rather than overflowing the int64.
  for (char c : whole) seconds = std::min(seconds * 10 + (c - '0'), max_seconds);
  std::int64_t millis = 0;
  // Only the first three fraction digits count, padded with zeros: "2.5" gives 500 and "2.5678"
  // gives 567, so "2.5" ends as 2 * 1000 + 500 = 2500 ms.
  for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  // Clamped again because a fraction can push a capped value past the bound: "3600.5" would be
  // 3600500 ms.
  return std::min<milliseconds>(milliseconds(seconds * 1000 + millis), MAX_RATE_LIMIT);
}

// Splits on `separator`, handing each trimmed piece to `each`; at most `limit` pieces are looked at.
template <class Each>
void for_each_piece(std::string_view text, char separator, std::size_t limit, Each each) {
  // Pieces past `limit` are never read. The text after the last separator counts as a piece, so
  // "a," yields "a" and then "".
  for (std::size_t count = 0; count < limit; ++count) {
    auto end = text.find(separator);
    each(trim(text.substr(0, end)));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<milliseconds> read_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  // Seconds are tried first, so "120" never reaches the date parser.
  if (auto seconds = read_seconds(value)) return seconds;
  auto date = net::parse_http_date(value);
  if (!date) return std::nullopt;
  // In seconds, and bounded before it becomes milliseconds: a date in the year 9999 stays representable.
  auto ahead = *date - std::chrono::floor<std::chrono::seconds>(now);
  // A date in the past gives a negative difference, which the clamp turns into 0.
  return std::clamp<std::chrono::seconds>(ahead, std::chrono::seconds(0), MAX_RATE_LIMIT);
}

std::string_view item_category(std::string_view item_type) {
  static constexpr std::pair<std::string_view, std::string_view> categories[] = {
      {"event", "error"},           {"sessions", "session"},         {"client_report", "internal"},
      {"user_report", "default"},   {"replay_event", "replay"},      {"replay_recording", "replay"},
      {"check_in", "monitor"},      {"profile_chunk", "profile"},    {"log", "log_item"},
      {"statsd", "metric_bucket"},  {"raw_security", "security"},
  };
  // Linear search over the table. The view returned points into the static table or into
  // `item_type` itself, so for an unknown type the caller's string must outlive it.
  for (const auto& [type, category] : categories)
    if (type == item_type) return category;
  return item_type;  // "session", "attachment", "transaction", "profile", "span"… are their own category
}

void RateLimits::update(long status, const std::optional<std::string>& retry_after,
                        const std::optional<std::string>& sentry_limits, milliseconds fallback, Clock::time_point now,
                        std::chrono::system_clock::time_point wall_now) {
  // Once the service's header is present, the status and Retry-After are not looked at, even on a
  // 429.
  if (sentry_limits) {
    constexpr std::size_t MAX_GROUPS = 64;
    for_each_piece(*sentry_limits, ',', MAX_GROUPS, [&](std::string_view group) {
      // seconds:categories:scope:reason…; the scope and the reason only explain the limit.
      auto colon = group.find(':');
      // A group with no colon is read whole as seconds and then holds every category. An empty
      // group such as the one in ",," fails here and is skipped.
      auto seconds = read_seconds(group.substr(0, colon));
      if (!seconds) return;
      auto rest = colon == std::string_view::npos ? std::string_view{} : group.substr(colon + 1);
      auto categories = trim(rest.substr(0, rest.find(':')));
      if (categories.empty()) {
        // all_ only grows: a missing hold counts as now, and max keeps an earlier, longer hold.
        all_ = std::max(all_.value_or(now), now + *seconds);
        return;
      }
      // "default;error;security" gives three holds of the same length.
      for_each_piece(categories, ';', MAX_CATEGORIES, [&](std::string_view category) {
        if (!category.empty()) hold_until(category, now + *seconds, now);
      });
    });
    return;
  }
  // Without the header only a 429 holds anything back; a Retry-After on a 503 is ignored.
  if (status != 429) return;
  auto wait = retry_after ? read_retry_after(*retry_after, wall_now) : std::nullopt;
  all_ = std::max(all_.value_or(now), now + std::min<milliseconds>(wait.value_or(fallback), MAX_RATE_LIMIT));
}

void RateLimits::hold(std::string_view category, milliseconds wait, Clock::time_point now) {
  hold_until(category, now + std::min<milliseconds>(wait, MAX_RATE_LIMIT), now);
}

void RateLimits::hold_until(std::string_view category, Clock::time_point when, Clock::time_point now) {
  constexpr std::size_t MAX_NAME = 64;
  // Longer names are dropped rather than stored.
  if (category.size() > MAX_NAME) return;
  // Expired entries are removed first, so they free room under the cap.
  std::erase_if(categories_, [&](const auto& limit) { return limit.second <= now; });
  for (auto& [name, until] : categories_) {
    if (name != category) continue;
    // max, so a shorter limit never cuts a longer one short.
    until = std::max(until, when);
    return;
  }
  // When the list is full, new names are dropped while names already listed still update.
  if (categories_.size() < MAX_CATEGORIES) categories_.emplace_back(std::string(category), when);
}

std::optional<RateLimits::Clock::time_point> RateLimits::until(std::string_view category, Clock::time_point now) const {
  std::optional<Clock::time_point> until;
  // A hold ending exactly at `now` is over. When both holds apply, the later one wins.
  if (all_ && *all_ > now) until = all_;
  for (const auto& [name, when] : categories_)
    if (name == category && when > now) until = std::max(until.value_or(when), when);
  return until;
}

}  // namespace shell::detail
