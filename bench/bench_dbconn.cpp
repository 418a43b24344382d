// In-process cost of the database layer around one statement: translating :name
// parameters, binding the values of a request, and reading fields of a result row.
// Each group has a baseline doing the least work of the same kind (copying the SQL,
// std::from_chars), run in the same process, so the ratio survives a noisy machine.

#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <vector>

#include "common/uDateTime.h"
#include "package/uDBConn.h"
#include "uLoadRequests.h"

namespace {

using dorv::TDateTime;
using dorv::TDBConnection;
using dorv::TField;
using dorv::TQuery;

const std::vector<std::string>& statements() {
  static const std::vector<std::string> s{dorv::bench::lastValuesSql(),
                                          dorv::bench::periodDetailsSql(),
                                          dorv::bench::consolidadoHoraSql()};
  return s;
}

void BM_Baseline_CopySql(benchmark::State& state) {
  const std::string& sql = statements()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    std::string copy = sql;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_Baseline_CopySql)->DenseRange(0, 2)->ArgName("stmt");

void BM_TranslateNamedParams(benchmark::State& state) {
  const std::string& sql = statements()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    auto t = dorv::translateNamedParams(sql);
    benchmark::DoNotOptimize(t.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_TranslateNamedParams)->DenseRange(0, 2)->ArgName("stmt");

// What a summary request does before anything goes to the server: the statement set on a
// query and its four values bound (two of them date-times).
void BM_QueryBindSummaryRequest(benchmark::State& state) {
  TDBConnection conn;  // never opened: nothing here talks to a server
  const TDateTime start = TDateTime::encode(2024, 9, 1);
  const TDateTime end = TDateTime::encode(2024, 9, 1, 23, 59, 59);
  for (auto _ : state) {
    TQuery q(conn);
    q.setSql(dorv::bench::periodDetailsSql());
    q.setParam("tagID", std::string("99"));
    q.setParam("sensor", std::string("MAQ00042"));
    q.setParam("dtInicial", start);
    q.setParam("dtFinal", end);
    benchmark::DoNotOptimize(q.paramNames().size());
  }
}
BENCHMARK(BM_QueryBindSummaryRequest);

void BM_Baseline_FromCharsInteger(benchmark::State& state) {
  const std::string text = "1800";
  for (auto _ : state) {
    int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Baseline_FromCharsInteger);

void BM_FieldAsInteger(benchmark::State& state) {
  const TField f("tempoantacumuladoseg", std::string("1800"));
  for (auto _ : state) benchmark::DoNotOptimize(f.asInteger());
}
BENCHMARK(BM_FieldAsInteger);

void BM_FieldAsFloat(benchmark::State& state) {
  const TField f("tempo", std::string("1234.5"));
  for (auto _ : state) benchmark::DoNotOptimize(f.asFloat());
}
BENCHMARK(BM_FieldAsFloat);

void BM_FieldAsString(benchmark::State& state) {
  const TField f("valoranterior", std::string("POWER_OFF"));
  for (auto _ : state) {
    std::string s = f.asString();
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FieldAsString);

void BM_FieldAsDateTime(benchmark::State& state) {
  const TField f("data", std::string("2024-09-01 10:20:00"));
  for (auto _ : state) benchmark::DoNotOptimize(f.asDateTime());
}
BENCHMARK(BM_FieldAsDateTime);

}  // namespace

BENCHMARK_MAIN();
