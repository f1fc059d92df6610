/*
 * Checks read_retry_after on seconds, on HTTP dates in three forms and on text that must not read.
 * It then feeds RateLimits::update table rows on a fresh object each time, with a 45 s fallback,
 * and reads each category's wait back through until. Expiry, the bounds on category names and
 * counts, and item_category's mapping are checked last.
 */
#include "core/rate_limits.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace shell::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// gmtime_r gives UTC, and the format is the fixed-length IMF date that parse_http_date must read.
// Its 29 characters fit the 64-byte buffer.
std::string http_date(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

TEST(RetryAfter, SecondsOrAnHttpDateBoundedAndNothingElse) {
  // Whole seconds, so that the dates below are exact.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The 1994 dates lie in the past and so read as 0 ms. Day 99 is no date, so that value reads as
  // nothing.
  const struct {
    std::string value;
    std::optional<milliseconds> wait;
  } cases[] = {
      {"120", 120s},
      {" 2.5 ", 2500ms},
      {"0", 0ms},
      {"99999999999999999999999999", MAX_RATE_LIMIT},
      {http_date(now + 90s), 90s},
      {http_date(now - 90s), 0ms},
      {"Wed, 31 Dec 9999 23:59:59 GMT", MAX_RATE_LIMIT},  // far beyond what nanoseconds since 1970 can hold
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0ms},           // the obsolete forms count too
      {"Sun Nov  6 08:49:37 1994", 0ms},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 99 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& [value, wait] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(read_retry_after(value, now), wait);
  }
}

TEST(RateLimits, TheServicesHeaderHoldsBackOnlyTheCategoriesItNames) {
  const auto now = RateLimits::Clock::now();
  const auto wall = std::chrono::system_clock::now();
  // In the first row the header is present, so Retry-After "3600" is ignored. Error gets 2700 s
  // through "default;error;security", and session, which no group names, is not held.
  const struct {
    const char* name;
    long status;
    std::optional<std::string> retry_after;
    std::optional<std::string> header;
    // The wait of each category afterwards; 0 for none.
    milliseconds error, session, transaction;
  } cases[] = {
      {"per category, the longest Retry-After ignored", 429, "3600",
       "60:transaction:key, 2700:default;error;security:organization", 2700s, 0s, 60s},
      {"no categories: all of them", 429, std::nullopt, "60::organization, 30::project", 60s, 60s, 60s},
      {"on a 200 too", 200, std::nullopt, "10:session:project:quota_exceeded:extra:fields", 0s, 10s, 0s},
      {"spaces ignored, fractions read", 429, std::nullopt, " 1.5 : session ; error : project ", 1500ms, 1500ms, 0s},
      {"garbage groups skipped", 429, std::nullopt,
       "nan:error, inf:error, -5:error, 1e400:error, :session, 99999999999999999999:transaction, ,,, 4:error", 4s, 0s,
       MAX_RATE_LIMIT},
      {"Retry-After alone holds everything", 429, "30", std::nullopt, 30s, 30s, 30s},
      {"Retry-After that does not read: the fallback", 429, "nan", std::nullopt, 45s, 45s, 45s},
      {"a 429 without either: the fallback", 429, std::nullopt, std::nullopt, 45s, 45s, 45s},
      {"Retry-After on a 503 is no rate limit", 503, "30", std::nullopt, 0s, 0s, 0s},
  };
  // In the garbage row, nan, inf, -5 and 1e400 fail to read, and ":session" has no seconds. The
  // empty groups fail too. Twenty nines cap transaction at MAX_RATE_LIMIT, and 4:error gives error
  // 4 s.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RateLimits limits;
    limits.update(row.status, row.retry_after, row.header, 45s, now, wall);
    auto wait = [&](std::string_view category) {
      auto until = limits.until(category, now);
      // A category with no hold reads as a wait of 0.
      return until ? std::chrono::duration_cast<milliseconds>(*until - now) : milliseconds(0);
    };
    EXPECT_EQ(wait("error"), row.error);
    EXPECT_EQ(wait("session"), row.session);
    EXPECT_EQ(wait("transaction"), row.transaction);
    // No row holds anything longer than MAX_RATE_LIMIT, so an hour and a second later nothing is
    // held.
    EXPECT_FALSE(limits.until("error", now + MAX_RATE_LIMIT + 1s)) << "every limit ends";
  }
}

TEST(RateLimits, ALimitEndsAndEndlessCategoriesStayBounded) {
  const auto now = RateLimits::Clock::now();
  RateLimits limits;
  limits.update(200, std::nullopt, "5:error", 0s, now, std::chrono::system_clock::now());
  limits.update(200, std::nullopt, "1:error", 0s, now, std::chrono::system_clock::now());
  EXPECT_EQ(limits.until("error", now), now + 5s) << "a shorter limit does not cut a longer one short";
  // until needs the hold to end after `now`, so at exactly now + 5s the limit is already over.
  EXPECT_FALSE(limits.until("error", now + 5s));

  std::string many;
  for (int i = 0; i < 1000; ++i) many += "60:category" + std::to_string(i) + ":project,";
  // Only the first 64 groups are read, and the list keeps at most 32 names, one of them "error"
  // (still held). So category0 is held, category999 is not, and the 10 000-character name is never
  // reached. The header is present, so the 429 does not hold "session".
  limits.update(429, std::nullopt, many + "60:" + std::string(10'000, 'x'), 0s, now, std::chrono::system_clock::now());
  EXPECT_TRUE(limits.until("category0", now));
  EXPECT_FALSE(limits.until("category999", now));
  EXPECT_FALSE(limits.until("session", now));
}

TEST(RateLimits, ItemsOfEachTypeFallInTheServicesCategories) {
  const std::pair<const char*, const char*> cases[] = {
      {"event", "error"},        {"session", "session"},   {"sessions", "session"},
      {"attachment", "attachment"}, {"transaction", "transaction"}, {"client_report", "internal"},
      {"replay_recording", "replay"},
  };
  // "session" and "attachment" are not in the table and come back as they are.
  for (const auto& [type, category] : cases) EXPECT_EQ(item_category(type), category) << type;
}

}  // namespace
}  // namespace shell::detail
