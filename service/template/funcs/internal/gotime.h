// Calendar time with the reference-time layout strings templates use
// ("2006-01-02 15:04:05 MST"), time zones read from the system's zoneinfo
// files, durations ("1h30m") and their text form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/tools/duration.h"
#include "service/tools/error.h"

namespace svc::template_::gotime {

// One zone of a location: its abbreviation, offset east of UTC and DST flag.
struct ZoneType {
  std::string abbr;
  int offset = 0;
  bool dst = false;
};

// A named set of zone rules. Immutable once loaded; shared between times.
class Location {
 public:
  // A location with a single fixed offset. An empty name prints as the
  // numeric offset.
  static std::shared_ptr<const Location> Fixed(std::string name, int offset);
  static std::shared_ptr<const Location> UTC();
  // The process's local zone: the TZ variable, else /etc/localtime, else UTC.
  static std::shared_ptr<const Location> Local();
  // "" and "UTC" give UTC, "Local" the local zone, other names are read
  // from the zoneinfo folders. Unknown names are an error.
  static Result<std::shared_ptr<const Location>> Load(std::string_view name);

  const std::string& name() const { return name_; }
  // Zone in effect at the given Unix second.
  ZoneType Lookup(int64_t unix_sec) const;
  // Offset of the zone called abbr in effect at unix_sec, if this location
  // has one by that name.
  std::optional<int> LookupName(std::string_view abbr, int64_t unix_sec) const;

 private:
  friend struct LocationLoader;
  struct Transition {
    int64_t when;
    uint8_t index;
  };
  size_t FirstZone() const;
  bool ExtendLookup(int64_t sec, ZoneType& out) const;

  std::string name_;
  std::vector<ZoneType> zones_;
  std::vector<Transition> tx_;
  std::string extend_;
};

using LocationPtr = std::shared_ptr<const Location>;

// An instant with a location for display. The zero value is
// January 1, year 1, 00:00:00 UTC.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // year 1 in Unix seconds
  int64_t sec = kZeroUnix;                            // Unix seconds
  int32_t nsec = 0;                                   // 0..999999999
  LocationPtr loc;                                    // null means UTC
  // Monotonic clock reading, shown by String() as " m=+1.234567890".
  std::optional<int64_t> mono_ns;

  static Time Now();
  static Time Unix(int64_t sec, int64_t nsec = 0);

  Time In(LocationPtr l) const;
  const Location& location() const;
  std::string Format(std::string_view layout) const;
  // The default text form: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;
  Time Add(int64_t duration_ns) const;
  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
};

// Parses value by layout; zone-less values are taken in loc.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, LocationPtr loc);

// Durations in nanoseconds, read by the service's one duration reader.
inline Result<int64_t> ParseDuration(std::string_view s) {
  auto d = svc::ParseDuration(s);
  if (!d) return d.error();
  return d->count();
}
std::string DurationString(int64_t d);
// Rounds d to the nearest multiple of m, halves away from zero.
int64_t DurationRound(int64_t d, int64_t m);

}  // namespace svc::template_::gotime
