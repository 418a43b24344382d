/*
 * Tests the JSON serialisation of a rule dictionary by RegrasToJson, the defaults set by
 * TDiretriz::Create, and the refusal of duplicate names by TDicionarioRegras. A fixed "now" drives
 * the log retention, which depends on DiasRegistroLog.
 */
#include "reference/Torniq.Objetos.Diretriz.h"

#include <gtest/gtest.h>

#include "base/uErrors.h"

namespace dorv {
namespace {

// Log entries are aged against this instant, so expected Data values can be fixed numbers.
const TDateTime kNow = TDateTime::encode(2024, 9, 10, 12, 0, 0);

TEST(RegrasToJsonTest, EmptyRuleSetIsTheClassAndAnEmptyArray) {
  EXPECT_EQ(RegrasToJson(TDicionarioRegras(), kNow), R"({"class":"TRegra","array":[]})");
}

TEST(RegrasToJsonTest, WritesEveryMemberInOrderWithTheDocumentModelsEscapes) {
  TDiretriz r;
  r.Create("CONTADOR", nullptr, TDateTime::encode(2024, 1, 15, 8, 0, 0));
  r.Valor = "a/b";
  r.IntervaloMinimo = 60;
  r.IntervaloMaximo = 3600;
  r.EnvioValoresRepetidos = false;
  r.TagEspecial = true;
  r.DiasRegistroLog = 7;
  r.Script = "return \"peças\"";
  r.Gatilhos = {"Q9", ""};
  r.Protocolo = "MODBUS";
  r.ProtocoloParametro = "40020";
  r.IdTagReferencia = "102";
  r.GerarNovoRegistro = false;
  TDicionarioRegras regras;
  regras.Add(r.Nome, r);
  EXPECT_EQ(
      RegrasToJson(regras, kNow),
      R"({"class":"TRegra","array":[{"Nome":"CONTADOR","Data":45306.3333333333,)"
      R"("Valor":"a\/b","Ativo":true,"IntervaloMinimo":60,"IntervaloMaximo":3600,)"
      R"("EnvioValoresRepetidos":false,"TagEspecial":true,"DiasRegistroLog":7,)"
      R"("SalvarDados":true,"Script":"return \"pe\u00e7as\"","Protocolo":"MODBUS",)"
      R"("ProtocoloParametro":"40020","IdTagReferencia":"102","GerarNovoRegistro":false,)"
      R"("UltimoValor":"","UltimoData":0,"Log":[],"Gatilhos":[{"Nome":"Q9"},{"Nome":""}]}]})");
}

// One retention case: test-name suffix, DiasRegistroLog value, and the expected Log array text.
struct LogCase {
  const char* name;
  int dias;
  const char* log;
};

class RegrasLogTest : public ::testing::TestWithParam<LogCase> {};

// With 2 days, the entry from 1 day ago (45544.5) is kept and the one from 3 days ago is dropped.
// 0 keeps everything and a negative value keeps nothing.
TEST_P(RegrasLogTest, HistoryIsKeptByDiasRegistroLog) {
  TDiretriz r;
  r.Create("RPM", nullptr, kNow);
  r.DiasRegistroLog = GetParam().dias;
  r.Log = {{kNow.addDays(-1), "1200"}, {kNow.addDays(-3), "800"}};
  TDicionarioRegras regras;
  regras.Add(r.Nome, r);
  const std::string json = RegrasToJson(regras, kNow);
  // The Log array is cut out between the key and ",\"Gatilhos\""; the offset 6 skips the
  // characters of "\"Log\":".
  const auto start = json.find("\"Log\":");
  const auto end = json.find(",\"Gatilhos\"");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(json.substr(start + 6, end - start - 6), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Dias, RegrasLogTest,
    ::testing::Values(
        LogCase{"TwoDaysKeepsTheEntryOfYesterday", 2, R"([{"Data":45544.5,"Valor":"1200"}])"},
        LogCase{"ZeroKeepsAll", 0,
                R"([{"Data":45544.5,"Valor":"1200"},{"Data":45542.5,"Valor":"800"}])"},
        LogCase{"NegativeKeepsNone", -1, "[]"}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

// Create restores defaults such as 30 log days, true flags and an empty Valor and Log, and stores
// the lock pointer. Script, Protocolo and TagEspecial are left as they were.
TEST(RegrasToJsonTest, CreateResetsTheRuleButKeepsItsScriptAndProtocol) {
  TDiretriz r;
  r.Script = "s";
  r.Protocolo = "p";
  r.TagEspecial = true;
  r.Valor = "v";
  r.Log = {{kNow, "x"}};
  std::mutex lock;
  r.Create("N", &lock, kNow);
  EXPECT_EQ(r.Nome, "N");
  EXPECT_EQ(r.Valor, "");
  EXPECT_TRUE(r.Ativo);
  EXPECT_TRUE(r.EnvioValoresRepetidos);
  EXPECT_TRUE(r.SalvarDados);
  EXPECT_TRUE(r.GerarNovoRegistro);
  EXPECT_EQ(r.DiasRegistroLog, 30);
  EXPECT_TRUE(r.Log.empty());
  EXPECT_EQ(r.FcsRegras, &lock);
  EXPECT_EQ(r.Script, "s");
  EXPECT_EQ(r.Protocolo, "p");
  EXPECT_TRUE(r.TagEspecial);
}

// Adding a name that is already present throws EDorvError and leaves the count at 1.
TEST(RegrasToJsonTest, ASecondRuleOfTheSameNameIsRefused) {
  TDicionarioRegras regras;
  TDiretriz r;
  r.Create("_a", nullptr, kNow);
  regras.Add("_a", r);
  EXPECT_THROW(regras.Add("_a", r), EDorvError);
  EXPECT_EQ(regras.Count(), 1u);
}

}  // namespace
}  // namespace dorv
