/*
 * Turns a spec into a schedule object and computes activations from it. Cron text is cut into
 * fields, lists and ranges, and each field ends as a 64-bit set in which bit n stands for value n,
 * so matching a time is a bit test. The search for the next activation converts between time_t and
 * civil fields in the schedule's zone, while fixed periods are plain arithmetic on the time point.
 */
#include "service/cron/schedule.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "service/tools/duration.h"

namespace svc::cron {

namespace {

using std::chrono::seconds;

constexpr uint64_t kStar = uint64_t{1} << 63;  // the field was "*" or "?"

struct Bounds {
  int min, max;
  const char* const* names;  // names[i] stands for min + i; may be null
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul",
                                       "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDowNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, kMonthNames};
constexpr Bounds kDow{0, 6, kDowNames};

// Keeps empty pieces: "1,,2" gives "1", "" and "2", and the empty one is later refused by
// ParseNumber. There is at least one piece even for empty input, so callers may read element 0.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

Result<int> ParseNumber(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) {
    return Error("failed to parse number from \"" + std::string(s) + "\"");
  }
  return v;
}

// Names are counted from b.min, so "jan" gives 1 and "Sun" gives 0. The result is not
// range-checked; ParseRange does that.
Result<int> ParseValue(std::string_view s, const Bounds& b) {
  if (b.names) {
    std::string lower(s);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; b.names[i]; ++i) {
      if (lower == b.names[i]) return b.min + i;
    }
  }
  return ParseNumber(s);
}

// One element of a list: "*", "n", "a-b", each optionally followed by "/step".
Result<uint64_t> ParseRange(std::string_view expr, const Bounds& b) {
  const std::string text(expr);
  auto range_and_step = Split(expr, '/');
  auto low_and_high = Split(range_and_step[0], '-');
  const bool single = low_and_high.size() == 1;
  int start, end;
  uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    if (!single) return Error("too many hyphens: " + text);
    start = b.min;
    end = b.max;
    extra = kStar;
  } else {
    auto lo = ParseValue(low_and_high[0], b);
    if (!lo) return lo.error();
    start = end = *lo;
    if (low_and_high.size() == 2) {
      auto hi = ParseValue(low_and_high[1], b);
      if (!hi) return hi.error();
      end = *hi;
    } else if (low_and_high.size() > 2) {
      return Error("too many hyphens: " + text);
    }
  }
  int step = 1;
  if (range_and_step.size() == 2) {
    auto st = ParseNumber(range_and_step[1]);
    if (!st) return st.error();
    step = *st;
    if (single) end = b.max;  // "n/step" runs from n to the end
    if (step > 1) extra = 0;
  } else if (range_and_step.size() > 2) {
    return Error("too many slashes: " + text);
  }
  // These checks come before the shift below and keep its count within 0 to 59. They also refuse a
  // range that wraps, such as "sat-sun", which reads as 6 to 0.
  if (start < b.min) {
    return Error("beginning of range (" + std::to_string(start) + ") below minimum (" + std::to_string(b.min) +
                 "): " + text);
  }
  if (end > b.max) {
    return Error("end of range (" + std::to_string(end) + ") above maximum (" + std::to_string(b.max) + "): " + text);
  }
  if (start > end) {
    return Error("beginning of range (" + std::to_string(start) + ") beyond end of range (" + std::to_string(end) +
                 "): " + text);
  }
  if (step == 0) return Error("step of range should be a positive number: " + text);
  uint64_t bits = extra;
  // For minutes, "5/20" gives start 5 and end 59, so bits 5, 25 and 45 are set.
  for (int i = start; i <= end; i += step) bits |= uint64_t{1} << i;
  return bits;
}

Result<uint64_t> ParseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (auto expr : Split(field, ',')) {
    auto r = ParseRange(expr, b);
    if (!r) return r.error();
    bits |= *r;
  }
  return bits;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<std::shared_ptr<const Schedule>> ParseCron(std::string_view spec, Location loc) {
  auto f = Fields(spec);
  if (f.size() != 6) {
    return Error("expected exactly 6 fields, found " + std::to_string(f.size()) + ": " + std::string(spec));
  }
  // The order here is that of the fields in the spec and of the members of CronSchedule::Fields,
  // which is filled by position.
  const Bounds* bounds[6] = {&kSeconds, &kMinutes, &kHours, &kDom, &kMonths, &kDow};
  uint64_t bits[6];
  for (int i = 0; i < 6; ++i) {
    auto r = ParseField(f[i], *bounds[i]);
    if (!r) return r.error();
    bits[i] = *r;
  }
  CronSchedule::Fields cf{bits[0], bits[1], bits[2], bits[3], bits[4], bits[5]};
  return std::shared_ptr<const Schedule>(std::make_shared<CronSchedule>(cf, loc));
}

// Broken-down time in the schedule's zone.
struct Civil {
  int year, month, day, hour, minute, second, wday;
};

Civil Break(time_t t, Location loc) {
  std::tm tm{};
  if (loc == Location::UTC) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday};
}

// Normalises out-of-range fields (month 13, day 32) the usual way.
time_t Make(int year, int month, int day, int hour, int minute, int second, Location loc) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return loc == Location::UTC ? timegm(&tm) : mktime(&tm);
}

time_t FloorSeconds(TimePoint t) {
  // A plain cast would round times before 1970 up: -0.5 s must give -1, so that the search in
  // CronSchedule::Next starts at second 0 and not at 1.
  return static_cast<time_t>(std::chrono::floor<seconds>(t.time_since_epoch()).count());
}

