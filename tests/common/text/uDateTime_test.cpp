/*
 * Tests for TDateTime, a date-time stored as a day count. Day 0 is 1899-12-30 and the fraction is
 * the time of day. Most cases build values with encode and check them against that count, against
 * Unix seconds and against text formats and parsers. One fixture sets the process time zone to
 * Europe/Berlin so the local-time conversions can be checked across a DST change, then restores
 * the zone.
 */
#include "text/uDateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/uErrors.h"

using dorv::TDateTime;

TEST(TDateTime, DayCountRoundTripsAndMatchesThePlatformEpoch) {
  EXPECT_EQ(TDateTime::encode(1899, 12, 30).toDays(), 0.0);
  // Unix day 0 sits 25569 days after the base date, which ties the day count to the Unix epoch.
  EXPECT_EQ(TDateTime::encode(1970, 1, 1).toDays(), 25569.0);
  const TDateTime t = TDateTime::encode(2024, 9, 5, 8, 30, 15, 250);
  EXPECT_EQ(TDateTime::fromDays(t.toDays()), t);
  // Noon adds half a day, so 2024-09-05 12:00 is 45540 + 0.5.
  EXPECT_DOUBLE_EQ(TDateTime::encode(2024, 9, 5, 12).toDays(), 45540.5);
}

TEST(TDateTime, UnixSecondsReadTheWallClockAsUtc) {
  const TDateTime t = TDateTime::encode(2024, 9, 5, 8, 0, 0);
  // The wall-clock time is counted as if it were UTC, so 08:00 on 2024-09-05 gives exactly
  // 1725523200 with no zone shift.
  EXPECT_EQ(t.toUnixAsLocal(), 1725523200);
  EXPECT_EQ(TDateTime::fromUnixAsLocal(1725523200), t);
  // Half a second before the epoch yields -1, so the seconds are floored rather than truncated
  // toward zero.
  EXPECT_EQ(TDateTime::encode(1969, 12, 31, 23, 59, 59, 500).toUnixAsLocal(), -1);
}

TEST(TDateTime, FormatsDelphiStyle) {
  const TDateTime t = TDateTime::encode(2024, 9, 5, 8, 7, 6, 45);
  struct Case {
    const char* fmt;
    const char* expected;
  } cases[] = {
      {"dd/mm/yyyy hh:nn:ss", "05/09/2024 08:07:06"},
      {"dd/mm HH:nn:ss", "05/09 08:07:06"},
      {"yyyymmdd", "20240905"},
      {"yyyy-mm-dd\"T\"hh:nn:ss.zzz", "2024-09-05T08:07:06.045"},
      {"hh:mm", "08:07"},
      {"d/m/yy", "5/9/24"},
  };
  // In the table "mm" after "hh" means minutes, "HH" acts like "hh", quoted text such as "T" is
  // copied as written, and "zzz" pads milliseconds to three digits.
  for (const auto& c : cases) EXPECT_EQ(t.format(c.fmt), c.expected) << c.fmt;
  EXPECT_EQ(t.toSqlText(), "2024-09-05 08:07:06.045");
}

TEST(TDateTime, EncodeRejectsImpossibleDates) {
  EXPECT_THROW(TDateTime::encode(2023, 2, 29), dorv::EConvertError);
  EXPECT_NO_THROW(TDateTime::encode(2024, 2, 29));
  EXPECT_THROW(TDateTime::encode(2024, 1, 1, 24), dorv::EConvertError);
}

TEST(TDateTime, ReadsSqlTimestamps) {
  EXPECT_EQ(TDateTime::fromSqlText("2024-09-05 08:07:06"), TDateTime::encode(2024, 9, 5, 8, 7, 6));
  // Six fractional digits are cut to milliseconds: .123456 becomes 123 ms.
  EXPECT_EQ(TDateTime::fromSqlText("2024-09-05 08:07:06.123456"),
            TDateTime::encode(2024, 9, 5, 8, 7, 6, 123));
  // A one-digit fraction .5 means 500 ms, and the trailing "-03" zone suffix is dropped without
  // shifting the clock time.
  EXPECT_EQ(TDateTime::fromSqlText("2024-09-05 08:07:06.5-03"),
            TDateTime::encode(2024, 9, 5, 8, 7, 6, 500));
  EXPECT_EQ(TDateTime::fromSqlText("2024-09-05"), TDateTime::encode(2024, 9, 5));
  EXPECT_THROW(TDateTime::fromSqlText("05/09/2024"), dorv::EConvertError);
  EXPECT_THROW(TDateTime::fromSqlText(""), dorv::EConvertError);
}

