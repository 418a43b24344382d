/*
 * Converts between calendar fields and a signed millisecond count whose day zero is 1899-12-30,
 * and reads and writes that value as text. encode validates the fields and turns them into days
 * with daysFromCivil plus kUnixEpochDays; decode reverses this with floorDiv and civilFromDays.
 * Both text parsers read fixed-width digits through readDigits and readFraction and end in encode,
 * which performs every range check. Only fromTimeT, now and toTimeT depend on the process's time
 * zone, through localtime_r and mktime.
 */
#include "text/uDateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/uErrors.h"

namespace dorv {

namespace {

constexpr int64_t kMsPerSecond = 1000;

// C++ division truncates toward zero, so the quotient is lowered when there is a remainder and the
// signs differ; for example, -1 divided by 1000 gives -1 rather than 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Howard Hinnant's civil_from_days.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // The algorithm counts years from March (mp 0 is March), so January and February belong to the
  // next civil year.
  return {y + (m <= 2), m, d};
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && isLeap(y)) ? 29 : kDays[m - 1];
}

std::string pad(int64_t v, int width) {
  char buf[32];
  // Zero-pads to width but never truncates, so a year of 12345 with width 4 stays five digits.
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  return buf;
}

// Reads exactly n digits at pos; returns -1 when they are not there.
int readDigits(std::string_view s, size_t& pos, size_t n) {
  // On failure pos is left unchanged.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

// Reads a fraction of a second ("123", "5", "123456") as milliseconds, truncated.
int readFraction(std::string_view s, size_t& pos) {
  int ms = 0, digits = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (digits < 3) ms = ms * 10 + (s[pos] - '0');
    ++digits;
    ++pos;
  }
  if (digits == 0) return -1;
  for (; digits < 3; ++digits) ms *= 10;
  return ms;
}

}  // namespace

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Mirrors civilFromDays: January and February count as months of the previous March-based year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0, and January (index 10) starts at (1530+2)/5 =
  // 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

TDateTime TDateTime::encode(int y, int mo, int d, int h, int mi, int s, int ms) {
  // The month is checked before daysInMonth runs, so an invalid month never indexes kDays; seconds
  // stop at 59, so a leap second is rejected.
  if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h < 0 ||
      h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
    throw EConvertError("Invalid date or time: " + pad(y, 4) + "-" + pad(mo, 2) + "-" + pad(d, 2) +
                        " " + pad(h, 2) + ":" + pad(mi, 2) + ":" + pad(s, 2));
  const int64_t days =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + kUnixEpochDays;
  // Example: 1970-01-01 00:00 gives 0 + 25569 days, so the result is 25569 * kMsPerDay.
  return TDateTime(days * kMsPerDay + ((h * 60LL + mi) * 60 + s) * kMsPerSecond + ms);
}

TDateTime TDateTime::fromDays(double pDays) {
  // The fraction is rounded to the nearest millisecond; 0.5 gives 43200000 ms, which is noon.
  return TDateTime(static_cast<int64_t>(std::llround(pDays * static_cast<double>(kMsPerDay))));
}

TDateTime TDateTime::fromUnixAsLocal(int64_t pSeconds) {
  return TDateTime(kUnixEpochDays * kMsPerDay + pSeconds * kMsPerSecond);
}

TDateTime TDateTime::fromTimeT(std::time_t pTime) {
  std::tm tm{};
  localtime_r(&pTime, &tm);
  // tm_sec may be 60 during a leap second, and encode would throw on it, so it is clamped to 59.
  return encode(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec > 59 ? 59 : tm.tm_sec);
}

TDateTime TDateTime::now() {
  using namespace std::chrono;
  const auto sinceEpoch = system_clock::now().time_since_epoch();
  const auto msTotal = duration_cast<milliseconds>(sinceEpoch).count();
  // floorDiv keeps the millisecond remainder in 0..999 even before 1970; fromTimeT only has whole
  // seconds, so the remainder is added back.
  const std::time_t secs = static_cast<std::time_t>(floorDiv(msTotal, 1000));
  return fromTimeT(secs).addMs(msTotal - static_cast<int64_t>(secs) * 1000);
}

double TDateTime::toDays() const {
  return static_cast<double>(fMs) / static_cast<double>(kMsPerDay);
}