bool Has(uint64_t bits, int i) { return (bits >> i) & 1; }

}  // namespace

EverySchedule::EverySchedule(std::chrono::nanoseconds period)
    : period_(period < seconds(1) ? seconds(1) : std::chrono::duration_cast<seconds>(period)) {}

// The period is at least one second, so the result is after t even though t is cut down: 10.7 s
// with a period of 1 s gives 11 s.
TimePoint EverySchedule::Next(TimePoint t) const {
  const TimePoint base(std::chrono::floor<seconds>(t.time_since_epoch()));
  // Periods near the 64-bit limit would overflow the time point.
  if (period_ > std::chrono::duration_cast<seconds>(TimePoint::max() - base)) return TimePoint{};
  return base + period_;
}

// A star field has every day bit set, so with one present the AND leaves the other field to
// decide. With both restricted, day 13 and weekday 5 match the 13th of the month and every Friday.
bool CronSchedule::DayMatches(int mday, int wday) const {
  const bool dom = Has(f_.dom, mday);
  const bool dow = Has(f_.dow, wday);
  if ((f_.dom & kStar) || (f_.dow & kStar)) return dom && dow;
  return dom || dow;
}

// Walks from the next whole second forward field by field, from month down
// to second: a field that does not match is advanced (resetting the finer
// fields on the first step), and when it wraps the walk starts over from the
// month. Five years without a match means there is none.
TimePoint CronSchedule::Next(TimePoint after) const {
  // Starting one second on keeps the result strictly after the argument: 12:00:00 exactly and
  // 12:00:00.4 both start at 12:00:01.
  time_t t = FloorSeconds(after) + 1;
  bool added = false;
  Civil c = Break(t, loc_);
  const int year_limit = c.year + 5;

wrap:
  c = Break(t, loc_);
  // Every step into a new year jumps back to wrap, so the limit is tested only here. For 30
  // February the days run into 1 March and the walk comes round again until the year passes the
  // limit.
  if (c.year > year_limit) return TimePoint{};

  while (!Has(f_.month, c.month)) {
    if (!added) {
      added = true;
      t = Make(c.year, c.month, 1, 0, 0, 0, loc_);
      c = Break(t, loc_);
    }
    // The day is 1 by now, so month + 1 cannot spill into the month after it; month 13 becomes
    // January of the next year.
    t = Make(c.year, c.month + 1, c.day, c.hour, c.minute, c.second, loc_);
    c = Break(t, loc_);
    if (c.month == 1) goto wrap;
  }

  while (!DayMatches(c.day, c.wday)) {
    if (!added) {
      added = true;
      t = Make(c.year, c.month, c.day, 0, 0, 0, loc_);
      c = Break(t, loc_);
    }
    t = Make(c.year, c.month, c.day + 1, c.hour, c.minute, c.second, loc_);
    c = Break(t, loc_);
    // A daylight-saving change can move midnight; put the walk back on it.
    if (c.hour != 0) {
      t += (c.hour > 12 ? 24 - c.hour : -c.hour) * 3600;
      c = Break(t, loc_);
    }
    if (c.day == 1) goto wrap;
  }

  // For "0 30 9 * * *" after 10:15:20, hour 10 is cleared to 10:00:00 and stepped to midnight;
  // after the wrap the walk reaches hour 9, then minute 30.
  while (!Has(f_.hour, c.hour)) {
    if (!added) {
      added = true;
      t = Make(c.year, c.month, c.day, c.hour, 0, 0, loc_);
      c = Break(t, loc_);
    }
    // This adds an elapsed hour, not a civil one: where the clock jumps from 01:59 to 03:00, the
    // walk goes from hour 1 to hour 3, and a schedule for hour 2 alone has no run that day.
    t += 3600;
    c = Break(t, loc_);
    if (c.hour == 0) goto wrap;
  }

  while (!Has(f_.minute, c.minute)) {
    if (!added) {
      added = true;
      t -= c.second;
      c = Break(t, loc_);
    }
    t += 60;
    c = Break(t, loc_);
    if (c.minute == 0) goto wrap;
  }

  while (!Has(f_.second, c.second)) {
    added = true;
    t += 1;
    c = Break(t, loc_);
    if (c.second == 0) goto wrap;
  }
  return TimePoint(seconds(t));
}

Result<std::shared_ptr<const Schedule>> ParseSchedule(std::string_view spec, Location loc) {
  while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.front()))) spec.remove_prefix(1);
  while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.back()))) spec.remove_suffix(1);
  if (spec.empty()) return Error("empty spec string");
  if (spec[0] != '@') return ParseCron(spec, loc);

  constexpr std::string_view kEvery = "@every ";
  // The blank is part of the prefix, so a bare "@every" ends in the unrecognized descriptor error.
  if (spec.substr(0, kEvery.size()) == kEvery) {
    auto d = ParseDuration(spec.substr(kEvery.size()));
    if (!d) return d.error();
    return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(*d));
  }
  struct Descriptor {
    std::string_view name, cron;
  };
  static constexpr Descriptor kDescriptors[] = {
      {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  };
  for (const auto& d : kDescriptors) {
    if (spec == d.name) return ParseCron(d.cron, loc);
  }
  return Error("unrecognized descriptor: " + std::string(spec));
}

}  // namespace svc::cron
