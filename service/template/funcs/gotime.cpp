// Calendar arithmetic, layout formatting and parsing, zoneinfo reading and
// durations. The rules follow the reference-time layouts exactly, including
// their quirks (a "Jan" followed by a lower-case letter is literal text, a
// 5-letter zone abbreviation must end in T, ...), because templates written
// for the reference renderer depend on them.
#include "service/template/funcs/internal/gotime.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace svc::template_::gotime {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Days before the start of month m+1 in a common year. The thirteenth entry lets DaysIn subtract
// neighbours for December too: 365 - 334 = 31. Leap days are added by the code that uses the
// table.
const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Rounds toward negative infinity, where C++ division rounds toward zero. Times before 1970 depend
// on this: second -1 must fall on day -1, but -1 / 86400 gives 0. The remainder taken from this
// quotient is then never negative for a positive b.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes the table at month and month - 1. For March this
// gives 90 - 59 = 31.
int DaysIn(int month, int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[month] - kDaysBefore[month - 1];
}

// Counts days from 1970-01-01 with years that start in March, so a leap day comes last and month
// lengths follow the 153-day pattern over five months. Years are grouped into eras of 400, which
// hold 146097 days. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
// 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Broken-down wall clock time. The month and day count from 1, yday counts from 1 (January 1 is
// 1), and wday counts from 0 for Sunday, matching the order of the day name tables.
struct Civil {
  int64_t year;
  int month, day, hour, min, sec, yday, wday;
};

// Inverse of DaysFromCivil plus the time of day. The argument must already include the zone
// offset, as in Format, because no zone is applied here; TzSet passes plain UTC seconds on
// purpose.
Civil ToCivil(int64_t local_sec) {
  Civil c{};
  const int64_t days = FloorDiv(local_sec, kSecondsPerDay);
  int64_t rem = local_sec - days * kSecondsPerDay;
  c.hour = static_cast<int>(rem / 3600);
  c.min = static_cast<int>(rem % 3600 / 60);
  c.sec = static_cast<int>(rem % 60);
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Removes the leap days that have accumulated within the era before dividing by 365. Without
  // these corrections the last days of long spans would land in the following year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, so values 10 and 11 are January and February. They belong to
  // the next calendar year, which is why y is raised below when the month is 1 or 2.
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += c.month <= 2;
  c.year = y;
  // Day 0 was a Thursday, hence the 4. The second addition of 7 handles negative remainders: for
  // days = -5 the first remainder is -1, which becomes 6, a Saturday.
  c.wday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  c.yday = static_cast<int>(days - DaysFromCivil(y, 1, 1)) + 1;
  return c;
}

// Go's appendInt: zero-padded to width, a minus sign before the padding.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    // Negating as unsigned also works for INT64_MIN, whose positive value does not fit in int64_t.
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  // The loop runs at least once, so zero still produces a digit. Digits come out lowest first and
  // are written back in reverse after the padding.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  // The width is a minimum and counts digits, not the sign: -5 with width 4 gives -0005, and year
  // 12345 with width 4 keeps its five digits.
  for (int w = n; w < width; ++w) b.push_back('0');
  while (n) b.push_back(buf[--n]);
}

// ---- zoneinfo ----

uint32_t Be32(const std::string& d, size_t off) {
  // The casts through uint8_t stop bytes of 0x80 and above from being sign-extended where char is
  // signed. There is no bounds check here, so callers must have made sure that off + 3 lies inside
  // d.
  return (static_cast<uint32_t>(static_cast<uint8_t>(d[off])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[off + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[off + 2])) << 8) | static_cast<uint8_t>(d[off + 3]);
}

// POSIX TZ rule strings ("EST5EDT,M3.2.0,M11.1.0") for instants past the last
// transition of a zoneinfo file.
struct Rule {
  // The kind decides what day means: 1 to 365 without counting February 29 for kJulian, 0 to 365
  // counting it for kDOY, and a weekday with 0 for Sunday for kMonthWeekDay.
  enum Kind { kJulian, kDOY, kMonthWeekDay } kind = kJulian;
  // The week and mon fields matter just for kMonthWeekDay, where week 5 stands for the last such
  // weekday in the month. The time is in seconds from local midnight and may be negative or longer
  // than a day, because TzOffset parses it.
  int day = 0, week = 0, mon = 0, time = 0;
};

// Takes a zone name off the front of s and leaves s alone on failure. A bare name runs up to a
// digit, comma or sign and needs three characters. A name in angle brackets may itself contain
// digits and signs, so "<-03>3" yields "-03" and leaves "3".
bool TzName(std::string_view& s, std::string& name) {
  if (s.empty()) return false;
  if (s[0] != '<') {
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if ((c >= '0' && c <= '9') || c == ',' || c == '-' || c == '+') {
        if (i < 3) return false;
        name = std::string(s.substr(0, i));
        s.remove_prefix(i);
        return true;
      }
    }
    if (s.size() < 3) return false;
    name = std::string(s);
    s = {};
    return true;
  }
  const size_t close = s.find('>');
  if (close == std::string_view::npos) return false;
  name = std::string(s.substr(1, close - 1));
  s.remove_prefix(close + 1);
  return true;
}

bool TzNum(std::string_view& s, int lo, int hi, int& out) {
  if (s.empty()) return false;
  int num = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    num = num * 10 + (s[i] - '0');
    // Checking the upper bound after each digit also keeps num from overflowing on a long run of
    // digits. s is not advanced on failure.
    if (num > hi) return false;
  }
  if (i == 0 || num < lo) return false;
  s.remove_prefix(i);
  out = num;
  return true;
}

// Parses [+-]h[:mm[:ss]] into seconds, with the sign covering the whole value: "-3:30" gives
// -(10800 + 1800) = -12600. Hours go up to 168 because rule times may reach into neighbouring
// days. s can be partly consumed on failure, so a caller has to give up rather than try another
// reading.
bool TzOffset(std::string_view& s, int& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    s.remove_prefix(1);
    neg = true;
  }
  int hours = 0;
  if (!TzNum(s, 0, 24 * 7, hours)) return false;
  int off = hours * 3600;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    int mins = 0;
    if (!TzNum(s, 0, 59, mins)) return false;
    off += mins * 60;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      int secs = 0;
      if (!TzNum(s, 0, 59, secs)) return false;
      off += secs;
    }
  }
  out = neg ? -off : off;
  return true;
}

// Reads one changeover date with an optional "/time" after it. For example "M3.2.0" sets mon 3,
// week 2, day 0 and, having no time part, falls back to 02:00.
bool TzRule(std::string_view& s, Rule& r) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    if (!TzNum(s, 1, 365, r.day)) return false;
    r.kind = Rule::kJulian;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    if (!TzNum(s, 1, 12, r.mon) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TzNum(s, 1, 5, r.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TzNum(s, 0, 6, r.day)) return false;
    r.kind = Rule::kMonthWeekDay;
  } else {
    if (!TzNum(s, 0, 365, r.day)) return false;
    r.kind = Rule::kDOY;
  }
  if (s.empty() || s[0] != '/') {
    r.time = 2 * 3600;
    return true;
  }
  s.remove_prefix(1);
  return TzOffset(s, r.time);
}

