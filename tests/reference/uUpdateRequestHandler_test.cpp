// The parts of the reference data units that need no servers.
#include "reference/uUpdateRequestHandler.h"

#include <gtest/gtest.h>

#include <set>

#include "base/uErrors.h"
#include "reference/Dorv.Iot.Utils.h"
#include "reference/uInfov2Handler.h"
#include "reference/uLegacyHandler.h"
#include "text/uDorvFunctions.h"

namespace dorv {
namespace {

// Each case wraps its expected text in the quotes that JsonTexto adds, so only the inner part
// shows what was escaped.
TEST(JsonTextoTest, EscapesWhatJsonRequiresAndKeepsTheRest) {
  EXPECT_EQ(JsonTexto("Prensa 3"), "\"Prensa 3\"");
  // The input is a, backslash, b, quote, c: both the backslash and the quote gain a leading
  // backslash.
  EXPECT_EQ(JsonTexto("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(JsonTexto("l1\r\nl2\t\x01"), "\"l1\\r\\nl2\\t\\u0001\"");
  // Slashes and non-ASCII text stay as they are.
  EXPECT_EQ(JsonTexto("Área/peças"), "\"Área/peças\"");
}

// The 15-character token is nine base-34 digits of the clock followed by six random characters; a
// source that always returns 33 makes the tail six copies of the last alphabet character.
TEST(NovoTokenInfoTest, ClockInBase34ThenRandomTailOfFifteenCharacters) {
  // 2024-09-10 12:00 is day 45545.5: 4545.5e9 units of 86.4 microseconds.
  const TDateTime now = TDateTime::encode(2024, 9, 10, 12, 0, 0);
  const std::string token = NovoTokenInfo(now, [](int) { return 33; });
  int64_t units = 4545500000000;
  std::string time;
  // Digits are prepended, so the most significant comes first; since 34^8 is about 1.79e12 and
  // 34^9 about 6.07e13, the value 4.5455e12 gives exactly nine digits.
  for (; units > 0; units /= 34) time.insert(time.begin(), TDorvGuid::kAlphabet[units % 34]);
  ASSERT_EQ(time.size(), 9u);
  EXPECT_EQ(token, time + "ZZZZZZ");
}

// Draws 0 to 11 return 0 and later ones 1, so the second token's first six draws repeat the first
// tail and must be redrawn, taking draws 12 to 17.
TEST(NovoTokenInfoTest, ARepeatedDrawIsDrawnAgainSoConsecutiveTokensDiffer) {
  const TDateTime now = TDateTime::encode(2024, 9, 10, 12, 0, 0);
  // The same clock, and a random source whose second draw repeats the first.
  int calls = 0;
  const auto random = [&](int) { return calls++ < 12 ? 0 : 1; };
  const std::string first = NovoTokenInfo(now, random);
  const std::string second = NovoTokenInfo(now, random);
  // Index 9 is where the random tail starts, after the nine clock digits.
  EXPECT_EQ(first.substr(9), "000000");
  EXPECT_EQ(second.substr(9), "111111");
  EXPECT_EQ(first.substr(0, 9), second.substr(0, 9));
}

// Uses the real clock and random source, so distinctness is checked both between neighbours and
// across all 200 tokens.
TEST(NovoTokenInfoTest, RealTokensUseTheAlphabetOnlyAndDiffer) {
  std::set<std::string> seen;
  std::string previous;
  for (int i = 0; i < 200; ++i) {
    const std::string token = NovoTokenInfo();
    EXPECT_EQ(token.size(), 15u);
    EXPECT_EQ(token.find_first_not_of(TDorvGuid::kAlphabet), std::string::npos) << token;
    EXPECT_NE(token, previous);
    previous = token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Forms the handler tests over the broker do not reach: empty pieces, "*" with
// arguments, letter case outside ASCII.
struct UpdatePayloadCase {
  // Used by the suite's name generator, so each must be a distinct valid test name.
  const char* name;
  const char* payload;
  TUpdateRequest::TAcao acao;
  TOperacaoUpdate operacao;
  std::vector<std::string> argumentos;
  // Compared with the exception text exactly, so any change to a message has to be made here as
  // well.
  const char* error;  // "" when the payload reads
};

class UpdatePayloadTest : public ::testing::TestWithParam<UpdatePayloadCase> {};

TEST_P(UpdatePayloadTest, ReadsTheRequestOrRaisesItsError) {
  const UpdatePayloadCase& c = GetParam();
  try {
    const TUpdateRequest request = LerUpdateRequest(c.payload);
    // Reaching this line means nothing was thrown, so only a case with an empty error may pass it.
    EXPECT_EQ(std::string(), c.error);
    EXPECT_EQ(request.acao, c.acao);
    // The operation is compared only for an operation request; for the other actions the case's
    // operacao field is filler.
    if (request.acao == TUpdateRequest::TAcao::operacao) {
      EXPECT_EQ(request.operacao, c.operacao);
    }
    EXPECT_EQ(request.argumentos, c.argumentos);
  } catch (const EArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

using Acao = TUpdateRequest::TAcao;
using Op = TOperacaoUpdate;

// Pieces are split on '|' and the first names the operation with ASCII case folding; the cases
// show that an empty trailing piece is dropped, an empty first argument or a "*" with four pieces
// gives the tag table, and an unknown name is echoed in the error.
INSTANTIATE_TEST_SUITE_P(
    Payloads, UpdatePayloadTest,
    ::testing::Values(
        UpdatePayloadCase{
            "EmptySecondArgumentIsNoArgument", "info|123|", Acao::operacao, Op::info, {"123"}, ""},
        UpdatePayloadCase{"EmptySecondArgumentCountsForTwoArgumentOperations",
                          "usuario|K2|",
                          Acao::operacao,
                          Op::usuario,
                          {},
                          "[UpdateRequest] número de argumentos inválido para usuario: 1 "
                          "(esperado 2)"},
        UpdatePayloadCase{"TwoArgumentsInAnyCase",
                          "INTEGRA|ERP1|OLD",
                          Acao::operacao,
                          Op::integra,
                          {"ERP1", "OLD"},
                          ""},
        UpdatePayloadCase{"EmptyFirstArgumentGivesTheTagTable",
                          "info||2",
                          Acao::tabelaReferencia,
                          Op::publicarTudo,
                          {},
                          ""},
        UpdatePayloadCase{
            "StarIgnoresItsArguments", "*|x|y", Acao::publicarTudo, Op::publicarTudo, {}, ""},
        UpdatePayloadCase{"StarWithFourPiecesGivesTheTagTable",
                          "*|a|b|c",
                          Acao::tabelaReferencia,
                          Op::publicarTudo,
                          {},
                          ""},
        UpdatePayloadCase{"EmptyOperationIsUnknown",
                          "|x",
                          Acao::operacao,
                          Op::publicarTudo,
                          {},
                          "[UpdateRequest] tentativa de chamada à método desconhecido: |"},
        UpdatePayloadCase{"OnlyAsciiLettersFoldCase",
                          "\xC3\x8DNFO|1",
                          Acao::operacao,
                          Op::publicarTudo,
                          {},
                          "[UpdateRequest] tentativa de chamada à método desconhecido: "
                          "\xC3\x8DNFO|"}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

// 100 bytes make 34 groups of 4, so 136 characters: 76 on the first line, CR LF, then 60, for 138
// in all.
TEST(StreamToBase64Test, HundredBytesAreALineOf76CrLfAndSixty) {
  const std::string text = StreamToBase64(std::string(100, '\x01'));
  ASSERT_EQ(text.size(), 138u);
  EXPECT_EQ(text.find("\r\n"), 76u);
  EXPECT_EQ(text.substr(78).size(), 60u);
  EXPECT_EQ(StreamToBase64(""), "");
  // 57 bytes are 19 groups, exactly 76 characters, which fill one line without a break.
  EXPECT_EQ(StreamToBase64(std::string(57, 'a')).find('\r'), std::string::npos);  // exactly 76
}

struct BiasCase {
  const char* text;
  bool valid;
  // Read only when valid is true.
  int32_t value;
};

class BiasTest : public ::testing::TestWithParam<BiasCase> {};

TEST_P(BiasTest, OnlyA32BitIntegerIsABias) {
  const auto bias = LerBias(GetParam().text);
  // ASSERT stops the case before an empty optional could be dereferenced.
  ASSERT_EQ(bias.has_value(), GetParam().valid) << GetParam().text;
  if (bias) {
    EXPECT_EQ(*bias, GetParam().value);
  }
}

// The cases show that surrounding spaces and a leading plus are accepted, while a lone sign, a
// fraction, trailing text or a value past the 32-bit range is rejected.
INSTANTIATE_TEST_SUITE_P(Texts, BiasTest,
                         ::testing::Values(BiasCase{"-180", true, -180}, BiasCase{" 60 ", true, 60},
                                           BiasCase{"+0", true, 0}, BiasCase{"", false, 0},
                                           BiasCase{"-", false, 0}, BiasCase{"1.5", false, 0},
                                           BiasCase{"abc", false, 0},
                                           BiasCase{"0; drop table tsensor", false, 0},
                                           BiasCase{"99999999999", false, 0},
                                           BiasCase{"-180x", false, 0}));

}  // namespace
}  // namespace dorv
