/*
 * Checks the pure parts of the database layer without a server. translateNamedParams rewrites
 * ":name" markers into numbered "$n" placeholders and lists each distinct name once, leaving
 * quotes, comments and casts alone. TField holds one nullable text value and converts it only when
 * read, throwing EConvertError that names the field and the value. parseServerDateTime reads a
 * timestamp in any DateStyle, using the day/month order that dateOrderOf takes from the session
 * setting. TDBConnection gathers "Key=Value" lines into TDBConnParams, TQuery checks parameter
 * names before sending, and pg::ConnectKeywords turns the parameters into libpq's keyword and
 * value arrays.
 */
#include "package/uDBConn.h"
#include "settings/uFormData.h"

#include <gtest/gtest.h>

#include <map>

#include <cmath>
#include <limits>
#include <optional>

#include "base/uErrors.h"

namespace dorv {
namespace {

// One translation case: label names the generated test, sql is the input, text the expected
// rewrite, and names the expected names in the order of their "$n" numbers.
struct TranslateCase {
  const char* label;
  const char* sql;
  const char* text;
  std::vector<std::string> names;
};

class TranslateTest : public ::testing::TestWithParam<TranslateCase> {};

// Text and names are both compared, so a case that numbers the markers right but records the wrong
// spelling still fails.
TEST_P(TranslateTest, ReplacesNamesOutsideQuotesAndComments) {
  const auto& c = GetParam();
  const TTranslatedSql r = translateNamedParams(c.sql);
  EXPECT_EQ(r.text, c.text);
  EXPECT_EQ(r.names, c.names);
}

// Worked case "RepeatedNameBindsOnce": ":ini" becomes $1 and ":fim" $2, and the third marker
// reuses $1, so names holds two entries. Names match without regard to case, and the first
// spelling is the one kept ("Serial", not "SERIAL"). In "PositionalDollarIsNotQuote" the existing
// $1 and $2 pass through untouched while ":a" is still numbered $1, because only named markers are
// counted.
const TranslateCase kTranslateCases[] = {
    {"Plain", "select * from t where a = :mac", "select * from t where a = $1", {"mac"}},
    {"TwoNames", "where a=:a and b=:b", "where a=$1 and b=$2", {"a", "b"}},
    {"RepeatedNameBindsOnce",
     "where ini >= :ini and fim <= :fim or :ini is null",
     "where ini >= $1 and fim <= $2 or $1 is null",
     {"ini", "fim"}},
    {"RepeatedNameIgnoresCase", "a = :Serial or b = :SERIAL", "a = $1 or b = $1", {"Serial"}},
    {"CastAfterParameter", "where d >= :ini::timestamp", "where d >= $1::timestamp", {"ini"}},
    {"CastAlone", "select now()::date, x::text", "select now()::date, x::text", {}},
    {"NameWithDigitsAndUnderscore", "values (:_a1, :b_2c)", "values ($1, $2)", {"_a1", "b_2c"}},
    {"NameAtEnd", "id=:id", "id=$1", {"id"}},
    {"ColonBeforeDigitOrSpace", "x[1:2], ': ', a : b", "x[1:2], ': ', a : b", {}},
    {"AssignmentOperator", "f(a := :v)", "f(a := $1)", {"v"}},
    {"LiteralWithColons", "select '12:30:00' , :p, 'a:b'", "select '12:30:00' , $1, 'a:b'", {"p"}},
    {"LiteralWithDoubledQuote", "select 'it''s :no', :yes", "select 'it''s :no', $1", {"yes"}},
    {"BackslashInPlainLiteral", "select 'a\\', :p", "select 'a\\', $1", {"p"}},
    {"EscapeString", "select E'a\\' :no', :yes", "select E'a\\' :no', $1", {"yes"}},
    {"LowerEscapeString", "select e'\\\\', :yes", "select e'\\\\', $1", {"yes"}},
    {"NameEndingInE", "select name':no', :yes", "select name':no', $1", {"yes"}},
    {"QuotedIdentifier",
     "select \"a:b\", \"x\"\":y\" from t where c=:c",
     "select \"a:b\", \"x\"\":y\" from t where c=$1",
     {"c"}},
    {"DollarQuote", "select $$-1$$::int, :a", "select $$-1$$::int, $1", {"a"}},
    {"DollarQuoteWithColon", "select $$ :no $$, :a", "select $$ :no $$, $1", {"a"}},
    {"TaggedDollarQuote",
     "do $fn$ begin x := :no; $$ :no $$; end $fn$; select :a",
     "do $fn$ begin x := :no; $$ :no $$; end $fn$; select $1",
     {"a"}},
    {"PositionalDollarIsNotQuote", "select $1, :a, $2", "select $1, $1, $2", {"a"}},
    {"DollarInsideIdentifier", "select a$b$c, :p", "select a$b$c, $1", {"p"}},
    {"LineComment", "select 1 -- :no 'x\nwhere a=:a", "select 1 -- :no 'x\nwhere a=$1", {"a"}},
    {"LineCommentAtEnd", "select :a -- :no", "select $1 -- :no", {"a"}},
    {"BlockComment", "select /* :no ' */ :a", "select /* :no ' */ $1", {"a"}},
    {"NestedBlockComment",
     "select /* a /* :no */ :no2 */ :a",
     "select /* a /* :no */ :no2 */ $1",
     {"a"}},
    {"MinusAndSlashOperators", "select :a - :b / :c", "select $1 - $2 / $3", {"a", "b", "c"}},
    {"UnterminatedLiteral", "select :a, 'abc :no", "select $1, 'abc :no", {"a"}},
    {"UnterminatedComment", "select :a /* :no", "select $1 /* :no", {"a"}},
    {"NonAsciiName", "select 'versão', :ação_x", "select 'versão', $1", {"ação_x"}},
    {"Empty", "", "", {}},
};

// gtest builds each case's name from its label, so labels must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sql, TranslateTest, ::testing::ValuesIn(kTranslateCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A null field never throws: every reader returns its type's empty or zero value.
TEST(TField, NullReadsAsEmptyOrZero) {
  const TField f("x", std::nullopt);
  EXPECT_TRUE(f.isNull());
  EXPECT_EQ(f.asString(), "");
  EXPECT_EQ(f.asInteger(), 0);
  EXPECT_EQ(f.asFloat(), 0.0);
  EXPECT_EQ(f.asDateTime(), TDateTime());
  EXPECT_FALSE(f.asBoolean());
}

// An empty string is a value and not null, so it reads as "" but has no digits to give an integer.
TEST(TField, EmptyTextIsNotNull) {
  const TField f("x", std::string());
  EXPECT_FALSE(f.isNull());
  EXPECT_EQ(f.asString(), "");
  EXPECT_THROW(f.asInteger(), EConvertError);
}

TEST(TField, Integers) {
  EXPECT_EQ(TField("n", "42").asInteger(), 42);
  EXPECT_EQ(TField("n", "-7").asInteger(), -7);
  // The largest int64 parses exactly, with no detour through a double that would round it.
  EXPECT_EQ(TField("n", "9223372036854775807").asInteger(), std::numeric_limits<int64_t>::max());
  // numeric and float columns
  EXPECT_EQ(TField("n", "12.000").asInteger(), 12);
  // Numeric text with a fraction is rounded to the nearest integer and not truncated: "2.6" gives
  // 3 and "-2.6" gives -3.
  EXPECT_EQ(TField("n", "2.6").asInteger(), 3);
  EXPECT_EQ(TField("n", "-2.6").asInteger(), -3);
}

// Each bad text must fail: trailing letters, an inner space, a value past int64, NaN and a lone
// sign. The message has to carry the column name and the value in single quotes, so a log line
// shows which column held what.
TEST(TField, BadIntegerNamesFieldAndValue) {
  for (const char* bad : {"abc", "12abc", "1 2", "9223372036854775808000", "NaN", "+"}) {
    try {
      TField("idmaquina", std::string(bad)).asInteger();
      // ADD_FAILURE is non-fatal, so the loop goes on to check the remaining bad values.
      ADD_FAILURE() << bad << " was accepted";
    } catch (const EConvertError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("idmaquina"), std::string::npos) << msg;
      EXPECT_NE(msg.find(std::string("'") + bad + "'"), std::string::npos) << msg;
    }
  }
}

TEST(TField, Floats) {
  EXPECT_DOUBLE_EQ(TField("f", "1.5").asFloat(), 1.5);
  EXPECT_DOUBLE_EQ(TField("f", "-0.25").asFloat(), -0.25);
  EXPECT_DOUBLE_EQ(TField("f", "1e+20").asFloat(), 1e20);
  EXPECT_DOUBLE_EQ(TField("f", "3").asFloat(), 3.0);
  EXPECT_TRUE(std::isinf(TField("f", "Infinity").asFloat()));
  // Only a dot is a decimal separator: the comma form is refused rather than read as 1 or 15.
  // "Infinity" is accepted and gives an infinite double.
  EXPECT_THROW(TField("f", "1,5").asFloat(), EConvertError);
  EXPECT_THROW(TField("f", "x").asFloat(), EConvertError);
}

TEST(TField, DateTimes) {
  // The ".25" fraction becomes 250 ms. In the next check the "-03" offset is dropped and not
  // applied, so the clock time stays 14:07:09. A bare time lands on 1899-12-30.
  EXPECT_EQ(TField("d", "2024-03-05 14:07:09.25").asDateTime(),
            TDateTime::encode(2024, 3, 5, 14, 7, 9, 250));
  EXPECT_EQ(TField("d", "2024-03-05 14:07:09-03").asDateTime(),
            TDateTime::encode(2024, 3, 5, 14, 7, 9));
  EXPECT_EQ(TField("d", "2024-03-05").asDateTime(), TDateTime::encode(2024, 3, 5));
  EXPECT_EQ(TField("d", "06:30:00").asDateTime(), TDateTime::encode(1899, 12, 30, 6, 30));
  try {
    // "infinity" is no moment, and the error must name the column it came from.
    TField("dataini", "infinity").asDateTime();
    ADD_FAILURE() << "infinity was accepted";
  } catch (const EConvertError& e) {
    EXPECT_NE(std::string(e.what()).find("dataini"), std::string::npos) << e.what();
  }
}

// The same moments as the server writes them in each DateStyle.
struct ServerDateCase {
  // The text as the server wrote it, the session's date order, and the moment it must decode to.
  const char* label;
  const char* text;
  TDateOrder order;
  TDateTime expected;
};

class ServerDateTest : public ::testing::TestWithParam<ServerDateCase> {};

TEST_P(ServerDateTest, ReadsEveryDateStyle) {
  const auto& c = GetParam();
  EXPECT_EQ(parseServerDateTime(c.text, c.order), c.expected) << c.text;
}

// Day 29 is above 12, so kLeap read with day and month swapped gives no valid date. kMarch uses 5
// and 3, where a swap gives a valid wrong date, which the Ambiguous cases catch.
const TDateTime kLeap = TDateTime::encode(2024, 2, 29, 23, 59, 58, 125);
const TDateTime kMarch = TDateTime::encode(2024, 3, 5, 14, 7, 9);
// The order only decides the slash, dash and Postgres forms. The ISO and German rows are given the
// "wrong" order and must still read the same way. Zone suffixes, numeric or named, are dropped
// without shifting the time.
const ServerDateCase kServerDateCases[] = {
    {"IsoTimestamp", "2024-02-29 23:59:58.125", TDateOrder::DayFirst, kLeap},
    {"IsoTimestampTz", "2024-03-05 14:07:09-03", TDateOrder::MonthFirst, kMarch},
    {"IsoHalfHourZone", "2024-03-05 14:07:09+05:30", TDateOrder::MonthFirst, kMarch},
    {"IsoDate", "2024-03-05", TDateOrder::DayFirst, TDateTime::encode(2024, 3, 5)},
    {"SqlMdy", "02/29/2024 23:59:58.125", TDateOrder::MonthFirst, kLeap},
    {"SqlDmy", "29/02/2024 23:59:58.125", TDateOrder::DayFirst, kLeap},
    {"SqlDmyAmbiguous", "05/03/2024 14:07:09", TDateOrder::DayFirst, kMarch},
    {"SqlMdyAmbiguous", "03/05/2024 14:07:09", TDateOrder::MonthFirst, kMarch},
    {"SqlTimestampTz", "03/05/2024 14:07:09 -03", TDateOrder::MonthFirst, kMarch},
    {"SqlZoneName", "05/03/2024 14:07:09 UTC", TDateOrder::DayFirst, kMarch},
    {"SqlDate", "03/05/2024", TDateOrder::MonthFirst, TDateTime::encode(2024, 3, 5)},
    {"German", "29.02.2024 23:59:58.125", TDateOrder::MonthFirst, kLeap},
    {"GermanZone", "05.03.2024 14:07:09 CET", TDateOrder::DayFirst, kMarch},
    {"GermanDate", "05.03.2024", TDateOrder::MonthFirst, TDateTime::encode(2024, 3, 5)},
    {"PostgresMdy", "Thu Feb 29 23:59:58.125 2024", TDateOrder::MonthFirst, kLeap},
    {"PostgresDmy", "Thu 29 Feb 23:59:58.125 2024", TDateOrder::DayFirst, kLeap},
    {"PostgresZone", "Tue Mar 05 14:07:09 2024 -03", TDateOrder::MonthFirst, kMarch},
    {"PostgresZoneName", "Tue 05 Mar 14:07:09 2024 BRT", TDateOrder::DayFirst, kMarch},
    {"PostgresDateMdy", "03-05-2024", TDateOrder::MonthFirst, TDateTime::encode(2024, 3, 5)},
    {"PostgresDateDmy", "05-03-2024", TDateOrder::DayFirst, TDateTime::encode(2024, 3, 5)},
    {"Time", "06:30:00", TDateOrder::DayFirst, TDateTime::encode(1899, 12, 30, 6, 30)},
};
INSTANTIATE_TEST_SUITE_P(Styles, ServerDateTest, ::testing::ValuesIn(kServerDateCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Refused: both infinities, BC years in every style, impossible days and months, a bare year, an
// unknown month abbreviation, mixed separators and empty text.
TEST(ServerDate, RefusesWhatIsNoMoment) {
  for (const char* bad : {"infinity", "-infinity", "2024-02-29 10:00:00 BC", "29/02/2024 BC",
                          "Thu Feb 29 10:00:00 2024 BC", "13/13/2024", "02/30/2024", "2024",
                          "Thu Fev 29 10:00:00 2024", "29/02-2024", ""}) {
    EXPECT_THROW(parseServerDateTime(bad, TDateOrder::DayFirst), EConvertError) << bad;
  }
  // dateOrderOf reads the DateStyle setting string. In these checks only a DMY setting gives
  // DayFirst, and YMD falls to MonthFirst.
  EXPECT_EQ(dateOrderOf("ISO, MDY"), TDateOrder::MonthFirst);
  EXPECT_EQ(dateOrderOf("SQL, DMY"), TDateOrder::DayFirst);
  EXPECT_EQ(dateOrderOf("German, DMY"), TDateOrder::DayFirst);
  EXPECT_EQ(dateOrderOf("Postgres, YMD"), TDateOrder::MonthFirst);
  // A field reads its dates in the order of the session that gave it.
  EXPECT_EQ(TField("d", "05/03/2024", TDateOrder::DayFirst).asDateTime(),
            TDateTime::encode(2024, 3, 5));
  // The same text under MonthFirst reads as May 3 instead of March 5.
  EXPECT_EQ(TField("d", "05/03/2024", TDateOrder::MonthFirst).asDateTime(),
            TDateTime::encode(2024, 5, 3));
}

// A field keeps its result alive: it reads the same after every other holder let go (under
// AddressSanitizer a field that did not would read freed memory).
TEST(TField, KeepsItsResultAlive) {
  // Held in an optional so the field can outlive the block that owns the other handle to the
  // result.
  std::optional<TField> kept;
  {
    // The result is built with libpq alone and no server: one text column, one row holding 100
    // 'v's. The result is owned through a shared pointer that TPGresultDeleter frees.
    TPGresultShared res(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK), TPGresultDeleter());
    PGresAttDesc column{};
    column.name = const_cast<char*>("valor");
    column.typid = 25;
    // The column descriptor is variable length (typlen -1) and has no type modifier (-1).
    column.typlen = -1;
    column.atttypmod = -1;
    // The shared pointer holds a const PGresult, while libpq's setters need a mutable one.
    ASSERT_TRUE(PQsetResultAttrs(const_cast<PGresult*>(res.get()), 1, &column));
    std::string text(100, 'v');
    ASSERT_TRUE(PQsetvalue(const_cast<PGresult*>(res.get()), 0, 0, text.data(),
                           static_cast<int>(text.size())));
    // The field is built from the shared handle at row 0, column 0, so it shares ownership of the
    // result.
    kept.emplace(res, 0, 0, TDateOrder::MonthFirst);
    // A view given row -1 reports null instead of reading outside the result.
    EXPECT_EQ(TFieldView(res.get(), -1, 0, TDateOrder::MonthFirst).isNull(), true);
  }
  // The block's handle is gone by now, so only the field's own share keeps the text readable.
  EXPECT_EQ(kept->text(), std::string(100, 'v'));
  EXPECT_EQ(kept->name(), "valor");
  // A copy shares the result too: after the original is reset, the copy still reads the full text.
  const TField copy = *kept;
  kept.reset();
  EXPECT_EQ(copy.asString(), std::string(100, 'v'));
}

TEST(TField, Booleans) {
  EXPECT_TRUE(TField("b", "t").asBoolean());
  EXPECT_FALSE(TField("b", "f").asBoolean());
  EXPECT_TRUE(TField("b", "true").asBoolean());
  // Only the accepted true and false spellings convert; any other text throws instead of reading
  // as false.
  EXPECT_THROW(TField("b", "maybe").asBoolean(), EConvertError);
}

// Lines with keys the parameters do not hold, such as DriverName and Pooled, are taken without
// error. A value is split off at its first '=' only.
TEST(TDBConnection, ParameterLines) {
  TDBConnection conn;
  conn.clearParams();
  for (const char* line : {"DriverName=PG", "DriverID=PG", "Server=db.local", "Port=6543",
                           "User_Name=mek", "Password=a=b;c d", "Database=iot", "Pooled=True"}) {
    conn.addParam(line);
  }
  const TDBConnParams p = conn.params();
  EXPECT_EQ(p.server, "db.local");
  EXPECT_EQ(p.port, 6543);
  EXPECT_EQ(p.userName, "mek");
  EXPECT_EQ(p.password, "a=b;c d");  // only the first '=' separates
  EXPECT_EQ(p.database, "iot");
  EXPECT_FALSE(conn.connected());

  // The clone carries the same parameters but no open session.
  const auto clone = conn.cloneParams();
  EXPECT_EQ(clone->params().server, "db.local");
  EXPECT_EQ(clone->params().password, "a=b;c d");
  EXPECT_FALSE(clone->connected());

  // A port that is not all digits throws at the moment the line is added.
  EXPECT_THROW(conn.addParam("Port=54x"), EConvertError);
  conn.clearParams();
  // clearParams brings back the defaults, localhost and 5432.
  EXPECT_EQ(conn.params().server, "localhost");
  EXPECT_EQ(conn.params().port, 5432);
}

// Parameter names are checked against the SQL before anything is sent.
TEST(TQuery, UnknownOrUnsetParameterIsNamed) {
  // The names are checked locally, so no server is needed for any of these failures.
  TDBConnection conn;  // never opened
  TQuery q(conn);
  q.addLine("select * from tsensor");
  q.addLine("where tsensor_id = :serial");
  // addLine joins lines with a newline.
  EXPECT_EQ(q.sql(), "select * from tsensor\nwhere tsensor_id = :serial");
  EXPECT_EQ(q.paramNames(), std::vector<std::string>{"serial"});
  try {
    // A misspelled name is refused, and the message repeats it.
    q.setParam("serail", "ABCD");
    ADD_FAILURE() << "unknown name accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("serail"), std::string::npos) << e.what();
  }
  try {
    // open refuses before connecting and names the parameter that still lacks a value.
    q.open();
    ADD_FAILURE() << "opened without a value";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("serial"), std::string::npos) << e.what();
  }
  q.setParam("SERIAL", "ABCD");  // names ignore letter case
  // setSql replaces the name list; "select 1" has no names, so "serial" becomes unknown.
  q.setSql("select 1");
  EXPECT_THROW(q.setParam("serial", "ABCD"), EDatabaseError);
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

// libpq refuses a list of addresses with one host name: each address needs the name again (for
// TLS and its messages), and only then does it try them in order.
TEST(ConnectKeywords, AHostNameResolvedToSeveralAddressesIsGivenOnceForEach) {
  TDBConnParams params;
  params.server = "db.internal";
  params.port = 6432;
  struct Case {
    std::string addresses, host;
  };
  // With no addresses only host is set. With N comma-separated addresses, host repeats the name N
  // times, and hostaddr carries the list as given.
  for (const Case& c :
       {Case{"", "db.internal"}, Case{"10.0.0.7", "db.internal"},
        Case{"::1,127.0.0.1", "db.internal,db.internal"},
        Case{"10.0.0.1,10.0.0.2,10.0.0.3", "db.internal,db.internal,db.internal"}}) {
    // The third argument ends up as libpq's connect_timeout.
    const pg::TConnectKeywords k = pg::ConnectKeywords(params, c.addresses, 7);
    // Copied into a map so the checks below do not depend on pair order.
    std::map<std::string, std::string> got(k.pairs.begin(), k.pairs.end());
    EXPECT_EQ(got["host"], c.host) << c.addresses;
    EXPECT_EQ(got.count("hostaddr"), c.addresses.empty() ? 0u : 1u);
    if (!c.addresses.empty()) {
      EXPECT_EQ(got["hostaddr"], c.addresses);
    }
    EXPECT_EQ(got["port"], "6432");
    EXPECT_EQ(got["connect_timeout"], "7");
    const auto keys = k.Keys();
    const auto values = k.Values();
    // Keys and Values end in a null entry, as libpq's parameter arrays require, so each has one
    // more entry than pairs. host comes first.
    ASSERT_EQ(keys.size(), k.pairs.size() + 1);
    EXPECT_EQ(keys.back(), nullptr);
    EXPECT_EQ(values.back(), nullptr);
    EXPECT_STREQ(keys[0], "host");
  }
}

// The TLS settings reach libpq as they stand, from the file and from the parameter lines alike;
// those not set are left to libpq's defaults.
TEST(ConnectKeywords, CarryTheTlsSettingsThatAreSet) {
  TDBCfgFormData db;
  db.sslMode = "verify-full";
  db.caFile = "/etc/pg/ca.pem";
  // Each case pairs a parameter set with the exact ssl-prefixed keys it must produce.
  const struct {
    const char* name;
    TDBConnParams params;
    std::map<std::string, std::string> tls;
  } kCases[] = {
      {"defaults", TDBConnParams{}, {}},
      // libpq's own default: left to libpq, so PGSSLMODE still counts.
      {"the settings' default mode", DbConnParams(TDBCfgFormData()), {}},
      {"mode and CA from the settings",
       DbConnParams(db),
       {{"sslmode", "verify-full"}, {"sslrootcert", "/etc/pg/ca.pem"}}},
      {"every one from parameter lines",
       [] {
         // The keys are matched without regard to case ("SSLMode", "SSLKEY") and are sent in lower
         // case.
         TDBConnection conn;
         for (const char* line :
              {"SSLMode=verify-ca", "sslrootcert=/ca.pem", "SSLCert=/c.pem", "SSLKEY=/k.pem"})
           conn.addParam(line);
         return conn.params();
       }(),
       {{"sslmode", "verify-ca"},
        {"sslrootcert", "/ca.pem"},
        {"sslcert", "/c.pem"},
        {"sslkey", "/k.pem"}}},
  };
  for (const auto& c : kCases) {
    std::map<std::string, std::string> tls;
    // Only ssl-prefixed keys are kept, and comparing whole maps catches missing keys and extra
    // keys alike.
    for (const auto& [key, value] : pg::ConnectKeywords(c.params).pairs)
      if (key.starts_with("ssl")) tls[key] = value;
    EXPECT_EQ(tls, c.tls) << c.name;
  }
}

}  // namespace
}  // namespace dorv