// Gives the changeover as seconds since January 1 00:00 UTC of that year. The off argument must be
// the offset in force just before the changeover, because the rule states its time on the clock
// that people are then still using.
int64_t TzRuleTime(int64_t year, const Rule& r, int off) {
  int64_t s = 0;
  switch (r.kind) {
    case Rule::kJulian:
      s = static_cast<int64_t>(r.day - 1) * kSecondsPerDay;
      // This form gives March 1 the number 60 in leap years as well, so from there on a leap year
      // needs one more day.
      if (IsLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case Rule::kDOY:
      s = static_cast<int64_t>(r.day) * kSecondsPerDay;
      break;
    case Rule::kMonthWeekDay: {
      // Zeller's congruence finds the weekday of the first of the month, with March as month 1 and
      // January and February counted in the year before. For March 2024: m1 = 1, yy1 = 20, yy2 =
      // 24, giving 3 + 24 + 6 + 5 - 40 = -2, which becomes 5, a Friday.
      const int64_t m1 = (r.mon + 9) % 12 + 1;
      int64_t yy0 = year;
      if (r.mon <= 2) --yy0;
      const int64_t yy1 = yy0 / 100;
      const int64_t yy2 = yy0 % 100;
      int64_t dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
      if (dow < 0) dow += 7;
      // d is the zero-based day of the month of the first matching weekday. Continuing with March
      // 2024 and Sunday: 0 - 5 + 7 = 2, March 3, and week 2 moves it to 9, March 10.
      int64_t d = r.day - dow;
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; ++i) {
        // Stops before leaving the month, which makes week 5 mean the last matching weekday even
        // when there are just four.
        if (d + 7 >= DaysIn(r.mon, year)) break;
        d += 7;
      }
      d += kDaysBefore[r.mon - 1];
      if (IsLeap(year) && r.mon > 2) ++d;
      s = d * kSecondsPerDay;
      break;
    }
  }
  return s + r.time - off;
}

// Works out the zone in force at sec from a rule string. It returns false for a string it cannot
// parse completely, and out is then left as it was, so Lookup can fall back to the last zone in
// the table.
bool TzSet(std::string_view s, int64_t sec, ZoneType& out) {
  std::string std_name, dst_name;
  int std_off = 0, dst_off = 0;
  if (!TzName(s, std_name) || !TzOffset(s, std_off)) return false;
  // The rule string counts offsets positive to the west, while ZoneType counts them positive to
  // the east. "EST5" therefore becomes -18000.
  std_off = -std_off;
  if (s.empty() || s[0] == ',') {
    out = ZoneType{std_name, std_off, false};
    return true;
  }
  if (!TzName(s, dst_name)) return false;
  if (s.empty() || s[0] == ',') {
    // A daylight name without its own offset is one hour ahead of standard time.
    dst_off = std_off + 3600;
  } else {
    if (!TzOffset(s, dst_off)) return false;
    dst_off = -dst_off;
  }
  std::string_view rules = s.empty() ? std::string_view(",M3.2.0,M11.1.0") : s;
  if (rules[0] != ',' && rules[0] != ';') return false;
  rules.remove_prefix(1);
  Rule start, end;
  if (!TzRule(rules, start) || rules.empty() || rules[0] != ',') return false;
  rules.remove_prefix(1);
  if (!TzRule(rules, end) || !rules.empty()) return false;

  const Civil c = ToCivil(sec);
  // Seconds since the start of the UTC year, the same scale on which TzRuleTime returns its
  // results, so the three values can be compared directly.
  const int64_t ysec = static_cast<int64_t>(c.yday - 1) * kSecondsPerDay + (sec - FloorDiv(sec, kSecondsPerDay) * kSecondsPerDay);
  // Standard time is in force before the start of daylight time and daylight time before its end,
  // so each changeover is converted with the opposite side's offset.
  int64_t start_sec = TzRuleTime(c.year, start, std_off);
  int64_t end_sec = TzRuleTime(c.year, end, dst_off);
  bool dst_is_dst = true, std_is_dst = false;
  // Where daylight time runs across the new year, as in the southern hemisphere, its end comes
  // earlier in the year than its start. Swapping the times together with names, offsets and flags
  // keeps the test below valid: the middle of the year then yields standard time and both ends
  // yield daylight time.
  if (end_sec < start_sec) {
    std::swap(start_sec, end_sec);
    std::swap(std_name, dst_name);
    std::swap(std_off, dst_off);
    std::swap(std_is_dst, dst_is_dst);
  }
  if (ysec < start_sec || ysec >= end_sec) {
    out = ZoneType{std_name, std_off, std_is_dst};
  } else {
    out = ZoneType{dst_name, dst_off, dst_is_dst};
  }
  return true;
}

}  // namespace

// Creates Location objects and fills in their names, zones, transitions and footer rules while
// they are still mutable. The Location functions then hand them out as pointers to const.
struct LocationLoader {
  // The new object has no zones or transitions. Lookup treats an empty zone list as UTC with
  // offset 0, so UTC() needs nothing more than this.
  static std::shared_ptr<Location> Make(std::string name) {
    auto l = std::make_shared<Location>();
    l->name_ = std::move(name);
    return l;
  }

