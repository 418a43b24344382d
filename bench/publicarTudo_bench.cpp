// Republication of every piece of reference data (what the service does when it
// connects, and on an update request "*"), measured against the time its SQL
// alone takes, both in the same run, alternating.
//
//   publicarTudo_bench --db-host H --db-port P --db-user U --db-name D --broker-port B [--runs N]
//
// The database password comes from PGPASSWORD. The SQL baseline runs the same
// statements in the same order through libpq on a connection of its own, values
// bound as untyped text, rows fetched and nothing else done. The service side
// creates the update request handler on a main loop with a database pool and
// the sequence of ordered requests (as the chain does), which starts the
// republication as an ordered request; its time runs until that request has
// ended. A subscriber of "/IoT/#" and "/MODELO/#" counts the messages that reach
// the broker. Lines starting with RESULT carry the figures as key=value pairs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loop/uMainLoop.h"
#include "loop/uTask.h"
#include "package/uDBConn.h"
#include "package/uDbPool.h"
#include "package/uMqttClient.h"
#include "reference/Dorv.Iot.Utils.h"
#include "reference/uUpdateRequestHandler.h"

namespace {

using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<std::string>>;
using namespace dorv;

struct TArgs {
  TDBConnParams db;
  int brokerPort = 1883;
  int runs = 5;
};

TArgs ParseArgs(int argc, char** argv) {
  TArgs a;
  a.db.server = "127.0.0.1";
  if (const char* pw = std::getenv("PGPASSWORD")) a.db.password = pw;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--db-host")
      a.db.server = v;
    else if (k == "--db-port")
      a.db.port = std::stoi(v);
    else if (k == "--db-user")
      a.db.userName = v;
    else if (k == "--db-name")
      a.db.database = v;
    else if (k == "--broker-port")
      a.brokerPort = std::stoi(v);
    else if (k == "--runs")
      a.runs = std::stoi(v);
    else
      throw std::runtime_error("unknown option " + k);
  }
  return a;
}

// Statements through libpq alone: :name parameters as $n, untyped text values.
class TDirectSql {
 public:
  explicit TDirectSql(const TDBConnParams& p) {
    const std::string conninfo = "host=" + p.server + " port=" + std::to_string(p.port) +
                                 " user=" + p.userName + " dbname=" + p.database +
                                 " password=" + p.password;
    fConn.reset(PQconnectdb(conninfo.c_str()));
    if (PQstatus(fConn.get()) != CONNECTION_OK)
      throw std::runtime_error(PQerrorMessage(fConn.get()));
  }
  Rows rows(const std::string& pSql, const std::vector<std::string>& pValues = {}) {
    const TTranslatedSql t = translateNamedParams(pSql);
    std::vector<const char*> values;
    for (size_t i = 0; i < t.names.size(); ++i)
      values.push_back(pValues.at(std::min(i, pValues.size() - 1)).c_str());
    TPGresultPtr r(PQexecParams(fConn.get(), t.text.c_str(), static_cast<int>(values.size()),
                                nullptr, values.data(), nullptr, nullptr, 0));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      throw std::runtime_error(PQerrorMessage(fConn.get()));
    Rows out(static_cast<size_t>(PQntuples(r.get())));
    for (int row = 0; row < PQntuples(r.get()); ++row)
      for (int col = 0; col < PQnfields(r.get()); ++col)
        out[static_cast<size_t>(row)].emplace_back(PQgetvalue(r.get(), row, col));
    ++fStatements;
    return out;
  }
  long statements() const { return fStatements; }

 private:
  TPGconnPtr fConn;
  long fStatements = 0;
};

// The statements publicarTudo runs, in its order, with the rows they return.
void PublicarTudoSql(TDirectSql& q) {
  namespace s = ReferenciaSql;
  q.rows(s::kFabricantesSql);
  q.rows(s::kLinhasSql);
  q.rows(s::kModelosSql);
  q.rows(s::kPrefixosSql);
  for (const auto& m : q.rows(s::kModelosConfiguradosSql)) {
    q.rows(s::kModeloLayoutSql, {m[0]});
    for (const auto& serial : q.rows(s::kModeloSensoresSql, {m[0]}))
      q.rows(s::kEquipamentoInfoSql, {serial[0]});
    q.rows(s::kModeloFotoSql, {m[0]});
    q.rows(TUpdateRequestHandler::kInfoSensoresModeloSql, {m[0]});
  }
  q.rows(TUpdateRequestHandler::kTabelaReferenciaSql);
  for (const auto& row : q.rows(TUpdateRequestHandler::kChavesApiSql))
    q.rows(TUpdateRequestHandler::kItensIntegracaoSql, {row[0]});
  for (const auto& m : q.rows(s::kModelosConfiguradosSql)) q.rows(s::kModeloRegrasSql, {m[0]});
}

