// Schedules of the job scheduler.
//
// A spec is either six cron fields, separated by blanks,
//
//   second minute hour day-of-month month day-of-week
//
// each field being "*" (or "?"), a number, a range "a-b", any of these with a
// step "/n", or a comma-separated list of them; months (jan-dec) and week
// days (sun-sat) may be given by name, in any letter case; days of the week
// run 0 (Sunday) to 6. When both day fields are restricted (neither starts
// with "*" or "?") a day matches either of them, otherwise both.
//
// or one of the descriptors
//
//   @yearly (@annually), @monthly, @weekly, @daily (@midnight), @hourly,
//   @every <duration>
//
// "@every" takes a duration as ParseDuration reads it; a duration below one
// second runs every second, longer ones are cut to whole seconds, and runs
// fall on whole seconds: the first one interval after the schedule is
// entered (cut down to the second), then every interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "service/tools/error.h"

namespace svc::cron {

using TimePoint = std::chrono::system_clock::time_point;

// The time zone cron fields are read in.
enum class Location { Local, UTC };

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t; TimePoint{} when there is none
  // (a date that never comes, such as 30 February).
  virtual TimePoint Next(TimePoint t) const = 0;
};

// "@every": a fixed period in whole seconds.
class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(std::chrono::nanoseconds period);
  TimePoint Next(TimePoint t) const override;
  std::chrono::seconds Period() const { return period_; }

 private:
  std::chrono::seconds period_;
};

// Six cron fields, as bit sets.
class CronSchedule final : public Schedule {
 public:
  struct Fields {
    uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  };
  CronSchedule(Fields f, Location loc) : f_(f), loc_(loc) {}
  TimePoint Next(TimePoint t) const override;
  const Fields& Bits() const { return f_; }

 private:
  bool DayMatches(int mday, int wday) const;
  Fields f_;
  Location loc_;
};

// Parses a spec. Errors name the offending field or duration; "@every" with
// a duration that cannot be read gives the duration parser's error as it is.
Result<std::shared_ptr<const Schedule>> ParseSchedule(std::string_view spec, Location loc = Location::Local);

}  // namespace svc::cron