int64_t TDateTime::toUnixAsLocal() const {
  // Rounds toward minus infinity, so -1 ms gives -1 second, not 0.
  return floorDiv(fMs - kUnixEpochDays * kMsPerDay, kMsPerSecond);
}

std::time_t TDateTime::toTimeT() const {
  const Fields f = decode();
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // -1 lets mktime decide whether DST applies; mktime returns -1 if it cannot represent the time.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TDateTime::Fields TDateTime::decode() const {
  // For negative values floorDiv keeps msOfDay in 0..kMsPerDay-1; for example, fMs = -1 gives days
  // -1 and 23:59:59.999 on 1899-12-29.
  const int64_t days = floorDiv(fMs, kMsPerDay);
  int64_t msOfDay = fMs - days * kMsPerDay;
  const Civil c = civilFromDays(days - kUnixEpochDays);
  Fields f{};
  f.year = static_cast<int>(c.year);
  f.month = static_cast<int>(c.month);
  f.day = static_cast<int>(c.day);
  f.hour = static_cast<int>(msOfDay / 3600000);
  msOfDay %= 3600000;
  f.minute = static_cast<int>(msOfDay / 60000);
  msOfDay %= 60000;
  f.second = static_cast<int>(msOfDay / 1000);
  f.ms = static_cast<int>(msOfDay % 1000);
  // 1899-12-30 was a Saturday (7).
  f.dayOfWeek = static_cast<int>(((days % 7) + 7 + 6) % 7) + 1;
  return f;
}

TDateTime TDateTime::dateOnly() const { return TDateTime(floorDiv(fMs, kMsPerDay) * kMsPerDay); }

std::string TDateTime::format(std::string_view pFmt) const {
  const Fields f = decode();
  std::string out;
  size_t i = 0;
  auto run = [&](char c) {
    size_t n = 0;
    while (i + n < pFmt.size() && (pFmt[i + n] | 0x20) == c) ++n;
    return n;
  };
  bool lastWasHour = false;
  while (i < pFmt.size()) {
    const char c = pFmt[i];
    const char lc = static_cast<char>(c | 0x20);
    // Quoted text is copied up to the matching quote, or to the end if there is none; the quote
    // characters themselves are not output.
    if (c == '"' || c == '\'') {
      const size_t end = pFmt.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? pFmt.size() : end;
      out.append(pFmt.substr(i + 1, stop - i - 1));
      i = stop == pFmt.size() ? stop : stop + 1;
      continue;
    }
    // Non-letters get n = 0 and reach the default branch through the '\0' case.
    size_t n = (c >= 'A' && c <= 'z') ? run(lc) : 0;
    switch (n ? lc : '\0') {
      case 'y':
        // One or two y give a two-digit year, and three or more give four digits.
        out += n <= 2 ? pad(f.year % 100, 2) : pad(f.year, 4);
        break;
      case 'm':
        // "m" right after an hour means minutes, as in Delphi.
        if (lastWasHour)
          out += n >= 2 ? pad(f.minute, 2) : std::to_string(f.minute);
        else
          out += n >= 2 ? pad(f.month, 2) : std::to_string(f.month);
        break;
      case 'd':
        out += n >= 2 ? pad(f.day, 2) : std::to_string(f.day);
        break;
      case 'h':
        out += n >= 2 ? pad(f.hour, 2) : std::to_string(f.hour);
        break;
      case 'n':
        out += n >= 2 ? pad(f.minute, 2) : std::to_string(f.minute);
        break;
      case 's':
        out += n >= 2 ? pad(f.second, 2) : std::to_string(f.second);
        break;
      case 'z':
        // "zzz" pads to three digits, while "z" writes 5 ms as "5".
        out += n >= 3 ? pad(f.ms, 3) : std::to_string(f.ms);
        break;
      default:
        out += c;
        n = 1;
        i += 1;
        continue;
    }
    // Any other token clears the flag, so in "hh dd mm" the mm means month.
    lastWasHour = (lc == 'h');
    i += n;
  }
  return out;
}

// Uses "nn" because "mm" after "dd " would be read as the month.
std::string TDateTime::toSqlText() const { return format("yyyy-mm-dd hh:nn:ss.zzz"); }

std::string TDateTime::toIso8601() const { return format("yyyy-mm-dd\"T\"hh:nn:ss.zzz"); }

