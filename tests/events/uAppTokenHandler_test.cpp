// The app token requests' payloads and dates, without servers.
#include "events/uAppTokenHandler.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

// One row of the parse table: the payload, whether ReadAppTokenRequest should call it complete,
// and the five fields it should yield.
struct TokenCase {
  const char* payload;
  bool complete;
  const char *operation, *appId, *serial, *token, *flag;
};

// The third field picks the form. "0" or "-1" makes the first field the token and the third the
// flag, leaving operation and serial empty. Any other value makes the first field the operation
// and the third the serial, with flag "0". So "DELETE|app1|-1" yields token "DELETE". Fewer than
// three fields gives complete false with every field empty. A fourth field is ignored, and case is
// not checked here.
TEST(AppTokenRequest, TheThirdFieldDecidesTheForm) {
  const TokenCase cases[] = {
      {"tok|app1|0", true, "", "app1", "", "tok", "0"},
      {"tok|app1|-1", true, "", "app1", "", "tok", "-1"},
      {"ADD|app1|SER123", true, "ADD", "app1", "SER123", "", "0"},
      {"DELETE|app1|SER123", true, "DELETE", "app1", "SER123", "", "0"},
      {"DELETE|app1|-1", true, "", "app1", "", "DELETE", "-1"},
      {"ADD|app1|0", true, "", "app1", "", "ADD", "0"},
      {"add|app1|SER123|extra", true, "add", "app1", "SER123", "", "0"},
      {"x||0", true, "", "", "", "x", "0"},
      {"tok|app1", false, "", "", "", "", ""},
      {"", false, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const TAppTokenRequest r = ReadAppTokenRequest(c.payload);
    EXPECT_EQ(r.complete, c.complete) << c.payload;
    EXPECT_EQ(r.operation, c.operation) << c.payload;
    EXPECT_EQ(r.appId, c.appId) << c.payload;
    EXPECT_EQ(r.serial, c.serial) << c.payload;
    EXPECT_EQ(r.token, c.token) << c.payload;
    EXPECT_EQ(r.flag, c.flag) << c.payload;
  }
}

// The cutoff keeps the day and time when the day exists two months earlier, and otherwise takes
// that month's last day. For example, 30 April gives 29 February in 2024 and 28 February in 2023.
// A January date crosses into the previous year, and milliseconds are kept.
TEST(AppTokenRequest, CutoffIsTwoCalendarMonthsEarlierClampedToTheMonthsEnd) {
  const struct {
    TDateTime now, cutoff;
  } cases[] = {
      {TDateTime::encode(2024, 9, 12, 10, 15, 30), TDateTime::encode(2024, 7, 12, 10, 15, 30)},
      {TDateTime::encode(2024, 4, 30, 8), TDateTime::encode(2024, 2, 29, 8)},
      {TDateTime::encode(2023, 4, 30, 8), TDateTime::encode(2023, 2, 28, 8)},
      {TDateTime::encode(2024, 2, 15), TDateTime::encode(2023, 12, 15)},
      {TDateTime::encode(2024, 1, 31, 23, 59, 59, 999),
       TDateTime::encode(2023, 11, 30, 23, 59, 59, 999)},
      {TDateTime::encode(2024, 12, 31), TDateTime::encode(2024, 10, 31)},
  };
  // The now value's SQL text labels a failing case.
  for (const auto& c : cases) EXPECT_EQ(TwoMonthsBefore(c.now), c.cutoff) << c.now.toSqlText();
}

}  // namespace
}  // namespace dorv
