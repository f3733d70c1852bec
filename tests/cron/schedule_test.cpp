#include "service/cron/schedule.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using svc::cron::EverySchedule;
using svc::cron::Location;
using svc::cron::ParseSchedule;
using svc::cron::TimePoint;

// "2026-12-16 10:27:43" in UTC (or in the process's zone) plus extra
// milliseconds.
TimePoint At(const char* text, std::chrono::milliseconds extra = 0ms, Location loc = Location::UTC) {
  std::tm tm{};
  EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
  tm.tm_isdst = -1;
  return TimePoint(std::chrono::seconds(loc == Location::UTC ? timegm(&tm) : mktime(&tm))) + extra;
}

// The same form back; local times carry their zone's abbreviation.
std::string Text(TimePoint t, Location loc = Location::UTC) {
  if (t == TimePoint{}) return "never";
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (loc == Location::UTC) {
    gmtime_r(&s, &tm);
  } else {
    localtime_r(&s, &tm);
  }
  char buf[40];
  std::strftime(buf, sizeof buf, loc == Location::UTC ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M:%S %Z", &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return ms ? std::string(buf) + "+" + std::to_string(ms) + "ms" : std::string(buf);
}

struct NextCase {
  const char* spec;
  const char* from;  // 2026-12-16 is a Wednesday
  const char* want;
};

TEST(CronSchedule, NextActivation) {
  const NextCase cases[] = {
      {"* * * * * *", "2026-12-16 10:27:43", "2026-12-16 10:27:44"},
      {"0 * * * * *", "2026-12-16 10:27:43", "2026-12-16 10:28:00"},
      {"*/15 * * * * *", "2026-12-16 10:27:43", "2026-12-16 10:27:45"},
      {"5/20 * * * * *", "2026-12-16 10:27:46", "2026-12-16 10:28:05"},
      {"0,30 1-3 * * * *", "2026-12-16 10:03:31", "2026-12-16 11:01:00"},
      {"0 30 9 * * mon-fri", "2026-12-16 10:27:43", "2026-12-17 09:30:00"},
      {"0 30 9 * * MON-FRI", "2026-12-18 09:30:00", "2026-12-21 09:30:00"},
      {"0 0 0 * DEC SUN", "2026-12-16 10:27:43", "2026-12-20 00:00:00"},
      {"0 0 0 1 jan *", "2026-12-16 10:27:43", "2027-01-01 00:00:00"},
      {"0 0 0 * * *", "2026-12-31 12:00:00", "2027-01-01 00:00:00"},
      {"0 0 0 29 feb *", "2026-12-16 10:27:43", "2028-02-29 00:00:00"},
      {"0 0 0 30 feb *", "2026-12-16 10:27:43", "never"},
      // Both day fields restricted: either matches. One of them "*" or "?": both.
      {"0 0 12 13 * fri", "2026-12-16 10:27:43", "2026-12-18 12:00:00"},
      {"0 0 12 13 * *", "2026-12-16 10:27:43", "2027-01-13 12:00:00"},
      {"0 0 12 ? * fri", "2026-12-16 10:27:43", "2026-12-18 12:00:00"},
      {"0 0 12 */13 * 5/7", "2026-12-16 10:27:43", "2026-12-18 12:00:00"},
      {"@hourly", "2026-12-16 10:27:43", "2026-12-16 11:00:00"},
      {"@daily", "2026-12-16 10:27:43", "2026-12-17 00:00:00"},
      {"@midnight", "2026-12-16 10:27:43", "2026-12-17 00:00:00"},
      {"@weekly", "2026-12-16 10:27:43", "2026-12-20 00:00:00"},
      {"@monthly", "2026-12-16 10:27:43", "2027-01-01 00:00:00"},
      {"@yearly", "2026-12-16 10:27:43", "2027-01-01 00:00:00"},
      {"  @annually ", "2026-12-16 10:27:43", "2027-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec, Location::UTC);
    ASSERT_TRUE(s.ok()) << c.spec << ": " << s.error().text();
    EXPECT_EQ(Text((*s)->Next(At(c.from, 250ms))), c.want) << c.spec << " from " << c.from;
  }
}

TEST(CronSchedule, ParseErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty spec string"},
      {"* * * * *", "expected exactly 6 fields, found 5: * * * * *"},
      {"* * * * * * *", "expected exactly 6 fields, found 7: * * * * * * *"},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"* * 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * * 7", "end of range (7) above maximum (6): 7"},
      {"5-1 * * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"*-5 * * * * *", "too many hyphens: *-5"},
      {"1/2/3 * * * * *", "too many slashes: 1/2/3"},
      {"x * * * * *", "failed to parse number from \"x\""},
      {"1,,2 * * * * *", "failed to parse number from \"\""},
      {"-1 * * * * *", "failed to parse number from \"\""},
      {"* * * * * funday", "failed to parse number from \"funday\""},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@every", "unrecognized descriptor: @every"},
      {"@every 1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"@every 9223372037s", "time: invalid duration \"9223372037s\""},
      {"@every -9223372037s", "time: invalid duration \"-9223372037s\""},
  };
  for (const auto& [spec, err] : cases) {
    auto s = ParseSchedule(spec, Location::UTC);
    ASSERT_FALSE(s.ok()) << spec;
    EXPECT_EQ(s.error().text(), err) << spec;
  }
}

// "@every": whole seconds, at least one, counted from the second the
// schedule is asked at.
TEST(EverySchedule, PeriodAndAlignment) {
  const struct {
    const char* spec;
    std::chrono::seconds period;
  } cases[] = {
      {"@every 5s", 5s},         {"@every 1h2m3.5s", 3723s}, {"@every 2.7s", 2s},
      {"@every 1.5s", 1s},       {"@every 500ms", 1s},       {"@every 0s", 1s},
      {"@every 0", 1s},          {"@every -5s", 1s},         {"@every -9223372036s", 1s},
      {"@every 9223372036s", 9223372036s},
  };
  const TimePoint from = At("2026-12-16 10:27:43", 300ms);
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_TRUE(s.ok()) << c.spec << ": " << s.error().text();
    auto* every = dynamic_cast<const EverySchedule*>(s->get());
    ASSERT_NE(every, nullptr) << c.spec;
    EXPECT_EQ(every->Period(), c.period) << c.spec;
  }
  EXPECT_EQ(Text(EverySchedule(5s).Next(from)), "2026-12-16 10:27:48");
  EXPECT_EQ(Text(EverySchedule(500ms).Next(At("2026-12-16 10:27:43"))), "2026-12-16 10:27:44");
  // A period past the end of representable time never comes, rather than
  // wrapping around into the past.
  EXPECT_EQ(Text(EverySchedule(9223372036s).Next(from)), "never");
}

}  // namespace

namespace {

// Sets the process time zone for one test and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Cron fields are read in local time by default; days are walked midnight
// to midnight across daylight-saving changes, and a wall time that a change
// skips does not occur that day.
TEST(CronSchedule, LocalTimeAcrossDaylightSaving) {
  ScopedTimeZone tz("America/New_York");  // clocks go forward on 2026-03-08 at 02:00
  const NextCase cases[] = {
      {"0 0 12 * * *", "2026-03-07 12:00:00", "2026-03-08 12:00:00 EDT"},
      {"0 0 0 * * *", "2026-03-07 23:00:00", "2026-03-08 00:00:00 EST"},
      {"0 0 0 * * *", "2026-03-08 00:00:00", "2026-03-09 00:00:00 EDT"},
      {"0 30 2 * * *", "2026-03-07 03:00:00", "2026-03-09 02:30:00 EDT"},
      {"0 0 * * * *", "2026-03-08 01:30:00", "2026-03-08 03:00:00 EDT"},
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.spec);
    ASSERT_TRUE(s.ok()) << c.spec;
    EXPECT_EQ(Text((*s)->Next(At(c.from, 0ms, Location::Local)), Location::Local), c.want) << c.spec << " from " << c.from;
  }
}

}  // namespace