std::string TDateTime::toIsoTextZ() const {
  const Fields f = decode();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", f.year, f.month, f.day,
                f.hour, f.minute, f.second, f.ms);
  return buf;
}

std::string TDateTime::toRegionalText() const {
  const Fields f = decode();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", f.day, f.month, f.year, f.hour,
                f.minute, f.second);
  return buf;
}

// Wraps parseIso8601 and drops hadOffset; a numeric offset has already been applied to the value.
TDateTime TDateTime::fromIso8601(std::string_view pText) {
  const auto parsed = parseIso8601(pText);
  if (!parsed) {
    std::string message = "'";
    message.append(pText).append("' is not a valid ISO 8601 date");
    throw EConvertError(message);
  }
  return parsed->value;
}

TDateTime TDateTime::fromSqlText(std::string_view s) {
  size_t pos = 0;
  // fail always throws; its declared TDateTime return type lets "return fail()" compile.
  auto fail = [&]() -> TDateTime {
    throw EConvertError("'" + std::string(s) + "' is not a valid date and time");
  };
  const int y = readDigits(s, pos, 4);
  if (y < 0 || pos >= s.size() || s[pos++] != '-') return fail();
  const int mo = readDigits(s, pos, 2);
  if (mo < 0 || pos >= s.size() || s[pos++] != '-') return fail();
  const int d = readDigits(s, pos, 2);
  if (d < 0) return fail();
  int h = 0, mi = 0, sec = 0, ms = 0;
  // The time part is optional and so are the seconds, so a date alone gives midnight.
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    ++pos;
    h = readDigits(s, pos, 2);
    if (h < 0 || pos >= s.size() || s[pos++] != ':') return fail();
    mi = readDigits(s, pos, 2);
    if (mi < 0) return fail();
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      sec = readDigits(s, pos, 2);
      if (sec < 0) return fail();
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        ms = readFraction(s, pos);
        if (ms < 0) return fail();
      }
    }
  }
  // A zone suffix (timestamptz output) is dropped: the value is taken as written.
  if (pos < s.size() && s[pos] != '+' && s[pos] != '-' && s[pos] != 'Z') return fail();
  // Out-of-range fields such as month 13 pass the digit checks above and fail here with encode's
  // message.
  return encode(y, mo, d, h, mi, sec, ms);
}

std::optional<TDateTime::IsoParse> TDateTime::parseIso8601(std::string_view s) {
  size_t pos = 0;
  const int y = readDigits(s, pos, 4);
  if (y < 0 || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  const int mo = readDigits(s, pos, 2);
  if (mo < 0 || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  const int d = readDigits(s, pos, 2);
  if (d < 0) return std::nullopt;
  int h = 0, mi = 0, sec = 0, ms = 0;
  // Unlike fromSqlText, this also accepts lowercase "t" and a comma as the decimal separator.
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == 't' || s[pos] == ' ')) {
    ++pos;
    h = readDigits(s, pos, 2);
    if (h < 0 || pos >= s.size() || s[pos++] != ':') return std::nullopt;
    mi = readDigits(s, pos, 2);
    if (mi < 0) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      sec = readDigits(s, pos, 2);
      if (sec < 0) return std::nullopt;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        ms = readFraction(s, pos);
        if (ms < 0) return std::nullopt;
      }
    }
  }
  IsoParse result;
  // encode's exception becomes nullopt, so this parser reports bad ranges without throwing.
  try {
    result.value = encode(y, mo, d, h, mi, sec, ms);
  } catch (const EConvertError&) {
    return std::nullopt;
  }
  if (pos == s.size()) return result;
  // "Z" must be the last character; "Z" and no zone both leave hadOffset false.
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return result;
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const int sign = s[pos++] == '+' ? 1 : -1;
  const int oh = readDigits(s, pos, 2);
  if (oh < 0 || oh > 23) return std::nullopt;
  int om = 0;
  // Minutes are optional, and the colon is too: "+05" gives 0 minutes, while "+0530" and "+05:30"
  // both give 30.
  if (pos < s.size()) {
    if (s[pos] == ':') ++pos;
    om = readDigits(s, pos, 2);
    if (om < 0 || om > 59) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: "+02:00" takes off 7200 seconds, and "-05:00" adds
  // 18000.
  result.value = result.value.addSeconds(-sign * (oh * 3600LL + om * 60LL));
  result.hadOffset = true;
  return result;
}

}  // namespace dorv
