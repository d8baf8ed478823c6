#pragma once
// Time zones from the host's zone database (TZif files under /usr/share/zoneinfo, or the directory
// named by ZONEINFO), and the proleptic Gregorian calendar over 64-bit second counts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/result.h"

namespace pexo::topdown::builtins::tz {

struct Offset {
  int32_t seconds = 0;  // east of UTC
  std::string abbr;     // empty when the database gives none
};

class Zone {
 public:
  // UTC, offset 0, abbreviation "UTC".
  static std::shared_ptr<const Zone> UTC();
  // The process's local zone (the TZ variable, else /etc/localtime), UTC when neither can be read.
  static std::shared_ptr<const Zone> Local();
  // A zone of the database by name, loaded once per process and cached. Errors: "unknown time zone
  // NAME"; "time: invalid location name" for a name that could leave the database directory.
  static ostrel::Result<std::shared_ptr<const Zone>> Load(const std::string& name);

  // The offset in force at a UTC second count.
  Offset At(int64_t utc) const;
  // The UTC second count of a local wall-clock second count in this zone (the earlier reading in
  // a gap or an overlap is not guaranteed).
  int64_t FromLocal(int64_t local) const;

  struct Type {
    int32_t off;
    bool dst;
    std::string abbr;
  };
  struct Rule;

  Zone() = default;
  ~Zone();

 private:
  friend ostrel::Result<std::shared_ptr<Zone>> ParseTZif(const std::string& data);
  std::vector<int64_t> trans_;
  std::vector<uint8_t> idx_;
  std::vector<Type> types_;
  std::shared_ptr<Rule> rule_;  // for instants after the last transition
};

// Days since 1970-01-01 of a civil date (months and days may be out of range: they normalise).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);
// The civil date of a day count.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d);
// 0 = Sunday.
int WeekdayFromDays(int64_t z);
int DaysInMonth(int64_t y, int m);

}  // namespace pexo::topdown::builtins::tz
