// In-process cost of the database layer around one statement: translating :name
// parameters, binding the values of a request, and reading fields of a result row.
// Each group has a baseline doing the least work of the same kind (copying the SQL,
// std::from_chars), run in the same process, so the ratio survives a noisy machine.

#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <vector>

#include "package/uDBConn.h"
#include "text/uDateTime.h"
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

// A result of summary detail rows built in memory, as libpq holds one: the columns and values
// of the period-details statement.
dorv::TPGresultShared detailRows(int pRows) {
  static const char* const kNames[] = {"id",
                                       "data",
                                       "dadostag",
                                       "tagmtconnectid",
                                       "valor",
                                       "valoranterior",
                                       "tempoantacumuladoseg",
                                       "alterouestado"};
  std::unique_ptr<PGresult, dorv::TPGresultDeleter> res(
      PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  PGresAttDesc columns[8]{};
  for (int c = 0; c < 8; ++c) {
    columns[c].name = const_cast<char*>(kNames[c]);
    columns[c].typid = 25;
    columns[c].typlen = -1;
    columns[c].atttypmod = -1;
  }
  PQsetResultAttrs(res.get(), 8, columns);
  for (int r = 0; r < pRows; ++r) {
    const std::string values[] = {std::to_string(1000000 + r),
                                  "2024-09-01 10:20:00",
                                  "Estado",
                                  "99",
                                  r % 2 ? "ACTIVE" : "STOP",
                                  r % 2 ? "STOP" : "ACTIVE",
                                  std::to_string(r % 3600),
                                  "1"};
    for (int c = 0; c < 8; ++c) {
      PQsetvalue(res.get(), r, c, const_cast<char*>(values[c].data()),
                 static_cast<int>(values[c].size()));
    }
  }
  return dorv::TPGresultShared(std::move(res));
}

// Baseline: the texts of every field of the rows copied out of the result, the least any
// reader that keeps them does.
void BM_Baseline_CopyRowTexts(benchmark::State& state) {
  const auto res = detailRows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      for (int c = 0; c < 8; ++c) {
        std::string v(PQgetvalue(res.get(), r, c), PQgetlength(res.get(), r, c));
        benchmark::DoNotOptimize(v.data());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Baseline_CopyRowTexts)->Arg(288)->Arg(8640)->ArgName("rows");

// For comparison: what reading a field cost when a field held copies of its column name and
// value (two copies, then a third for the caller).
void BM_CopyingFieldsReadRowTexts(benchmark::State& state) {
  const auto res = detailRows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      for (int c = 0; c < 8; ++c) {
        std::string name(PQfname(res.get(), c));
        std::optional<std::string> value(std::in_place, PQgetvalue(res.get(), r, c),
                                         static_cast<size_t>(PQgetlength(res.get(), r, c)));
        std::string v = *value;
        benchmark::DoNotOptimize(name.data());
        benchmark::DoNotOptimize(v.data());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyingFieldsReadRowTexts)->Arg(288)->Arg(8640)->ArgName("rows");

// The same through fields that refer to the result, as the summary generator reads its rows.
void BM_FieldsReadRowTexts(benchmark::State& state) {
  const auto res = detailRows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      for (int c = 0; c < 8; ++c) {
        std::string v = TField(res, r, c, dorv::TDateOrder::MonthFirst).asString();
        benchmark::DoNotOptimize(v.data());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FieldsReadRowTexts)->Arg(288)->Arg(8640)->ArgName("rows");

// And through views, as the summary generator reads its rows.
void BM_FieldViewsReadRowTexts(benchmark::State& state) {
  const auto res = detailRows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int r = 0; r < PQntuples(res.get()); ++r) {
      for (int c = 0; c < 8; ++c) {
        std::string v = dorv::TFieldView(res.get(), r, c, dorv::TDateOrder::MonthFirst).asString();
        benchmark::DoNotOptimize(v.data());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FieldViewsReadRowTexts)->Arg(288)->Arg(8640)->ArgName("rows");

}  // namespace

BENCHMARK_MAIN();
