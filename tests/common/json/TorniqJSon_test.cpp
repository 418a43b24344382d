/*
 * Tests a JSON document model: TJson is the document whose root becomes an object or an array from
 * its first Put or from Parse, TJsonObject holds named TJsonPair entries, TJsonArray holds
 * TJsonValue items, and TJsonBase supplies text escaping and the nesting limit. The tests run text
 * through Parse and back out through Stringify, check the exact text of each error, the typed
 * readers As*, index rules shared by arrays, objects and the document, deep copies through Put,
 * Merge and Assign, and base64 streams. The last test parses the conf.json text written by the
 * settings store with this same model.
 */
#include "json/Torniq.JSon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "base/uErrors.h"
#include "settings/uFormData.h"

namespace dorv {
namespace {

// The message of the error pAction raises ("" when it raises none).
template <class F>
std::string ErrorOf(F&& pAction) {
  // Any std::exception is turned into its what() text, so tests compare messages as plain strings;
  // "" means the action raised nothing.
  try {
    pAction();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Numbers as written
// ---------------------------------------------------------------------------------------------

struct NumberCase {
  double value;
  const char* text;
};

class NumberTextTest : public ::testing::TestWithParam<NumberCase> {};

// A value Put into an empty document makes the root an array, hence the surrounding brackets, and
// AsString on a number gives the same text that Stringify writes.
TEST_P(NumberTextTest, WritesFifteenSignificantDigitsFixedOrScientific) {
  TJson doc;
  doc.Put(GetParam().value);
  EXPECT_EQ(doc.Stringify(), std::string("[") + GetParam().text + "]");
  EXPECT_EQ(doc.Get(0).AsString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberTextTest,
    ::testing::Values(NumberCase{0.1, "0.1"}, NumberCase{100, "100"}, NumberCase{1e20, "1E20"},
                      NumberCase{0.00001, "1E-5"}, NumberCase{0.0001, "0.0001"},
                      NumberCase{1.0 / 3, "0.333333333333333"}, NumberCase{123.5, "123.5"},
                      NumberCase{999999999999999.0, "999999999999999"}, NumberCase{1e15, "1E15"},
                      NumberCase{123456789012345678.0, "1.23456789012346E17"}, NumberCase{0, "0"},
                      NumberCase{-2.5, "-2.5"}, NumberCase{-1e-7, "-1E-7"},
                      NumberCase{45306.333333333336, "45306.3333333333"},
                      NumberCase{std::numeric_limits<double>::infinity(), "INF"},
                      NumberCase{-std::numeric_limits<double>::infinity(), "-INF"},
                      NumberCase{std::numeric_limits<double>::quiet_NaN(), "NAN"}));

// ---------------------------------------------------------------------------------------------
// Texts that parse: what Stringify writes back
// ---------------------------------------------------------------------------------------------

struct RoundTripCase {
  const char* name;
  const char* input;
  const char* output;
};

class ParseTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ParseTest, ParsesAndWritesCompactText) {
  TJson doc;
  doc.Parse(GetParam().input);
  EXPECT_EQ(doc.Stringify(), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(
        RoundTripCase{"EmptyArray", "[]", "[]"}, RoundTripCase{"EmptyObject", " { } ", "{}"},
        RoundTripCase{"Whitespace", "\r\n[ 1 ,\t2 ]\n", "[1,2]"},
        RoundTripCase{"TrailingCommaArray", "[1,2,]", "[1,2]"},
        RoundTripCase{"TrailingCommaObject", "{\"a\":1,}", "{\"a\":1}"},
        RoundTripCase{"LiteralsAnyCase", "[TRUE,False,NuLL]", "[true,false,null]"},
        RoundTripCase{"NamesDifferingInCase", "{\"a\":1,\"A\":2}", "{\"a\":1,\"A\":2}"},
        RoundTripCase{"ColonAndCommaInName", "{\"a:b,c\":1}", "{\"a:b,c\":1}"},
        RoundTripCase{"BracketsInString", "[\"x]y}\"]", "[\"x]y}\"]"},
        RoundTripCase{"EscapedQuoteInString", R"(["a\"],b"])", R"(["a\"],b"])"},
        RoundTripCase{"Nested", R"({"a":[1,{"b":[]}],"c":{}})", R"({"a":[1,{"b":[]}],"c":{}})"},
        RoundTripCase{"NumberForms", "[+1.50, -0.0e0, 2E+2, .5, 5.]", "[1.5,0,200,0.5,5]"},
        RoundTripCase{"UnicodeEscapeEitherCase", R"(["\u00E9\u00e9"])", R"(["\u00e9\u00e9"])"},
        RoundTripCase{"SurrogatePair", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
        RoundTripCase{"UnknownEscapeIsTheLetter", R"(["\q\/"])", R"(["q\/"])"},
        RoundTripCase{"QuoteInsideString", R"(["a"b"])", R"(["a\"b"])"}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

// ---------------------------------------------------------------------------------------------
// Texts that do not parse: the error
// ---------------------------------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  const char* input;
  const char* message;
};

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Messages have the form <class>"pair name" parse error: piece, where the piece is the text that
// failed and the name is "" outside any pair.
TEST_P(ParseErrorTest, RaisesWithTheClassAndThePairName) {
  TJson doc;
  EXPECT_EQ(ErrorOf([&] { doc.Parse(GetParam().input); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"NotAContainer", "42", "<TJson>\"\" parse error: 42"},
        ErrorCase{"EmptyText", "", "<TJson>\"\" parse error: "},
        ErrorCase{"EmptyPieceInTheMiddle", "[1,,2]", "<TJsonValue>\"\" parse error: "},
        ErrorCase{"BadValueInPair", "{\"temperatura\":abc}",
                  "<TJsonValue>\"temperatura\" parse error: abc"},
        ErrorCase{"PairWithoutValue", "{\"a\"}", "<TJsonPair>\"\" parse error: \"a\""},
        ErrorCase{"NameNotAString", "{a:1}", "<TJsonPair>\"\" parse error: a"},
        ErrorCase{"NestedPairNamesTheOuterPair", "{\"outer\":{\"x\"}}",
                  "<TJsonPair>\"outer\" parse error: \"x\""},
        ErrorCase{"BadUnicodeEscape", R"(["\u12G4"])", "Invalid unicode \\u12G4"},
        ErrorCase{"ShortUnicodeEscape", R"(["\u12"])", "Invalid unicode \\u12"},
        ErrorCase{"DigitlessNumber", "[-]", "<TJsonValue>\"\" parse error: -"},
        ErrorCase{"NumberOutOfRange", "[1e999]", "<TJsonValue>\"\" parse error: 1e999"},
        ErrorCase{"HexNumber", "[0x10]", "<TJsonValue>\"\" parse error: 0x10"}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

// ---------------------------------------------------------------------------------------------
// Escapes
// ---------------------------------------------------------------------------------------------

TEST(TorniqJSonTest, EncodesTabQuoteSlashAndAccentAndDecodesThemBack) {
  const std::string text = "a\tb\"c/d\xC3\xA9";  // e with acute accent in UTF-8
  TJson doc;
  doc.Put("s", text);
  EXPECT_EQ(doc.Stringify(), R"({"s":"a\tb\"c\/d\u00e9"})");
  TJson back;
  back.Parse(doc.Stringify());
  EXPECT_EQ(back.Get("s").AsString(), text);
}

TEST(TorniqJSonTest, EncodeWritesPureAsciiForEveryControlAndNonAsciiCharacter) {
  // The length 8 is given because the text holds control bytes; 0x7f passes through unescaped
  // while every byte below 0x20 and the backslash are escaped.
  EXPECT_EQ(TJsonBase::Encode(std::string("\b\f\n\r\x01\x1f\x7f\\", 8)),
            "\\b\\f\\n\\r\\u0001\\u001f\x7f\\\\");
  // Outside the basic plane: the two surrogates; a byte that is not UTF-8: U+FFFD.
  EXPECT_EQ(TJsonBase::Encode("\xF0\x9F\x98\x80"), "\\ud83d\\ude00");
  // 0xFF cannot start a UTF-8 sequence, so it is encoded as U+FFFD and the letters around it are
  // kept.
  EXPECT_EQ(TJsonBase::Encode("a\xFFz"), "a\\ufffdz");
  // A lone backslash at the very end of an encoded text stays a backslash.
  EXPECT_EQ(TJsonBase::Decode("ab\\"), "ab\\");
  // A high surrogate with no low one after it decodes to the UTF-8 bytes of U+FFFD, and the
  // following x is kept.
  EXPECT_EQ(TJsonBase::Decode("\\ud800x"), "\xEF\xBF\xBDx");
}

// ---------------------------------------------------------------------------------------------
// Depth limit
// ---------------------------------------------------------------------------------------------

TEST(TorniqJSonTest, NestingUpToTheLimitParsesDeeperIsAParseError) {
  // Builds pDepth opening brackets followed by as many closing ones, so nested(3) is "[[[]]]".
  const auto nested = [](int pDepth) {
    return std::string(static_cast<size_t>(pDepth), '[') +
           std::string(static_cast<size_t>(pDepth), ']');
  };
  TJson doc;
  // Exactly kMaxDepth levels parse and write back unchanged; one level more is a parse error.
  doc.Parse(nested(TJsonBase::kMaxDepth));
  EXPECT_EQ(doc.Stringify(), nested(TJsonBase::kMaxDepth));

  EXPECT_NE(ErrorOf([&] { doc.Parse(nested(TJsonBase::kMaxDepth + 1)); }).find("parse error"),
            std::string::npos);
  // Far deeper than any stack would take, objects and arrays mixed: still an error.
  std::string deep;
  // Each round adds two levels, an object and an array, so this is 40000 levels; the parse still
  // ends in a parse error.
  for (int i = 0; i < 20000; ++i) deep += "{\"a\":[";
  for (int i = 0; i < 20000; ++i) deep += "]}";
  EXPECT_NE(ErrorOf([&] { doc.Parse(deep); }).find("parse error"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Building and reading
// ---------------------------------------------------------------------------------------------

TEST(TorniqJSonTest, FreshDocumentIsEmptyTextAndPutsAppendEvenForAnExistingName) {
  // A document with no root writes an empty text, not "{}" or "[]".
  TJson doc;
  EXPECT_EQ(doc.Stringify(), "");
  EXPECT_EQ(doc.Count(), 0);
  doc.Put("a", 1);
  doc.Put("a", "x");
  doc.Put("n", TJsonNull::null);
  // Put returns the value it stored, and AsArray on the empty value turns it into an array that
  // further Puts go into.
  doc.Put("e", TJsonEmpty::empty).AsArray().Put(true);
  doc.Put("b", false);
  EXPECT_EQ(doc.Stringify(), R"({"a":1,"a":"x","n":null,"e":[true],"b":false})");
  // The first of the pairs of that name, letter case ignored.
  EXPECT_EQ(doc.GetValues("A").AsInteger(), 1);
}

// By default GetValues adds a missing name as a null pair; with AutoAdd cleared it raises, and
// Delete by name raises with the name quoted.
TEST(TorniqJSonTest, MissingNameIsAddedAsNullOrRaisesWithoutAutoAdd) {
  TJsonObject object;
  object.GetValues("x");
  EXPECT_EQ(object.Stringify(), R"({"x":null})");
  object.AutoAdd = false;
  EXPECT_EQ(ErrorOf([&] { object.GetValues("y"); }), "<TJsonObject>y not found");
  EXPECT_EQ(ErrorOf([&] { object.Delete(std::string_view("y")); }), "<TJsonObject>\"y\" not found");
}

// The first Put decides the root kind: after a named Put the document takes no bare values, and
// after a bare one no named pairs; Get on a document with no root raises too.
TEST(TorniqJSonTest, DocumentRulesKeepArraysAndObjectsApart) {
  TJson doc;
  EXPECT_EQ(ErrorOf([&] { doc.Get(0); }), "<TJson>json struct type is jsNone");
  doc.Put("a", 1);
  EXPECT_EQ(ErrorOf([&] { doc.Put(2); }), "<TJson>json struct type is not jsArray");
  TJson list;
  list.Put(1);
  EXPECT_EQ(ErrorOf([&] { list.Put("a", 1); }), "<TJson>json struct type is not jsObject");
  EXPECT_EQ(ErrorOf([&] { list.Delete(std::string_view("a")); }),
            "<TJson>json struct type is not jsObject");
}

// AsInteger on a number truncates toward zero (2.9 to 2, -2.9 to -2); on a string it parses the
// text, so "12" gives 12 and "1.5" raises; AsBoolean gives true for "TRUE" and false for "yes".
TEST(TorniqJSonTest, TypedReadersConvertOrRaise) {
  TJson doc;
  doc.Parse(R"({"p":2.9,"m":-2.9,"s":"yes","t":"TRUE","n":"12","f":"1.5","o":{}})");
  EXPECT_EQ(doc.Get("p").AsInteger(), 2);
  EXPECT_EQ(doc.Get("m").AsInteger(), -2);
  EXPECT_FALSE(doc.Get("s").AsBoolean());
  EXPECT_TRUE(doc.Get("t").AsBoolean());
  EXPECT_EQ(doc.Get("n").AsInteger(), 12);
  EXPECT_DOUBLE_EQ(doc.Get("f").AsNumber(), 1.5);
  EXPECT_EQ(ErrorOf([&] { doc.Get("s").AsNumber(); }), "'yes' is not a valid floating point value");
  EXPECT_EQ(ErrorOf([&] { doc.Get("f").AsInteger(); }), "'1.5' is not a valid integer value");
  EXPECT_EQ(ErrorOf([&] { doc.Get("s").AsObject(); }),
            "<TJsonValue>\"s\" value type error: jvString to jvObject");
  EXPECT_EQ(ErrorOf([&] { doc.Get("o").AsString(); }),
            "<TJsonValue>\"o\" value type error: jvObject to jvString");
  // An index far past the end of an object root raises EArgumentError.
  EXPECT_THROW(doc.Get(99), EArgumentError);
}

// Positions 0..Count-1 exist; any other index is the list's index error, for
// Insert too (it inserts before an existing position; Add appends).
struct IndexCase {
  const char* name;
  int index;
  bool valid;
};

class IndexRuleTest : public ::testing::TestWithParam<IndexCase> {};

// Every operation is checked against the same four indexes on a fresh two-item container, so an
// earlier operation cannot change the count a later one sees.
TEST_P(IndexRuleTest, OnlyExistingPositionsAreAccepted) {
  const IndexCase& c = GetParam();
  // A valid index must raise nothing; an invalid one must raise the index error that carries the
  // index itself.
  const auto check = [&](const char* pOperation, auto&& pAction) {
    const std::string error = ErrorOf(pAction);
    if (c.valid) {
      EXPECT_EQ(error, "") << pOperation;
    } else {
      EXPECT_EQ(error, "List index out of bounds (" + std::to_string(c.index) + ")") << pOperation;
    }
  };
  const auto freshArray = [] {
    auto a = std::make_unique<TJsonArray>();
    a->Put(1);
    a->Put(2);
    return a;
  };
  const auto freshObject = [] {
    auto o = std::make_unique<TJsonObject>();
    o->Put("a", 1);
    o->Put("b", 2);
    return o;
  };
  check("TJsonArray.GetItems", [&] { freshArray()->GetItems(c.index); });
  check("TJsonArray.Delete", [&] { freshArray()->Delete(c.index); });
  // Insert puts an empty value (jvNone) before the given position, so that position then holds the
  // new item and the count grows from 2 to 3.
  check("TJsonArray.Insert", [&] {
    auto a = freshArray();
    a->Insert(c.index);
    EXPECT_EQ(a->GetItems(c.index).ValueType(), jvNone);
    EXPECT_EQ(a->Count(), 3);
  });
  check("TJsonObject.GetItems", [&] { freshObject()->GetItems(c.index); });
  check("TJsonObject.Delete", [&] { freshObject()->Delete(c.index); });
  check("TJsonObject.Insert", [&] {
    auto o = freshObject();
    o->Insert(c.index, "n");
    EXPECT_EQ(o->GetItems(c.index).Name, "n");
  });
  check("TJson.Get", [&] {
    TJson doc;
    doc.Put(1);
    doc.Put(2);
    doc.Get(c.index);
  });
}

INSTANTIATE_TEST_SUITE_P(Indexes, IndexRuleTest,
                         ::testing::Values(IndexCase{"First", 0, true}, IndexCase{"Last", 1, true},
                                           IndexCase{"Count", 2, false},
                                           IndexCase{"Negative", -1, false}),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

// With no existing position, even index 0 is refused: Insert never appends, and a failed Insert
// leaves both containers empty.
TEST(TorniqJSonTest, InsertIntoAnEmptyContainerIsAnIndexError) {
  TJsonArray array;
  EXPECT_EQ(ErrorOf([&] { array.Insert(0); }), "List index out of bounds (0)");
  TJsonObject object;
  EXPECT_EQ(ErrorOf([&] { object.Insert(0, "a"); }), "List index out of bounds (0)");
  EXPECT_EQ(array.Count() + object.Count(), 0);
}

// Put and Merge copy their source as it was when the call began: [1] put into itself gives
// [1,[1]], and merging that into itself gives [1,[1],1,[1]].
TEST(TorniqJSonTest, PutAndAssignCopyDeeplyAlsoFromThemselves) {
  TJson doc;
  TJsonArray& list = doc.Put("list", TJsonEmpty::empty).AsArray();
  list.Put(1);
  list.Put(list);  // a copy of the array as it was
  list.Merge(list);
  EXPECT_EQ(doc.Stringify(), R"({"list":[1,[1],1,[1]]})");

  // first is item 1, [1]; assigning it to itself leaves it unchanged, and assigning the array that
  // holds it replaces it with a copy of all four items.
  TJsonValue& first = list.GetItems(1);
  first.Assign(&first);
  first.Assign(&list);  // the array that holds it, copied into it
  EXPECT_EQ(list.GetItems(1).Stringify(), "[1,[1],1,[1]]");

  TJson copy;
  // Assign makes a deep copy, so clearing list afterwards leaves copy with the nested result built
  // above.
  copy.Assign(&doc);
  list.Clear();
  EXPECT_EQ(copy.Stringify(), R"({"list":[1,[1,[1],1,[1]],1,[1]]})");
  // Assign raises on null and on a source of another class, naming both classes in the message.
  EXPECT_EQ(ErrorOf([&] { list.Assign(nullptr); }), "<TJsonArray>assign error: nil to TJsonArray");
  EXPECT_EQ(ErrorOf([&] { copy.Get(0).Assign(&copy.JsonObject().GetItems(0)); }),
            "<TJsonValue>assign error: TJsonPair to TJsonValue");
}

// 100 bytes give 136 base64 characters (ceil(100/3) * 4), written as a first line of 76, a CRLF,
// then the remaining 60.
TEST(TorniqJSonTest, StreamsTravelAsBase64InLinesOf76) {
  const std::string bytes(100, '\x7f');
  TJson doc;
  TJsonValue& v = doc.PutStream("foto", bytes);
  const std::string text = v.AsString();
  ASSERT_EQ(text.size(), 76u + 2u + 60u);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  EXPECT_EQ(v.AsStream(), bytes);
  // The CRLF inside the stream text is escaped as \r\n when the document is written.
  EXPECT_NE(doc.Stringify().find("\\r\\n"), std::string::npos);
  // A blank text reads back as an empty stream.
  doc.Put("vazio", " ");
  EXPECT_EQ(doc.Get("vazio").AsStream(), "");
}

// The document model and the settings store live side by side in common: a
// unit may use both, and the model reads the conf.json text the store writes.
TEST(TorniqJSon, ReadsTheConfTextTheSettingsStoreWrites) {
  // Settings are converted to TConfJson and written with TJsonFuncs::toJson; the document model
  // must read that text back.
  TSettings settings;
  settings.mqtt.brokerHostname = "broker.local";
  settings.database.port = 5433;
  const TConfJson conf = settings;
  const std::string text = TJsonFuncs::toJson(conf);

  TJson doc;
  doc.Parse(text);
  // Find gives the position of the named pair, so "database" is the second pair of the root
  // object.
  EXPECT_EQ(doc.JsonObject().Find("database"), 1);
  EXPECT_EQ(doc.GetValues("mqtt").AsObject().GetValues("broker_hostname").AsString(),
            "broker.local");
  EXPECT_EQ(doc.GetValues("database").AsObject().GetValues("port").AsInteger(), 5433);
  // A value not set above is read too, showing that defaults are written into the text as well.
  EXPECT_EQ(doc.GetValues("api").AsObject().GetValues("server").AsString(),
            "https://web.dorv.com.br");
}

}  // namespace
}  // namespace dorv
