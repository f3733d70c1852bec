// Date functions and the methods of time values.
#include "service/template/funcs/internal/common.h"
#include "service/template/funcs/internal/gotime.h"

namespace svc::template_::funcs {
namespace {

using gotime::Location;
using gotime::LocationPtr;
using gotime::Time;

// Resolves the location at this very instant and stores just the offset and abbreviation it gives.
// Daylight-saving rules do not survive the step, which is why FromData can rebuild no more than a
// fixed zone.
TimeData ToData(const Time& t) {
  TimeData d;
  d.unix_sec = t.sec;
  d.nsec = t.nsec;
  const auto z = t.location().Lookup(t.sec);
  d.offset_sec = z.offset;
  // A zone without an abbreviation gets its numeric offset as its name, formatted through a
  // temporary fixed-zone time: an offset of 19800 seconds becomes +0530.
  d.zone = z.abbr.empty() ? Time{t.sec, t.nsec, Location::Fixed("", z.offset), {}}.Format("-0700") : z.abbr;
  if (t.mono_ns) {
    d.has_monotonic = true;
    d.monotonic_ns = *t.mono_ns;
  }
  return d;
}

// The inverse of ToData. The monotonic reading is carried back too, because "ago" prefers it over
// the wall clock.
Time FromData(const TimeData& d) {
  Time t;
  t.sec = d.unix_sec;
  t.nsec = d.nsec;
  t.loc = Location::Fixed(d.zone, d.offset_sec);
  if (d.has_monotonic) t.mono_ns = d.monotonic_ns;
  return t;
}

Value TimeValue(const Time& t) { return Value::Time(ToData(t)); }

// The instant a date function is given: a time, or Unix seconds as int,
// int32 or int64; anything else means now.
Time DateArg(const Value& v, bool accept_int32) {
  if (v.kind() == Kind::Time) return FromData(v.AsTime());
  if (v.kind() == Kind::Int) {
    const IntType t = v.int_type();
    // The caller decides about int32: DateInZone passes true, "ago" passes false, so there an
    // int32 counts as the current time. Other integer types fall through in both cases.
    if (t == IntType::Int || t == IntType::Int64 || (accept_int32 && t == IntType::Int32)) {
      return Time::Unix(v.AsInt());
    }
  }
  return Time::Now();
}

Value DateInZone(std::string_view layout, const Value& date, std::string_view zone) {
  auto loc = Location::Load(zone);
  // A zone name that cannot be loaded is not reported; the date is rendered in UTC instead.
  const LocationPtr l = loc ? *loc : Location::UTC();
  return Value::String(DateArg(date, true).In(l).Format(layout));
}

// Methods of time.Time a template can call.
std::optional<Result<Value>> TimeMethod(const TimeData& d, std::string_view name, std::span<const Value> args) {
  const Time t = FromData(d);
  // num and i64 differ in the integer type the template receives. That matters downstream:
  // "duration" and "durationRound" accept int64 but treat other integer types as zero.
  auto num = [](int64_t v) -> std::optional<Result<Value>> { return Result<Value>(Value::Int(v)); };
  auto i64 = [](int64_t v) -> std::optional<Result<Value>> { return Result<Value>(Value::Int64(v)); };
  // Seconds shifted to the value's own wall clock, so that hour, minute and second can be taken by
  // plain arithmetic.
  const int64_t local = t.sec + d.offset_sec;
  if (name == "Unix") return i64(t.sec);
  // The nanoseconds count forward from the second, also before 1970: sec -1 with nsec 500000000
  // gives -1000 + 500 = -500.
  if (name == "UnixMilli") return i64(t.sec * 1000 + t.nsec / 1000000);
  if (name == "UnixMicro") return i64(t.sec * 1000000 + t.nsec / 1000);
  if (name == "UnixNano") return i64(t.sec * 1000000000 + t.nsec);
  if (name == "Nanosecond") return num(t.nsec);
  if (name == "IsZero") return Result<Value>(Value::Bool(t.sec == Time::kZeroUnix && t.nsec == 0));
  if (name == "String") return Result<Value>(Value::String(t.String()));
  if (name == "UTC") {
    Time u = t;
    u.loc = Location::UTC();
    return Result<Value>(TimeValue(u));
  }
  if (name == "Local") return Result<Value>(TimeValue(t.In(Location::Local())));
  if (name == "Format") {
    if (args.size() != 1 || args[0].kind() != Kind::String) {
      return Result<Value>(Fail("wrong number or type of args for Format"));
    }
    return Result<Value>(Value::String(t.Format(args[0].AsString())));
  }
  // Calendar fields are read back from formatted text, which leaves leap years and month lengths
  // to Format. The layouts are pieces of the reference time: 2006 is the year, 2 the day, 002 the
  // day of the year.
  if (name == "Year") return num(std::stoll(t.Format("2006")));
  if (name == "Day") return num(std::stoll(t.Format("2")));
  // The second modulo brings negative remainders into 0..86399. For local = -1 the steps are -1,
  // 86399, 86399, and the division by 3600 gives hour 23.
  if (name == "Hour") return num(((local % 86400) + 86400) % 86400 / 3600);
  if (name == "Minute") return num(((local % 3600) + 3600) % 3600 / 60);
  if (name == "Second") return num(((local % 60) + 60) % 60);
  if (name == "YearDay") return num(std::stoll(t.Format("002")));
  if (name == "Month") return Result<Value>(Value::String(t.Format("January")));
  if (name == "Weekday") return Result<Value>(Value::String(t.Format("Monday")));
  // An empty optional means there is no such method, as opposed to a method that was found and
  // failed.
  return std::nullopt;
}

}  // namespace

// The lambdas index and unwrap their arguments without checking count or kind, so they depend on
// the parameter list declared beside them. Change the two together.
void RegisterDates(FuncMap& m) {
  const std::string_view S = kStringType, A = kAnyType, T = kTimeType;
  m.Add("now", {}, false, [](Args) -> Result<Value> { return TimeValue(Time::Now()); });
  m.Add("date", {S, A}, false,
        [](Args a) -> Result<Value> { return DateInZone(a[0].AsString(), a[1], "Local"); });
  for (const char* name : {"dateInZone", "date_in_zone"}) {
    m.Add(name, {S, A, S}, false,
          [](Args a) -> Result<Value> { return DateInZone(a[0].AsString(), a[1], a[2].AsString()); });
  }
  m.Add("htmlDate", {A}, false, [](Args a) -> Result<Value> { return DateInZone("2006-01-02", a[0], "Local"); });
  m.Add("htmlDateInZone", {A, S}, false,
        [](Args a) -> Result<Value> { return DateInZone("2006-01-02", a[0], a[1].AsString()); });
  for (const char* name : {"dateModify", "date_modify"}) {
    m.Add(name, {S, T}, false, [](Args a) -> Result<Value> {
      auto d = gotime::ParseDuration(a[0].AsString());
      // A duration that does not parse leaves the time as it was; the "must" variants below return
      // the parse error instead.
      if (!d) return a[1];
      return TimeValue(FromData(a[1].AsTime()).Add(*d));
    });
  }
  for (const char* name : {"mustDateModify", "must_date_modify"}) {
    m.Add(name, {S, T}, false, [](Args a) -> Result<Value> {
      auto d = gotime::ParseDuration(a[0].AsString());
      if (!d) return d.error();
      return TimeValue(FromData(a[1].AsTime()).Add(*d));
    });
  }
  m.Add("ago", {A}, false, [](Args a) -> Result<Value> {
    const Time t = DateArg(a[0], false);
    const Time now = Time::Now();
    int64_t since;
    // The monotonic difference is immune to clock adjustments but needs a reading on both sides;
    // otherwise the wall clock is used.
    if (t.mono_ns && now.mono_ns) {
      since = *now.mono_ns - *t.mono_ns;
    } else {
      // The nanosecond part may be negative and then borrows from the seconds: from 10.9 s to 12.1
      // s is 2000000000 - 800000000 = 1200000000.
      since = (now.sec - t.sec) * 1000000000 + (now.nsec - t.nsec);
    }
    return Value::String(gotime::DurationString(gotime::DurationRound(since, 1000000000)));
  });
  m.Add("toDate", {S, S}, false, [](Args a) -> Result<Value> {
    auto t = gotime::ParseInLocation(a[0].AsString(), a[1].AsString(), Location::Local());
    if (!t) {
      // A text that does not parse yields a default time in UTC, so the template goes on;
      // mustToDate returns the error.
      Time zero;
      zero.loc = Location::UTC();
      return TimeValue(zero);
    }
    return TimeValue(*t);
  });
  m.Add("mustToDate", {S, S}, false, [](Args a) -> Result<Value> {
    auto t = gotime::ParseInLocation(a[0].AsString(), a[1].AsString(), Location::Local());
    if (!t) return t.error();
    return TimeValue(*t);
  });
  m.Add("unixEpoch", {T}, false,
        [](Args a) -> Result<Value> { return Value::String(std::to_string(a[0].AsTime().unix_sec)); });
  m.Add("duration", {A}, false, [](Args a) -> Result<Value> {
    // Stays zero for text that is not a decimal integer and for kinds other than string and int64,
    // a plain int included.
    int64_t n = 0;
    if (a[0].kind() == Kind::String) {
      auto p = ParseInt(a[0].AsString(), 10);
      n = p ? *p : 0;
    } else if (a[0].kind() == Kind::Int && a[0].int_type() == IntType::Int64) {
      n = a[0].AsInt();
    }
    // Multiplying as unsigned makes an oversized count wrap around instead of being undefined
    // signed overflow.
    return Value::String(
        gotime::DurationString(static_cast<int64_t>(static_cast<uint64_t>(n) * 1000000000ull)));
  });
  m.Add("durationRound", {A}, false, [](Args a) -> Result<Value> {
    // Text is parsed as a duration, an int64 is taken as nanoseconds, and a time stands for its
    // age. Other input counts as zero.
    int64_t d = 0;
    const Value& v = a[0];
    if (v.kind() == Kind::String) {
      auto p = gotime::ParseDuration(v.AsString());
      d = p ? *p : 0;
    } else if (v.kind() == Kind::Int && v.int_type() == IntType::Int64) {
      d = v.AsInt();
    } else if (v.kind() == Kind::Time) {
      const Time now = Time::Now();
      d = (now.sec - v.AsTime().unix_sec) * 1000000000 + (now.nsec - v.AsTime().nsec);
    }
    uint64_t u = static_cast<uint64_t>(d);
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
    // fit in an int64.
    if (d < 0) u = 0 - u;
    // Months are a flat 30 days and years a flat 365, so the larger units are approximate.
    const uint64_t second = 1000000000ull, minute = 60 * second, hour = 60 * minute, day = 24 * hour,
                   month = 30 * day, year = 365 * day;
    std::string out;
    // The largest unit strictly exceeded wins and the rest is cut off: 90 minutes give 1h, while
    // exactly 60 minutes do not exceed an hour and give 60m.
    if (u > year) {
      out = std::to_string(u / year) + "y";
    } else if (u > month) {
      out = std::to_string(u / month) + "mo";
    } else if (u > day) {
      out = std::to_string(u / day) + "d";
    } else if (u > hour) {
      out = std::to_string(u / hour) + "h";
    } else if (u > minute) {
      out = std::to_string(u / minute) + "m";
    } else if (u > second) {
      out = std::to_string(u / second) + "s";
    } else {
      out = "0s";
    }
    return Value::String(std::move(out));
  });
  m.time_methods = TimeMethod;
}

}  // namespace svc::template_::funcs