  // Reads TZif data (version 1 to 3) into l; false when it is malformed.
  static bool FromTZif(Location& l, const std::string& d) {
    // The fixed header is 44 bytes long with its six counts starting at byte 20, so this size
    // check also covers the reads made by counts below.
    if (d.size() < 44 || d.compare(0, 4, "TZif") != 0) return false;
    const char version = d[4];
    size_t p = 0;
    auto counts = [&](size_t at, uint32_t c[6]) {
      for (int i = 0; i < 6; ++i) c[i] = Be32(d, at + 20 + 4 * i);
    };
    uint32_t c[6];  // isutcnt isstdcnt leapcnt timecnt typecnt charcnt
    counts(0, c);
    size_t tsize = 4;
    p = 44;
    if (version >= '2') {
      // From version 2 on, the data appears twice: first with 4-byte times, then behind a second
      // header with 8-byte times. This is the length of the first block, which is skipped. The ull
      // factors keep the products of 32-bit counts from wrapping.
      const size_t v1 = c[3] * 5ull + c[4] * 6ull + c[5] + c[2] * 8ull + c[1] + c[0];
      p = 44 + v1;
      if (d.size() < p + 44 || d.compare(p, 4, "TZif") != 0) return false;
      counts(p, c);
      p += 44;
      tsize = 8;
    }
    const size_t timecnt = c[3], typecnt = c[4], charcnt = c[5];
    const size_t need = timecnt * tsize + timecnt + typecnt * 6 + charcnt;
    // Covers the transition, index, type and abbreviation tables in one check, so the loops below
    // can read them without further tests. A file without zone types is refused because Lookup
    // needs a zone to return.
    if (typecnt == 0 || d.size() < p + need) return false;
    const size_t tx_at = p, idx_at = p + timecnt * tsize, type_at = idx_at + timecnt,
                 chars_at = type_at + typecnt * 6;
    for (size_t i = 0; i < typecnt; ++i) {
      const size_t at = type_at + i * 6;
      ZoneType z;
      z.offset = static_cast<int32_t>(Be32(d, at));
      z.dst = d[at + 4] != 0;
      const size_t ai = static_cast<uint8_t>(d[at + 5]);
      // An abbreviation index outside the pool leaves abbr empty, and Format then prints a numeric
      // offset instead.
      if (ai < charcnt) {
        // The index may point into the middle of another name, since abbreviations can share their
        // endings in the pool. The name ends at the next NUL, or at the end of the pool if no NUL
        // comes before that.
        const size_t e = d.find('\0', chars_at + ai);
        z.abbr = d.substr(chars_at + ai, (e == std::string::npos || e > chars_at + charcnt ? chars_at + charcnt : e) -
                                             (chars_at + ai));
      }
      l.zones_.push_back(std::move(z));
    }
    for (size_t i = 0; i < timecnt; ++i) {
      int64_t when;
      if (tsize == 8) {
        when = static_cast<int64_t>((static_cast<uint64_t>(Be32(d, tx_at + 8 * i)) << 32) | Be32(d, tx_at + 8 * i + 4));
      } else {
        when = static_cast<int32_t>(Be32(d, tx_at + 4 * i));
      }
      const uint8_t idx = static_cast<uint8_t>(d[idx_at + i]);
      // Lookup and FirstZone use these indexes on zones_ without checking them, so a bad one has
      // to fail the load here.
      if (idx >= typecnt) return false;
      l.tx_.push_back({when, idx});
    }
    // A file without transitions gets one at the beginning of time. Lookup then finds a last
    // transition at or before the given second, and so also applies a footer rule to such a zone.
    if (l.tx_.empty()) l.tx_.push_back({INT64_MIN, 0});
    if (version >= '2') {
      // The footer follows the leap second records, 12 bytes each in this block, and the two
      // indicator tables. It is a rule string between two newlines, used for times after the last
      // transition; without one extend_ stays empty.
      const size_t footer = p + need + c[2] * 12ull + c[1] + c[0];
      if (footer < d.size() && d[footer] == '\n') {
        const size_t e = d.find('\n', footer + 1);
        if (e != std::string::npos) l.extend_ = d.substr(footer + 1, e - footer - 1);
      }
    }
    return true;
  }

  static std::shared_ptr<Location> FromFile(const std::string& name, const std::string& path) {
    // Zone files are small; anything that is not a regular file of a sane
    // size (a folder such as "America/") is no zone.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return nullptr;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    std::string data(static_cast<size_t>(st.st_size), '\0');
    const size_t n = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    // A short read must not leave the zero filling at the end to be parsed as zone data.
    data.resize(n);
    auto l = Make(name);
    if (!FromTZif(*l, data)) return nullptr;
    return l;
  }

  // Tries the directories in order and takes the first file that parses, so a malformed file in
  // one does not hide a good one in the next. The name is appended as it stands; Load has already
  // refused leading slashes and ".." by the time it calls this.
  static std::shared_ptr<Location> FromZoneDirs(const std::string& name) {
    for (const char* dir : {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
      if (auto l = FromFile(name, dir + name)) return l;
    }
    return nullptr;
  }

  // An unset TZ means the system's zone file. A set TZ may carry a leading colon, which is
  // dropped, and is then an absolute path or a zone name. An empty value, "UTC" or a file that
  // cannot be loaded ends in UTC, so the result is never null.
  static LocationPtr LoadLocal() {
    const char* tz = std::getenv("TZ");
    if (!tz) {
      if (auto l = FromFile("Local", "/etc/localtime")) return l;
    } else {
      std::string s = tz;
      if (!s.empty() && s[0] == ':') s.erase(0, 1);
      if (!s.empty() && s[0] == '/') {
        if (auto l = FromFile("Local", s)) return l;
      } else if (!s.empty() && s != "UTC") {
        if (auto l = FromZoneDirs(s)) {
          l->name_ = "Local";
          return l;
        }
      }
    }
    return Make("UTC");
  }
};

// Make copies the name before it is moved into the zone, so the two statements must stay in this
// order. The single transition at INT64_MIN makes the one zone apply to all times.
std::shared_ptr<const Location> Location::Fixed(std::string name, int offset) {
  auto l = LocationLoader::Make(name);
  l->zones_.push_back(ZoneType{std::move(name), offset, false});
  l->tx_.push_back({INT64_MIN, 0});
  return l;
}

std::shared_ptr<const Location> Location::UTC() {
  static const LocationPtr utc = LocationLoader::Make("UTC");
  return utc;
}

// The zone is determined on the first call and kept for the life of the process, so later changes
// to TZ have no effect.
std::shared_ptr<const Location> Location::Local() {
  static const LocationPtr local = LocationLoader::LoadLocal();
  return local;
}

Result<std::shared_ptr<const Location>> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  // The name becomes part of a file path, so names that could lead out of the zone directories are
  // reported as unknown without touching the disk.
  const bool bad = name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\';
  if (!bad) {
    static std::mutex mu;
    static std::vector<LocationPtr> cache;
    // The lock is held during the file read too, so two threads asking for the same new zone load
    // it once. Names that are not found are not remembered and search the directories again next
    // time.
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : cache) {
      if (l->name() == name) return l;
    }
    if (auto l = LocationLoader::FromZoneDirs(std::string(name))) {
      cache.push_back(l);
      return LocationPtr(l);
    }
  }
  return Error("unknown time zone " + std::string(name));
}

// Picks the zone for times before the first transition. A zone 0 that no transition refers to
// exists for just that purpose. Otherwise, if the first transition enters daylight time, the
// nearest standard zone listed before it is taken, then the first standard zone, then zone 0.
size_t Location::FirstZone() const {
  bool first_used = false;
  for (const auto& t : tx_) {
    if (t.index == 0) first_used = true;
  }
  if (!first_used) return 0;
  if (!tx_.empty() && zones_[tx_[0].index].dst) {
    for (int zi = static_cast<int>(tx_[0].index) - 1; zi >= 0; --zi) {
      if (!zones_[zi].dst) return static_cast<size_t>(zi);
    }
  }
  for (size_t zi = 0; zi < zones_.size(); ++zi) {
    if (!zones_[zi].dst) return zi;
  }
  return 0;
}

ZoneType Location::Lookup(int64_t sec) const {
  if (zones_.empty()) return ZoneType{"UTC", 0, false};
  if (tx_.empty() || sec < tx_[0].when) return zones_[FirstZone()];
  // Binary search over transitions in ascending order. Throughout, tx_[lo].when <= sec, and sec
  // lies before tx_[hi], where hi equal to the size stands for the end of time. The test above
  // establishes this for lo = 0.
  size_t lo = 0, hi = tx_.size();
  while (hi - lo > 1) {
    const size_t m = lo + (hi - lo) / 2;
    if (sec < tx_[m].when) {
      hi = m;
    } else {
      lo = m;
    }
  }
  // After the last recorded transition the footer rule decides. If it is absent or cannot be
  // parsed, the zone of that last transition stays in force.
  if (lo == tx_.size() - 1 && !extend_.empty()) {
    ZoneType z;
    if (TzSet(extend_, sec, z)) return z;
  }
  return zones_[tx_[lo].index];
}

