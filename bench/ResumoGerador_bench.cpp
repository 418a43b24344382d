// In-memory cost of building summaries from the rows of a month of 5-minute
// snapshots, next to the cost of merely copying those rows once (baseline).
#include <benchmark/benchmark.h>

#include "queries/Resumo.Gerador.h"
#include "queries/uReqDadosTexto.h"

namespace {

using dorv::TDateTime;
using dorv::TResumoRecord;

// The window opens at a fixed date so that every run builds the same rows.
const TDateTime kStart = TDateTime::encode(2024, 9, 1);
// Thirty days of 300 s snapshots gives 30 * 86400 / 300 = 8640 snapshots per tag.
const TDateTime kEnd = kStart.addDays(30);

// One row per 5 minutes per tag; the state changes every 7th snapshot.
std::vector<TResumoRecord> monthOfRows(int pTags) {
  std::vector<TResumoRecord> rows;
  const char* states[] = {"ACTIVE", "STOP", "POWER_OFF"};
  int snapshot = 0;
  // Produces 8640 * pTags rows in time order, so Arg(20) yields 172800 rows.
  for (TDateTime t = kStart; t < kEnd; t = t.addSeconds(300), ++snapshot) {
    for (int tag = 0; tag < pTags; ++tag) {
      TResumoRecord r;
      r.id = std::to_string(snapshot + 1);
      r.data = t;
      // Tag 0 is named "99" and the others "tag1", "tag2" and so on.
      r.tagmtconnectid = tag == 0 ? "99" : "tag" + std::to_string(tag);
      r.dadostag = "Tag " + r.tagmtconnectid;
      const bool changes = snapshot % 7 == 0;
      // The previous state holds for 7 snapshots and then moves on. For snapshot 7, (7 / 7) % 3 =
      // 1 gives "STOP", and because 7 % 7 == 0 the new value is states[2], "POWER_OFF". Snapshot 8
      // keeps "STOP" on both fields.
      r.valoranterior = states[(snapshot / 7) % 3];
      r.valor = changes ? states[(snapshot / 7 + 1) % 3] : r.valoranterior;
      // The accumulated time is 7 snapshots of 300 s each, which matches the change period.
      r.tempoantacumuladoseg = 300 * 7;
      r.alterouestado = changes ? 1 : 0;
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

void BM_Baseline_CopyRows(benchmark::State& state) {
  // The rows are built once, outside the timed loop, so only the copy is measured.
  const auto rows = monthOfRows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto copy = rows;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}

void BM_BuildChangedAndUnchanged(benchmark::State& state) {
  const auto rows = monthOfRows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh list on each iteration keeps the entries from piling up across iterations.
    dorv::TResumoList list;
    const auto changed = dorv::gerador::buildChangedTags("SN001", rows, kStart, kEnd, list);
    // This step takes the result of buildChangedTags, so it must run after it. The span of 30 *
    // 86400 s equals the kStart to kEnd window.
    dorv::gerador::buildUnchangedTags("SN001", rows, changed, kEnd, 30 * 86400, list);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}

void BM_SummaryLinesOfStateTag(benchmark::State& state) {
  const auto rows = monthOfRows(1);
  dorv::TResumoList list;
  // The list is built once, untimed. list.front() needs buildChangedTags to have added at least
  // one entry.
  dorv::gerador::buildChangedTags("SN001", rows, kStart, kEnd, list);
  for (auto _ : state) benchmark::DoNotOptimize(dorv::linhasResumo(*list.front(), "7"));
}

void BM_DistinctValues(benchmark::State& state) {
  const auto rows = monthOfRows(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(dorv::TDataSetUtils::distinctValues(rows, "tagmtconnectid"));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}

}  // namespace

// Each benchmark that takes an argument runs with 1 tag and with 20 tags.
BENCHMARK(BM_Baseline_CopyRows)->Arg(1)->Arg(20);
BENCHMARK(BM_BuildChangedAndUnchanged)->Arg(1)->Arg(20);
BENCHMARK(BM_SummaryLinesOfStateTag);
BENCHMARK(BM_DistinctValues)->Arg(1)->Arg(20);
BENCHMARK_MAIN();
