// The text forms of time values: time.Time's String (for %v and printf) and
// RFC 3339 (for JSON).
#include <cstdio>
#include <string>

#include "service/template/internal/print.h"

namespace svc::template_::print {

namespace {

struct TimeParts {
  int64_t year;
  int month, day, hour, min, sec;
};

// Works on whole days plus seconds within the day, with no time zone of its own, so callers add
// any offset first. For t = -1 it yields 1969-12-31 23:59:59.
TimeParts CivilFromUnix(int64_t t) {
  int64_t days = t / 86400;
  int64_t rem = t % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder; borrowing a
  // day brings it into 0..86399. For t = -1, rem becomes 86399 and days -1.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Howard Hinnant's days-to-civil.
  int64_t z = days + 719468;
  // Eras are 400-year blocks of 146097 days; the adjustment makes the division round down for
  // negative z, keeping doe in 0..146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the counted year.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  if (m <= 2) ++y;
  return {y, static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
          static_cast<int>(rem % 60)};
}

// The local date and time of t with the fraction of a second it has
// (trailing zeros dropped): "2006-01-02 15:04:05.5" with sep ' ', the
// RFC 3339 form with sep 'T'.
void AppendDateTime(std::string& out, const TimeData& t, char sep) {
  TimeParts p = CivilFromUnix(t.unix_sec + t.offset_sec);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d%c%02d:%02d:%02d", static_cast<long long>(p.year), p.month, p.day,
                sep, p.hour, p.min, p.sec);
  out.append(buf);
  // A nonzero nsec guarantees a nonzero digit, so trimming never reaches the dot: 5000000 gives
  // ".005".
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out.append(frac);
  }
}

}  // namespace

void AppendTimeString(std::string& out, const TimeData& t) {
  AppendDateTime(out, t, ' ');
  char buf[96];
  int off = t.offset_sec;
  char sign = off < 0 ? '-' : '+';
  // The sign is already saved, so hours and minutes both come out non-negative: -12600 prints as
  // "-0330".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02d%02d ", sign, off / 3600, off % 3600 / 60);
  out.append(buf);
  out.append(t.zone);
  if (t.has_monotonic) {
    int64_t m = t.monotonic_ns;
    char msign = m < 0 ? '-' : '+';
    // Adding 1 before negating avoids overflow for the smallest int64_t; the 1 is restored in
    // unsigned arithmetic.
    uint64_t um = m < 0 ? static_cast<uint64_t>(-(m + 1)) + 1 : static_cast<uint64_t>(m);
    std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", msign, static_cast<unsigned long long>(um / 1000000000),
                  static_cast<unsigned long long>(um % 1000000000));
    out.append(buf);
  }
}

void AppendRfc3339(std::string& out, const TimeData& t) {
  AppendDateTime(out, t, 'T');
  char buf[96];
  // A zero offset is written as "Z"; others take a colon, so 19800 gives "+05:30".
  if (t.offset_sec == 0) {
    out.push_back('Z');
  } else {
    int off = t.offset_sec;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
    out.append(buf);
  }
}

}  // namespace svc::template_::print