// Here unix_sec is a wall clock reading taken as if it were UTC, so each candidate's offset is
// subtracted to get a real instant. The first pass prefers a zone of that name in force at that
// moment. The second accepts the name regardless: "EST" on a summer date in New York still yields
// -18000.
std::optional<int> Location::LookupName(std::string_view abbr, int64_t unix_sec) const {
  for (const auto& z : zones_) {
    if (z.abbr == abbr) {
      const ZoneType at = Lookup(unix_sec - z.offset);
      if (at.abbr == z.abbr) return at.offset;
    }
  }
  for (const auto& z : zones_) {
    if (z.abbr == abbr) return z.offset;
  }
  return std::nullopt;
}

// ---- Time ----

Time Time::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  Time t = Unix(FloorDiv(ns, 1000000000), ns - FloorDiv(ns, 1000000000) * 1000000000);
  // The first call fixes the zero point of the monotonic reading. Adding 1 below keeps the reading
  // above zero even when no time has passed since then.
  static const auto start = std::chrono::steady_clock::now();
  t.mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() + 1;
  return t;
}

// Brings nsec into 0 to 999999999, which Add and Format rely on. Unix(5, -1) becomes sec 4 and
// nsec 999999999. The result is in the local zone.
Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= 1000000000) {
    const int64_t n = FloorDiv(nsec, 1000000000);
    sec += n;
    nsec -= n * 1000000000;
  }
  Time t;
  t.sec = sec;
  t.nsec = static_cast<int32_t>(nsec);
  t.loc = Location::Local();
  return t;
}

Time Time::In(LocationPtr l) const {
  Time t = *this;
  t.loc = std::move(l);
  return t;
}

// A time without a location counts as UTC. Returning a reference is valid in that case because the
// static pointer inside Location::UTC keeps the object alive after the temporary pointer is gone.
const Location& Time::location() const { return loc ? *loc : *Location::UTC(); }

// Division and remainder take the sign of d, and nsec starts within one second, so a single carry
// or borrow is enough. With nsec 200000000 and d = -500000000, nsec goes to -300000000 and is
// corrected to 700000000 with one second borrowed.
Time Time::Add(int64_t d) const {
  Time t = *this;
  int64_t dsec = d / 1000000000;
  int64_t nsec = t.nsec + d % 1000000000;
  if (nsec >= 1000000000) {
    ++dsec;
    nsec -= 1000000000;
  } else if (nsec < 0) {
    --dsec;
    nsec += 1000000000;
  }
  t.sec += dsec;
  t.nsec = static_cast<int32_t>(nsec);
  if (t.mono_ns) *t.mono_ns += d;
  return t;
}