// Given to the ordered requests after the republication: it starts when that has ended.
TTask<void> Nada() { co_return; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
  const TArgs args = ParseArgs(argc, argv);
  MqttLibraryInit();
  MainLoop loop;
  MainLoopThread loopThread(loop);

  TDirectSql direct(args.db);
  // The pool and the sequence belong to the loop: made, used and freed there.
  std::unique_ptr<TDbPool> pool;
  std::unique_ptr<TTaskSequence> ordered;
  loop.postAndWait([&] {
    pool = std::make_unique<TDbPool>(loop, args.db, TDbSettings{});
    ordered = std::make_unique<TTaskSequence>(1000);
    pool->Start();
  });

  TMqttClient publisher(loop), counter(loop);
  std::atomic<long> received{0};
  std::atomic<bool> marker{false};
  counter.OnPublishReceived = [&](TMqttClient&, int, const std::string& pTopic,
                                  const std::string&) {
    if (pTopic == "/bench/fim")
      marker = true;
    else
      ++received;
  };
  for (TMqttClient* c : {&publisher, &counter}) {
    c->BrokerHostName = "127.0.0.1";
    c->BrokerPort = args.brokerPort;
    c->Connect(true);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!(publisher.IsConnected() && counter.IsConnected()) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!publisher.IsConnected() || !counter.IsConnected())
    throw std::runtime_error("broker not reachable");
  bool connected = false;
  while (!connected && Clock::now() < deadline) {
    loop.postAndWait([&] { connected = pool->Connected(); });
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!connected) throw std::runtime_error("database not reachable");
  loop.postAndWait([&] { counter.Subscribe({"/IoT/#", "/MODELO/#", "/bench/fim"}, {0, 0, 0}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // SUBACK
  received = 0;

  std::vector<double> sqlMs, callMs, deliveredMs;
  long messages = 0, statements = 0;
  for (int run = 0; run < args.runs; ++run) {
    const long before = direct.statements();
    auto t0 = Clock::now();
    PublicarTudoSql(direct);
    sqlMs.push_back(Ms(Clock::now() - t0));
    statements = direct.statements() - before;

    received = 0;
    marker = false;
    std::shared_ptr<TUpdateRequestHandler> handler;
    t0 = Clock::now();
    Clock::time_point called;
    loop.postAndWait([&] {
      handler = MakeHandler<TUpdateRequestHandler>(pool.get(), ordered.get(), &publisher,
                                                   std::vector<std::string>{"/IoT/SRV/UPDATE"});
      ordered->Run(Nada(), [&](std::exception_ptr) {
        called = Clock::now();
        publisher.Publish("/bench/fim", "", 0, false);
      });
    });
    while (!marker && Clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto delivered = Clock::now();
    callMs.push_back(Ms(called - t0));
    deliveredMs.push_back(Ms(delivered - t0));
    messages = received;
    loop.postAndWait([&] { handler.reset(); });
    std::printf(
        "run %d: SQL alone %.1f ms (%ld statements); publicarTudo %.1f ms, %ld messages "
        "at the subscriber after %.1f ms\n",
        run + 1, sqlMs.back(), statements, callMs.back(), messages, deliveredMs.back());
  }
  const double sql = Median(sqlMs), call = Median(callMs), delivered = Median(deliveredMs);
  std::printf(
      "median of %d runs: SQL alone %.1f ms; publicarTudo %.1f ms (%.2fx the SQL), all %ld "
      "messages delivered after %.1f ms\n",
      args.runs, sql, call, call / sql, messages, delivered);
  std::printf(
      "RESULT phase=publicartudo runs=%d statements=%ld messages=%ld sql_ms=%.1f "
      "call_ms=%.1f delivered_ms=%.1f call_vs_sql=%.2f\n",
      args.runs, statements, messages, sql, call, delivered, call / sql);
  loop.postAndWait([&] {
    ordered.reset();
    pool.reset();
  });
  publisher.Disconnect();
  counter.Disconnect();
  return 0;
} catch (const std::exception& e) {
  std::cerr << "publicarTudo_bench: " << e.what() << "\n";
  return 1;
}