TEST(TDateTime, ParsesIso8601WithAndWithoutZone) {
  struct Case {
    const char* text;
    bool ok;
    TDateTime expected;
    bool offset;
  } cases[] = {
      {"2024-09-05T08:00:00", true, TDateTime::encode(2024, 9, 5, 8), false},
      {"2024-09-05T08:00:00Z", true, TDateTime::encode(2024, 9, 5, 8), false},
      {"2024-09-05T08:00:00.250Z", true, TDateTime::encode(2024, 9, 5, 8, 0, 0, 250), false},
      {"2024-09-05T08:00:00-03:00", true, TDateTime::encode(2024, 9, 5, 11), true},
      {"2024-09-05T23:30:00+01:00", true, TDateTime::encode(2024, 9, 5, 22, 30), true},
      {"2024-09-05T01:00:00+0300", true, TDateTime::encode(2024, 9, 4, 22), true},
      {"2024-09-05", true, TDateTime::encode(2024, 9, 5), false},
      {"2024-09-05T08:00", true, TDateTime::encode(2024, 9, 5, 8), false},
      {"2024-13-05T08:00:00", false, {}, false},
      {"2024-09-05T08:00:00X", false, {}, false},
      {"05/09/2024 08:00:00", false, {}, false},
      {"", false, {}, false},
  };
  for (const auto& c : cases) {
    // Results with an offset are converted to UTC: 08:00-03:00 becomes 11:00. 01:00+0300 goes back
    // to 22:00 the day before. A bare "Z" does not set hadOffset.
    const auto parsed = TDateTime::parseIso8601(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->value, c.expected) << c.text;
    EXPECT_EQ(parsed->hadOffset, c.offset) << c.text;
  }
}

TEST(TDateTime, DayOfWeekAndDateOnly) {
  const TDateTime t = TDateTime::encode(2024, 9, 5, 13, 45);  // a Thursday
  // Thursday is 5, so the count starts at Sunday = 1.
  EXPECT_EQ(t.decode().dayOfWeek, 5);
  EXPECT_EQ(t.dateOnly(), TDateTime::encode(2024, 9, 5));
  // Before the base date, dateOnly still keeps the same calendar day, 1899-12-29.
  EXPECT_EQ(TDateTime::encode(1899, 12, 29, 18).dateOnly(), TDateTime::encode(1899, 12, 29));
}

class TDateTimeZone : public ::testing::Test {
 protected:
  // Saves TZ and whether it was set at all. TearDown can then unset it rather than setting it to
  // an empty string, which keeps later tests in their original zone.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    fOld = old ? old : "";
    fHad = old != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (fHad)
      setenv("TZ", fOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string fOld;
  bool fHad = false;
};

TEST_F(TDateTimeZone, LocalConversionsFollowTheDstChange) {
  // 2024-03-31 02:00 CET -> 03:00 CEST. 00:30 UTC is 01:30 local, 01:30 UTC is 03:30 local.
  EXPECT_EQ(TDateTime::fromTimeT(1711845000), TDateTime::encode(2024, 3, 31, 1, 30));
  // One real hour later, 1711848600 - 1711845000 = 3600 s, the wall clock jumps from 01:30 to
  // 03:30.
  EXPECT_EQ(TDateTime::fromTimeT(1711848600), TDateTime::encode(2024, 3, 31, 3, 30));
  EXPECT_EQ(TDateTime::encode(2024, 3, 31, 3, 30).toTimeT(), 1711848600);
  // The wall-clock arithmetic of the day count is unaffected by the gap.
  EXPECT_EQ(TDateTime::encode(2024, 3, 31, 3, 30).toUnixAsLocal() -
                TDateTime::encode(2024, 3, 31, 1, 30).toUnixAsLocal(),
            7200);
  const std::time_t real = std::time(nullptr);
  // A round trip through the present time checks that fromTimeT and toTimeT undo each other away
  // from the gap.
  EXPECT_EQ(TDateTime::fromTimeT(real).toTimeT(), real);
}

TEST(DateTime, TextFormsOfReplies) {
  const TDateTime t = TDateTime::encode(2024, 9, 5, 14, 3, 7, 45);
  EXPECT_EQ(t.toIsoTextZ(), "2024-09-05T14:03:07.045Z");
  // Regional text is day/month/year with zero padding and always shows the time, even at midnight.
  EXPECT_EQ(t.toRegionalText(), "05/09/2024 14:03:07");
  EXPECT_EQ(TDateTime::encode(2024, 1, 2).toRegionalText(), "02/01/2024 00:00:00");
}

TEST(DateTime, FromIso8601ReadsARequestDateOrRaisesNamingTheText) {
  EXPECT_EQ(TDateTime::fromIso8601("2024-09-05T12:00:00+01:00"),
            TDateTime::encode(2024, 9, 5, 11, 0));
  EXPECT_EQ(TDateTime::fromIso8601("2024-09-05T12:00:00"), TDateTime::encode(2024, 9, 5, 12, 0));
  for (const char* text : {"", "ontem", "2024-13-05T11:00:00"}) {
    try {
      TDateTime::fromIso8601(text);
      ADD_FAILURE() << text;
    } catch (const dorv::EConvertError& e) {
      // The error message quotes the input text as given, including an empty string.
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid ISO 8601 date");
    }
  }
}
