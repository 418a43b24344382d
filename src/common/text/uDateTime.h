#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace dorv {

// A local wall-clock moment with millisecond resolution. Internally a count of
// milliseconds since 1899-12-30 00:00, the epoch of the platform's day count,
// so conversions to and from the day count and to "Unix seconds read as if
// local time were UTC" are exact and need no time zone.
class TDateTime {
 public:
  static constexpr int64_t kMsPerDay = 86400000;
  static constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 in the day count

  constexpr TDateTime() = default;

  static constexpr TDateTime fromMs(int64_t pMs) { return TDateTime(pMs); }
  // Builds from calendar fields; throws EConvertError for an invalid date or time.
  static TDateTime encode(int pYear, int pMonth, int pDay, int pHour = 0, int pMinute = 0,
                          int pSecond = 0, int pMs = 0);
  // The day count (days since 1899-12-30, fraction = time of day), rounded to the ms.
  static TDateTime fromDays(double pDays);
  // Unix seconds taken as the local wall clock (no zone conversion).
  static TDateTime fromUnixAsLocal(int64_t pSeconds);
  // A real instant (time_t) converted to the local wall clock of the process's TZ.
  static TDateTime fromTimeT(std::time_t pTime);
  static TDateTime now();

  constexpr int64_t ms() const { return fMs; }
  double toDays() const;
  // Seconds since 1970-01-01 of the wall-clock fields read as UTC (truncated toward -inf).
  int64_t toUnixAsLocal() const;
  // The real instant for this local wall-clock moment (mktime; DST resolved by the C library).
  std::time_t toTimeT() const;

  struct Fields {
    int year, month, day, hour, minute, second, ms;
    int dayOfWeek;  // 1 = Sunday .. 7 = Saturday
  };
  Fields decode() const;
  TDateTime dateOnly() const;

  TDateTime addMs(int64_t pMs) const { return TDateTime(fMs + pMs); }
  TDateTime addSeconds(int64_t pSeconds) const { return TDateTime(fMs + pSeconds * 1000); }
  TDateTime addDays(int64_t pDays) const { return TDateTime(fMs + pDays * kMsPerDay); }

  // Delphi-style format: yyyy yy mm m dd d hh h nn n ss s zzz, anything else
  // literal; text in double or single quotes is copied verbatim.
  std::string format(std::string_view pFormat) const;
  // "yyyy-mm-dd hh:nn:ss.zzz", accepted by PostgreSQL for timestamp values.
  std::string toSqlText() const;
  // "yyyy-mm-ddThh:nn:ss.zzz" without zone.
  std::string toIso8601() const;
  // "yyyy-mm-ddThh:nn:ss.zzzZ": the stored value as written, marked UTC (no conversion).
  std::string toIsoTextZ() const;
  // "dd/mm/yyyy hh:nn:ss", the form in which the platform's servers write date-times as text.
  std::string toRegionalText() const;

  // Reads a PostgreSQL timestamp text ("yyyy-mm-dd hh:nn:ss[.ffffff]" with an
  // optional zone suffix, which is dropped). Throws EConvertError when unreadable.
  static TDateTime fromSqlText(std::string_view pText);

  struct IsoParse;
  // Reads an ISO 8601 text "yyyy-mm-dd[Thh:nn[:ss[.fff]]][Z|+hh:mm|-hh:mm|+hhmm|+hh]".
  // A numeric offset converts the moment to UTC; "Z" or no zone keeps it as written.
  static std::optional<IsoParse> parseIso8601(std::string_view pText);
  // The same for a date-time that must be there (a request's period): unreadable
  // text raises EConvertError "'<text>' is not a valid ISO 8601 date".
  static TDateTime fromIso8601(std::string_view pText);

  friend constexpr auto operator<=>(const TDateTime&, const TDateTime&) = default;

 private:
  explicit constexpr TDateTime(int64_t pMs) : fMs(pMs) {}
  int64_t fMs = 0;
};

struct TDateTime::IsoParse {
  TDateTime value;
  bool hadOffset = false;  // a numeric offset was present and applied
};

// Days from civil date (proleptic Gregorian) relative to 1970-01-01.
int64_t daysFromCivil(int64_t pYear, unsigned pMonth, unsigned pDay);

}  // namespace dorv