namespace {

// The elements a layout can contain. The kISO8601 forms are written with a leading Z in the layout
// and the kNum forms with a minus. kFracSecond0 keeps trailing zeros, kFracSecond9 drops them.
enum Std {
  kNone = 0,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// A layout split around its first element: literal text, the element, and the rest. The views
// point into the layout string, which must outlive the chunk.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int digits = 0;    // fractional seconds
  char sep = '.';    // fractional seconds
  std::string_view suffix;
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the first element in the layout. Format and ParseInLocation call it repeatedly on the
// suffix, so both read a layout in the same way. Without an element the entire layout comes back
// as the prefix with kNone, which ends their loops.
Chunk NextChunk(std::string_view layout) {
  auto make = [&](size_t i, Std s, size_t len) {
    return Chunk{layout.substr(0, i), s, 0, '.', layout.substr(i + len)};
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    const std::string_view rest = layout.substr(i);
    switch (c) {
      case 'J':
        if (rest.substr(0, 3) == "Jan") {
          if (rest.substr(0, 7) == "January") return make(i, kLongMonth, 7);
          if (!StartsWithLower(rest.substr(3))) return make(i, kMonth, 3);
        }
        break;
      case 'M':
        if (rest.size() >= 3) {
          if (rest.substr(0, 3) == "Mon") {
            if (rest.substr(0, 6) == "Monday") return make(i, kLongWeekDay, 6);
            if (!StartsWithLower(rest.substr(3))) return make(i, kWeekDay, 3);
          }
          if (rest.substr(0, 3) == "MST") return make(i, kTZ, 3);
        }
        break;
      case '0':
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          // Indexed by the digit after the zero, so "01" is the month, "03" the 12-hour clock and
          // "06" the two-digit year.
          static const Std zx[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return make(i, zx[rest[1] - '1'], 2);
        }
        if (rest.size() >= 3 && rest[1] == '0' && rest[2] == '2') return make(i, kZeroYearDay, 3);
        break;
      case '1':
        // "15" has to be tested before the single "1", or the hour would be read as a month
        // followed by a literal 5. The same goes for "2006" before "2" below.
        if (rest.size() >= 2 && rest[1] == '5') return make(i, kHour, 2);
        return make(i, kNumMonth, 1);
      case '2':
        if (rest.substr(0, 4) == "2006") return make(i, kLongYear, 4);
        return make(i, kDay, 1);
      case '_':
        if (rest.size() >= 2 && rest[1] == '2') {
          // In "_2006" the underscore is literal text in front of a year, not a space-padded day,
          // so it goes into the prefix.
          if (rest.substr(1, 4) == "2006") return Chunk{layout.substr(0, i + 1), kLongYear, 0, '.', layout.substr(i + 5)};
          return make(i, kUnderDay, 2);
        }
        if (rest.size() >= 3 && rest[1] == '_' && rest[2] == '2') return make(i, kUnderYearDay, 3);
        break;
      case '3':
        return make(i, kHour12, 1);
      case '4':
        return make(i, kMinute, 1);
      case '5':
        return make(i, kSecond, 1);
      case 'P':
        if (rest.size() >= 2 && rest[1] == 'M') return make(i, kPM, 2);
        break;
      case 'p':
        if (rest.size() >= 2 && rest[1] == 'm') return make(i, kpm, 2);
        break;
      case '-':
      case 'Z': {
        // numeric zone forms, longest first: -070000 -07:00:00 -0700 -07:00 -07
        static const std::pair<std::string_view, Std> kNum[] = {
            {"070000", kNumSecondsTz}, {"07:00:00", kNumColonSecondsTZ}, {"0700", kNumTZ},
            {"07:00", kNumColonTZ},    {"07", kNumShortTZ}};
        // Runs parallel to kNum: the same index f picks the matching form for a leading Z. The two
        // tables must be kept in the same order.
        static const Std kIso[] = {kISO8601SecondsTZ, kISO8601ColonSecondsTZ, kISO8601TZ, kISO8601ColonTZ,
                                   kISO8601ShortTZ};
        for (size_t f = 0; f < 5; ++f) {
          if (rest.substr(1, kNum[f].first.size()) == kNum[f].first) {
            return make(i, c == '-' ? kNum[f].second : kIso[f], kNum[f].first.size() + 1);
          }
        }
        break;
      }
      case '.':
      case ',':
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          const char ch = rest[1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A run of zeros or nines counts as a fraction unless another digit follows. In ".05"
          // the 5 ends the run, so the dot stays literal and "05" is found next as the seconds.
          if (!IsDigitAt(layout, j)) {
            Chunk k{layout.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9, static_cast<int>(j - (i + 1)), c,
                    layout.substr(j)};
            return k;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout, kNone, 0, '.', {}};
}

// Writes nine digits and cuts them to the wanted number, so the fraction is truncated, not
// rounded. With nsec 120000000, ".000" gives .120 and ".999" gives .12.
void AppendNano(std::string& b, int nsec, const Chunk& k) {
  const bool trim = k.std == kFracSecond9;
  if (trim && (k.digits == 0 || nsec == 0)) return;
  const size_t start = b.size();
  b.push_back(k.sep);
  AppendInt(b, nsec, 9);
  if (k.digits < 9) b.resize(b.size() - 9 + static_cast<size_t>(k.digits));
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    // If every digit kept was a zero, the separator goes too: nsec 5 with ".999" shrinks from .000
    // to nothing.
    if (b.size() > start && b.back() == k.sep) b.pop_back();
  }
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  const ZoneType z = location().Lookup(sec);
  // The zone is looked up once for the instant, and its offset shifts the seconds so that ToCivil
  // returns local fields.
  const Civil c = ToCivil(sec + z.offset);
  std::string b;
  while (!layout.empty()) {
    const Chunk k = NextChunk(layout);
    b.append(k.prefix);
    if (k.std == kNone) break;
    layout = k.suffix;
    switch (k.std) {
      case kYear: {
        // The sign is removed first because the remainder of a negative year would be negative and
        // print a minus.
        int64_t y = c.year < 0 ? -c.year : c.year;
        AppendInt(b, y % 100, 2);
        break;
      }
      case kLongYear:
        AppendInt(b, c.year, 4);
        break;
      case kMonth:
        b.append(kShortMonths[c.month - 1]);
        break;
      case kLongMonth:
        b.append(kLongMonths[c.month - 1]);
        break;
      case kNumMonth:
        AppendInt(b, c.month, 0);
        break;
      case kZeroMonth:
        AppendInt(b, c.month, 2);
        break;
      case kWeekDay:
        b.append(kShortDays[c.wday]);
        break;
      case kLongWeekDay:
        b.append(kLongDays[c.wday]);
        break;
      case kDay:
        AppendInt(b, c.day, 0);
        break;
      case kUnderDay:
        if (c.day < 10) b.push_back(' ');
        AppendInt(b, c.day, 0);
        break;
      case kZeroDay:
        AppendInt(b, c.day, 2);
        break;
      case kUnderYearDay:
        if (c.yday < 100) {
          b.push_back(' ');
          if (c.yday < 10) b.push_back(' ');
        }
        AppendInt(b, c.yday, 0);
        break;
      case kZeroYearDay:
        AppendInt(b, c.yday, 3);
        break;
      case kHour:
        AppendInt(b, c.hour, 2);
        break;
      case kHour12:
      case kZeroHour12: {
        // Midnight and noon both show as 12 on a 12-hour clock.
        int hr = c.hour % 12;
        if (hr == 0) hr = 12;
        AppendInt(b, hr, k.std == kZeroHour12 ? 2 : 0);
        break;
      }
      case kMinute:
        AppendInt(b, c.min, 0);
        break;
      case kZeroMinute:
        AppendInt(b, c.min, 2);
        break;
      case kSecond:
        AppendInt(b, c.sec, 0);
        break;
      case kZeroSecond:
        AppendInt(b, c.sec, 2);
        break;
      case kPM:
        b.append(c.hour >= 12 ? "PM" : "AM");
        break;
      case kpm:
        b.append(c.hour >= 12 ? "pm" : "am");
        break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        const bool iso = k.std == kISO8601TZ || k.std == kISO8601ColonTZ || k.std == kISO8601SecondsTZ ||
                         k.std == kISO8601ShortTZ || k.std == kISO8601ColonSecondsTZ;
        if (iso && z.offset == 0) {
          b.push_back('Z');
          break;
        }
        // The sign is written separately, so hours and minutes are taken from the positive value.
        // An offset of -12600 gives zone = -210, then 210, and prints as -0330. absoffset stays in
        // seconds for the forms that also show those.
        int zone = z.offset / 60;
        int absoffset = z.offset;
        if (zone < 0) {
          b.push_back('-');
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b.push_back('+');
        }
        AppendInt(b, zone / 60, 2);
        if (k.std == kISO8601ColonTZ || k.std == kNumColonTZ || k.std == kISO8601ColonSecondsTZ ||
            k.std == kNumColonSecondsTZ) {
          b.push_back(':');
        }
        if (k.std != kNumShortTZ && k.std != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (k.std == kISO8601SecondsTZ || k.std == kNumSecondsTz || k.std == kNumColonSecondsTZ ||
            k.std == kISO8601ColonSecondsTZ) {
          if (k.std == kNumColonSecondsTZ || k.std == kISO8601ColonSecondsTZ) b.push_back(':');
          AppendInt(b, absoffset % 60, 2);
        }
        break;
      }
      case kTZ:
        if (!z.abbr.empty()) {
          b.append(z.abbr);
          break;
        } else {
          int zone = z.offset / 60;
          if (zone < 0) {
            b.push_back('-');
            zone = -zone;
          } else {
            b.push_back('+');
          }
          AppendInt(b, zone / 60, 2);
          AppendInt(b, zone % 60, 2);
        }
        break;
      case kFracSecond0:
      case kFracSecond9:
        AppendNano(b, nsec, k);
        break;
      case kNone:
        break;
    }
  }
  return b;
}

std::string Time::String() const {
  // This layout leaves out a zero fraction. A monotonic reading follows as seconds with nine
  // decimals, so 1500000000 appears as m=+1.500000000.
  std::string s = Format("2006-01-02 15:04:05.999999999 -0700 MST");
  if (mono_ns) {
    int64_t m = *mono_ns;
    char sign = '+';
    if (m < 0) {
      sign = '-';
      m = -m;
    }
    s += " m=";
    s.push_back(sign);
    AppendInt(s, m / 1000000000, 0);
    s.push_back('.');
    AppendInt(s, m % 1000000000, 9);
  }
  return s;
}

// ---- parsing ----

namespace {

// Takes one or two digits, or exactly two when fixed is set, so "7:30" gives 7 for the layout "3"
// but fails for "03". On failure neither s nor out changes.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Matches a table name at the front of v, ignoring ASCII case, and returns its index from 0. Text
// after the name stays in v, so the short table takes "Jan" from "January" and leaves "uary".
bool LookupName(const char* const* tab, int n, std::string_view& v, int& out) {
  for (int i = 0; i < n; ++i) {
    const std::string_view name = tab[i];
    if (v.size() >= name.size()) {
      bool eq = true;
      for (size_t j = 0; j < name.size() && eq; ++j) eq = Lower(v[j]) == Lower(name[j]);
      if (eq) {
        v.remove_prefix(name.size());
        out = i;
        return true;
      }
    }
  }
  return false;
}

// Leading decimal integer; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Testing before the multiplication keeps x * 10 + 9 within 64 bits. A string without leading
    // digits is not an error: it gives 0 and leaves s as it was, so callers have to compare
    // lengths if they need a digit.
    if (x > (1ull << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (1ull << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

bool Atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q;
  const size_t before = s.size();
  // The whole string must be a number. The saved length catches an empty string or a lone sign,
  // which LeadingInt accepts as 0.
  if (!LeadingInt(s, q) || !s.empty() || before == 0) return false;
  if (q > static_cast<uint64_t>(INT64_MAX)) return false;
  out = neg ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
  return true;
}

void SkipSpaces(std::string_view& s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
}

// Matches literal layout text. A run of spaces in the layout matches one or more spaces in the
// value, or none if the value has ended; other characters must be equal. On a mismatch the value
// stays advanced to that point, and the error message quotes it from there.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      SkipSpaces(prefix);
      SkipSpaces(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Returns the length of a sign plus an hour from 0 to 23, or 0 if there is none: "+3" gives 2,
// "+24" gives 0.
size_t ParseSignedOffset(std::string_view v) {
  if (v.empty() || (v[0] != '-' && v[0] != '+')) return 0;
  std::string_view rest = v.substr(1);
  uint64_t x;
  const size_t before = rest.size();
  if (!LeadingInt(rest, x) || rest.size() == before || x > 23) return 0;
  return v.size() - rest.size();
}

// Sets n to the length of the abbreviation at the front of v. The two mixed-case names are tested
// first because the count of capitals further down would miss them.
bool ParseTimeZone(std::string_view v, size_t& n) {
  if (v.size() < 3) return false;
  if (v.size() >= 4 && (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST")) {
    n = 4;
    return true;
  }
  if (v.substr(0, 3) == "GMT") {
    n = v.size() == 3 ? 3 : 3 + ParseSignedOffset(v.substr(3));
    return true;
  }
  if (v[0] == '+' || v[0] == '-') {
    n = ParseSignedOffset(v);
    return n > 0;
  }
  // Counting stops at six, which is already too long for an abbreviation, and falls to the default
  // case along with counts below three.
  size_t upper = 0;
  for (; upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z'; ++upper) {
  }
  switch (upper) {
    case 5:
      if (v[4] == 'T') {
        n = 5;
        return true;
      }
      return false;
    case 4:
      if (v[3] == 'T' || v.substr(0, 4) == "WITA") {
        n = 4;
        return true;
      }
      return false;
    case 3:
      n = 3;
      return true;
    default:
      return false;
  }
}

// nbytes includes the separator, and digits past the ninth are dropped. The number is then scaled
// up to nanoseconds: ".12" has nbytes 3, so 12 is multiplied by ten seven times and gives
// 120000000.
bool ParseNanos(std::string_view v, size_t nbytes, int& ns, bool& range_err) {
  if (v.empty() || (v[0] != '.' && v[0] != ',')) return false;
  if (nbytes > 10) {
    v = v.substr(0, 10);
    nbytes = 10;
  }
  int64_t n;
  if (!Atoi(v.substr(1, nbytes - 1), n)) return false;
  if (n < 0) {
    range_err = true;
    return true;
  }
  for (size_t i = 0; i < 10 - nbytes; ++i) n *= 10;
  ns = static_cast<int>(n);
  return true;
}

// Unix seconds of a local wall clock time in loc.
int64_t DateToUnix(int64_t year, int month, int day, int hour, int min, int sec, const Location& loc) {
  const int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + min * 60 + sec;
  // The offset depends on the instant being sought, so the wall clock is first read as UTC to get
  // a guess, and a second lookup corrects it. For 03:30 in New York on 2024-03-10, 03:30 UTC still
  // has -18000, but the second lookup at 08:30 UTC finds -14400, and the result is 07:30 UTC.
  const int off1 = loc.Lookup(local).offset;
  if (off1 == 0) return local;
  const int off2 = loc.Lookup(local - off1).offset;
  return local - off2;
}

// The fields of a time as ParseInLocation reads them from the value, before
// they are checked against each other and turned into a Time.
struct ParsedTime {
  bool am = false, pm = false;
  int64_t year = 0;
  // -1 marks a month, day or day of the year that the value did not contain. ResolveDate replaces
  // the missing month and day, while missing clock fields simply count as 0.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  LocationPtr zone;      // a zone the value names outright ("Z", "UTC")
  int zone_offset = -1;  // a numeric offset, when has_offset
  bool has_offset = false;
  std::string zone_name;  // an abbreviation ("CET"), to be looked up
};

// A numeric zone offset ("-0700", "-07:00", "-07", "-070000", "Z" for the
// ISO 8601 forms) from the front of value.
bool ParseNumericZone(Std std, std::string_view& value, ParsedTime& f) {
  if ((std == kISO8601TZ || std == kISO8601ShortTZ || std == kISO8601ColonTZ) && !value.empty() &&
      value[0] == 'Z') {
    value.remove_prefix(1);
    f.zone = Location::UTC();
    return true;
  }
  // Slices the fixed-width fields out first and converts them together below. Forms without
  // seconds keep the preset "00".
  std::string_view sign, hh, mm, ss = "00";
  if (std == kISO8601ColonTZ || std == kNumColonTZ) {
    if (value.size() < 6 || value[3] != ':') {
      return false;
    }
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
    value.remove_prefix(6);
  } else if (std == kNumShortTZ || std == kISO8601ShortTZ) {
    if (value.size() < 3) {
      return false;
    }
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
    value.remove_prefix(3);
  } else if (std == kISO8601ColonSecondsTZ || std == kNumColonSecondsTZ) {
    if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
      return false;
    }
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
    value.remove_prefix(9);
  } else if (std == kISO8601SecondsTZ || std == kNumSecondsTz) {
    if (value.size() < 7) {
      return false;
    }
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
    value.remove_prefix(7);
  } else {
    if (value.size() < 5) {
      return false;
    }
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
    value.remove_prefix(5);
  }
  int h = 0, m = 0, s = 0;
  bool ok = GetNum(hh, true, h) && GetNum(mm, true, m) && GetNum(ss, true, s);
  // "-07:30" gives (7 * 60 + 30) * 60 = 27000, then -27000. has_offset is needed beside the number
  // because -1 is itself a possible offset.
  f.zone_offset = (h * 60 + m) * 60 + s;
  f.has_offset = true;
  if (sign[0] == '-') {
    f.zone_offset = -f.zone_offset;
  } else if (sign[0] != '+') {
    ok = false;
  }
  return ok;
}

// A zone abbreviation ("UTC", "CET", "GMT+3") from the front of value.
bool ParseZoneName(std::string_view& value, ParsedTime& f) {
  // UTC sets the zone outright, so ToTime does not look the name up in the caller's location.
  if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
    f.zone = Location::UTC();
    value.remove_prefix(3);
    return true;
  }
  size_t n = 0;
  if (!ParseTimeZone(value, n)) return false;
  f.zone_name = std::string(value.substr(0, n));
  value.remove_prefix(n);
  return true;
}

// Seconds from the front of value, with the fraction that follows them
// when the layout has no fractional-second element of its own next.
bool ParseSeconds(const Chunk& k, std::string_view& value, ParsedTime& f, const char*& range) {
  if (!GetNum(value, k.std == kZeroSecond, f.sec)) return false;
  if (f.sec < 0 || f.sec >= 60) {
    range = "second";
    return true;
  }
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
    // Looks ahead in the layout. If its next element is a fraction, the digits are left for that
    // element; otherwise they are taken here, so the layout "05" also accepts "07.25".
    const Chunk next = NextChunk(k.suffix);
    if (next.std == kFracSecond0 || next.std == kFracSecond9) return true;
    size_t n = 2;
    while (n < value.size() && IsDigitAt(value, n)) ++n;
    bool range_err = false;
    const bool ok = ParseNanos(value, n, f.nsec, range_err);
    if (range_err) range = "fractional second";
    value.remove_prefix(n);
    return ok;
  }
  return true;
}

// Reads the layout element k from the front of value into f. false: the
// value does not match the element; `range` is set to the name of a field
// that was read but is out of range.
bool ParseElement(const Chunk& k, std::string_view& value, ParsedTime& f, const char*& range) {
  bool ok = true;
  switch (k.std) {
    case kYear: {
      int64_t y;
      if (value.size() < 2 || !Atoi(value.substr(0, 2), y)) {
        ok = false;
        break;
      }
      value.remove_prefix(2);
      // Two-digit years from 69 up belong to the 1900s and the rest to the 2000s: 69 is 1969 and
      // 68 is 2068.
      f.year = y >= 69 ? y + 1900 : y + 2000;
      break;
    }
    case kLongYear:
      if (value.size() < 4 || !IsDigitAt(value, 0) || !Atoi(value.substr(0, 4), f.year)) {
        ok = false;
        break;
      }
      value.remove_prefix(4);
      break;
    case kMonth:
      ok = LookupName(kShortMonths, 12, value, f.month);
      ++f.month;
      break;
    case kLongMonth:
      ok = LookupName(kLongMonths, 12, value, f.month);
      ++f.month;
      break;
    case kNumMonth:
    case kZeroMonth:
      ok = GetNum(value, k.std == kZeroMonth, f.month);
      // The ok test matters because month starts at -1: a value without digits would otherwise be
      // reported as out of range instead of as not matching.
      if (ok && (f.month <= 0 || f.month > 12)) range = "month";
      break;
    case kWeekDay: {
      // The weekday has to be a valid name, but it is not compared with the date.
      int ignored;
      ok = LookupName(kShortDays, 7, value, ignored);
      break;
    }
    case kLongWeekDay: {
      int ignored;
      ok = LookupName(kLongDays, 7, value, ignored);
      break;
    }
    case kDay:
    case kUnderDay:
    case kZeroDay:
      if (k.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      ok = GetNum(value, k.std == kZeroDay, f.day);
      // The day is not checked here because its limit depends on the month and year, which may
      // come later in the value. ResolveDate checks it.
      break;
    case kUnderYearDay:
    case kZeroYearDay:
      for (int i = 0; i < 2; ++i) {
        if (k.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      }
      ok = GetNum3(value, k.std == kZeroYearDay, f.yday);
      break;
    case kHour:
      ok = GetNum(value, false, f.hour);
      if (f.hour < 0 || f.hour >= 24) range = "hour";
      break;
    case kHour12:
    case kZeroHour12:
      ok = GetNum(value, k.std == kZeroHour12, f.hour);
      if (f.hour < 0 || f.hour > 12) range = "hour";
      break;
    case kMinute:
    case kZeroMinute:
      ok = GetNum(value, k.std == kZeroMinute, f.min);
      if (f.min < 0 || f.min >= 60) range = "minute";
      break;
    case kSecond:
    case kZeroSecond: ok = ParseSeconds(k, value, f, range); break;
    case kPM:
    case kpm: {
      if (value.size() < 2) {
        ok = false;
        break;
      }
      const std::string_view p = value.substr(0, 2);
      value.remove_prefix(2);
      if (p == (k.std == kPM ? "PM" : "pm")) {
        f.pm = true;
      } else if (p == (k.std == kPM ? "AM" : "am")) {
        f.am = true;
      } else {
        ok = false;
      }
      break;
    }
    case kISO8601TZ:
    case kISO8601ColonTZ:
    case kISO8601SecondsTZ:
    case kISO8601ShortTZ:
    case kISO8601ColonSecondsTZ:
    case kNumTZ:
    case kNumShortTZ:
    case kNumColonTZ:
    case kNumSecondsTz:
    case kNumColonSecondsTZ: ok = ParseNumericZone(k.std, value, f); break;
    case kTZ: ok = ParseZoneName(value, f); break;
    case kFracSecond0: {
      // The separator plus exactly as many digits as the layout has zeros: ".000" takes four
      // characters.
      const size_t ndigit = 1 + static_cast<size_t>(k.digits);
      if (value.size() < ndigit) {
        ok = false;
        break;
      }
      bool range_err = false;
      ok = ParseNanos(value, ndigit, f.nsec, range_err);
      if (range_err) range = "fractional second";
      value.remove_prefix(ndigit);
      break;
    }
    case kFracSecond9: {
      // This kind of fraction is optional, so its absence counts as a match. If present, up to
      // nine digits are taken however many nines the layout has.
      if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) break;
      size_t i = 0;
      while (i < 9 && i + 1 < value.size() && IsDigitAt(value, i + 1)) ++i;
      bool range_err = false;
      ok = ParseNanos(value, 1 + i, f.nsec, range_err);
      if (range_err) range = "fractional second";
      value.remove_prefix(1 + i);
      break;
    }
    case kNone:
      break;
  }
  return ok;
}

// Completes the date of f: the hour from AM/PM, month and day from the day
// of the year, defaults for missing fields; the error for a date that does
// not exist.
Error ResolveDate(ParsedTime& f, const std::string& full_value) {
  // 12 PM stays 12 and 12 AM becomes 0; other PM hours move up by 12.
  if (f.pm && f.hour < 12) {
    f.hour += 12;
  } else if (f.am && f.hour == 12) {
    f.hour = 0;
  }
  if (f.yday >= 0) {
    int d = 0, m = 0;
    // kDaysBefore describes a common year. In a leap year day 60 is February 29 and is set
    // directly, and later days move down by one. Day 61 becomes 60, which the code below turns
    // into March 1.
    if (IsLeap(f.year)) {
      if (f.yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (f.yday > 31 + 29) {
        --f.yday;
      }
    }
    if (f.yday < 1 || f.yday > 365) return Error("parsing time \"" + full_value + "\": day-of-year out of range");
    if (m == 0) {
      // Dividing by 31 gives the right month or the one before it, and the table test corrects the
      // latter. For day 60: 59 / 31 + 1 = 2, and 59 < 60 raises it to 3, so d = 60 - 59 = 1.
      m = (f.yday - 1) / 31 + 1;
      if (kDaysBefore[m] < f.yday) ++m;
      d = f.yday - kDaysBefore[m - 1];
    }
    if (f.month >= 0 && f.month != m) {
      return Error("parsing time \"" + full_value + "\": day-of-year does not match month");
    }
    f.month = m;
    if (f.day >= 0 && f.day != d) return Error("parsing time \"" + full_value + "\": day-of-year does not match day");
    f.day = d;
  } else {
    if (f.month < 0) f.month = 1;
    if (f.day < 0) f.day = 1;
  }
  // A value without a year has year 0, which IsLeap counts as a leap year, so February 29 is
  // accepted there.
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) {
    return Error("parsing time \"" + full_value + "\": day out of range");
  }
  return Error();
}

// The instant and zone of a resolved f: a named zone as it is, a numeric
// offset as loc's zone when loc has that offset then (else a fixed zone), an
// abbreviation as loc's zone when loc knows it (else a fixed zone, with the
// offset of "GMT+h"), and no zone as a wall clock time in loc.
Time ToTime(const ParsedTime& f, const LocationPtr& loc) {
  Time t;
  t.nsec = f.nsec;
  if (f.zone) {
    t.sec = DateToUnix(f.year, f.month, f.day, f.hour, f.min, f.sec, *f.zone);
    t.loc = f.zone;
    return t;
  }
  const LocationPtr local = loc ? loc : Location::UTC();
  if (f.has_offset) {
    // The wall clock is read as UTC and the offset subtracted: 12:00 at -0700 becomes 19:00 UTC.
    t.sec = DateToUnix(f.year, f.month, f.day, f.hour, f.min, f.sec, *Location::UTC()) - f.zone_offset;
    const ZoneType at = local->Lookup(t.sec);
    // Staying with the caller's location when it agrees keeps its abbreviation and later offset
    // changes available; a fixed zone has neither.
    if (at.offset == f.zone_offset && (f.zone_name.empty() || at.abbr == f.zone_name)) {
      t.loc = local;
    } else {
      t.loc = Location::Fixed(f.zone_name, f.zone_offset);
    }
    return t;
  }
  if (!f.zone_name.empty()) {
    const int64_t utc = DateToUnix(f.year, f.month, f.day, f.hour, f.min, f.sec, *Location::UTC());
    if (auto off = local->LookupName(f.zone_name, utc)) {
      t.sec = utc - *off;
      t.loc = local;
      return t;
    }
    int offset = 0;
    if (f.zone_name.size() > 3 && f.zone_name.compare(0, 3, "GMT") == 0) {
      int64_t h = 0;
      Atoi(std::string_view(f.zone_name).substr(3), h);
      offset = static_cast<int>(h * 3600);
    }
    t.sec = utc;
    t.loc = Location::Fixed(f.zone_name, offset);
    return t;
  }
  t.sec = DateToUnix(f.year, f.month, f.day, f.hour, f.min, f.sec, *local);
  t.loc = local;
  return t;
}

}  // namespace

Result<Time> ParseInLocation(std::string_view layout, std::string_view value, LocationPtr loc) {
  // Both views are advanced while parsing, so the full texts are copied for the error messages.
  const std::string full_layout(layout), full_value(value);
  auto bad = [&](std::string_view elem) {
    return Error("parsing time \"" + full_value + "\" as \"" + full_layout + "\": cannot parse \"" +
                 std::string(value) + "\" as \"" + std::string(elem) + "\"");
  };
  ParsedTime f;
  for (;;) {
    const Chunk k = NextChunk(layout);
    // The element's own text in the layout, found by removing prefix and suffix, for use in the
    // error message.
    const std::string_view stdstr = layout.substr(k.prefix.size(), layout.size() - k.prefix.size() - k.suffix.size());
    if (!Skip(value, k.prefix)) return bad(k.prefix);
    if (k.std == kNone) {
      if (!value.empty()) {
        return Error("parsing time \"" + full_value + "\": extra text: \"" + std::string(value) + "\"");
      }
      break;
    }
    layout = k.suffix;
    const std::string_view hold = value;
    const char* range = nullptr;
    const bool ok = ParseElement(k, value, f, range);
    // The range is tested first because ParseElement may report a bad range together with a
    // successful match.
    if (range) {
      return Error("parsing time \"" + full_value + "\": " + range + " out of range");
    }
    if (!ok) {
      // Elements may consume part of the value before failing. Restoring it makes the message
      // quote the text from where the element began.
      value = hold;
      return bad(stdstr);
    }
  }
  if (Error e = ResolveDate(f, full_value)) return e;
  return ToTime(f, loc);
}

// ---- durations ----

namespace {
// Writes the fraction of v/10^prec without trailing zeros into the front of
// out (built backwards), returning v/10^prec.
uint64_t FmtFrac(std::string& rev, uint64_t v, int prec) {
  // Stays false through the trailing zeros, which are met first. For v = 1500 and prec = 3 it
  // skips two zeros, writes 5 and a dot, and returns 1, so the reversed text reads 1.5.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void FmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}
}  // namespace

std::string DurationString(int64_t d) {
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  // Negating as unsigned also covers INT64_MIN.
  if (neg) u = 0 - u;
  std::string rev;  // built from the end
  // Below one second a smaller unit is chosen so that the number starts with a nonzero digit: 1500
  // prints as 1.5µs. Longer durations use hours, minutes and seconds, and once a larger unit
  // appears the smaller ones are printed even when zero, as in 1h0m0s.
  if (u < 1000000000ull) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1000ull) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ull) {
      prec = 3;
      // The final reversal works on bytes, so the two UTF-8 bytes of this character go in
      // backwards to come out in the right order.
      rev.append("\xB5\xC2");  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    rev.push_back('s');
    u = FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

// Rounds to the nearest multiple of m, with halves going away from zero: for m = 1000, 1499 gives
// 1000, 1500 gives 2000 and -1500 gives -2000. A step of zero or less returns d unchanged.
int64_t DurationRound(int64_t d, int64_t m) {
  if (m <= 0) return d;
  int64_t r = d % m;
  auto less_than_half = [](int64_t x, int64_t y) {
    // The doubling is done unsigned because twice a large remainder would overflow int64_t.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  if (d < 0) {
    r = -r;
    if (less_than_half(r, m)) return d + r;
    int64_t d1;
    // If the multiple further from zero does not fit, the result is held at the limit of the type
    // instead of wrapping to the opposite sign. The positive branch does the same with INT64_MAX.
    if (!__builtin_add_overflow(d, r - m, &d1) && d1 < d) return d1;
    return INT64_MIN;
  }
  if (less_than_half(r, m)) return d - r;
  int64_t d1;
  if (!__builtin_add_overflow(d, m - r, &d1) && d1 > d) return d1;
  return INT64_MAX;
}

}  // namespace svc::template_::gotime
