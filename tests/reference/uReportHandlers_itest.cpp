// The model and information reports devices send, stored through the real database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ChainEnd.h"
#include "LoopDb.h"
#include "RecordingPublisher.h"
#include "TestDatabase.h"
#include "TestEnv.h"
#include "base/uErrors.h"
#include "reference/uInfov2Handler.h"
#include "reference/uLegacyHandler.h"

namespace dorv {
namespace {

using test::TestDatabase;

// Each test starts from one maker, one line, model 7 with a photo, and two sensors with equipment
// rows, both on model 1 under the name 'velho'. OTHER1 is there to show that a report for AB12
// leaves every other serial's rows alone.
class ReportHandlersTest : public ::testing::Test {
 protected:
  // The service log is written under this home directory; serviceLog reads it from there.
  void SetUp() override {
    ::setenv("DORV_REQUISICOES_HOME", home.path().c_str(), 1);
    db.exec(R"SQL(
      insert into tfabricante (tfabricante_id, tfabricante_nome) values (1, 'Acme');
      insert into tlinha (tlinha_id, tfabricante_id, tlinha_nome) values (3, 1, 'Tornos');
      insert into tmodelo (tmodelo_id, tfabricante_id, tlinha_id, tmodelo_nome, tmodelo_foto)
        values (7, 1, 3, 'TX-7', '\x0102ff'::bytea);
      insert into tsensor (tsensor_id, tmodelo_id, tsensor_descr, tsensor_info, tzbias)
        values ('AB12', 1, 'antes', 'info antes', 0), ('OTHER1', 1, 'outro', null, 0);
      insert into tequipamento (tsensor_id, tequipamento_nome, tmodelo_id, tmodelo_nome)
        values ('AB12', 'Torno', 1, 'velho'), ('OTHER1', 'Outro', 1, 'velho');
    )SQL");
    // Both handlers pass on to the same chain end, so next->topics lists, in order, every topic
    // either handler declined.
    legacy->setNext(next);
    info->setNext(next);
    // The pool must be connected before any test reports. Otherwise a statement could find no
    // session and be dropped, as the closed-database tests show.
    loopDb.pool().Start();
    ASSERT_TRUE(loopDb.runUntil([&] { return loopDb.pool().Connected(); }));
  }
  // Neither handler may publish anything. They only write to the database, so any recorded
  // publication is a failure.
  void TearDown() override { EXPECT_TRUE(publisher.sent().empty()) << "the handlers publish"; }

  // Handles a report as the unit does, then runs the loop until it has been stored.
  bool report(TMQTTReqHandler& pHandler, const std::string& pTopic, const std::string& pPayload) {
    // The result of handle is returned only after the loop has settled, so callers can check the
    // stored rows straight away.
    const bool taken = pHandler.handle(pTopic, pPayload);
    EXPECT_TRUE(loopDb.settle());
    return taken;
  }

  // Renders the sensor row as model|description|information|bias, with NULL text as empty. The
  // seeded AB12 gives "1|antes|info antes|0".
  std::string sensor(const std::string& pSerial) {
    return db.query(
        "select tmodelo_id || '|' || coalesce(tsensor_descr, '') || '|' || "
        "coalesce(tsensor_info, '') || '|' || tzbias from tsensor where tsensor_id = '" +
        pSerial + "'");
  }
  // concat_ws skips NULLs, so missing copies vanish instead of leaving empty fields. The seeded
  // row, with no line, maker or photo, reads "1|velho", and a row where every copy is NULL reads
  // just its model id.
  std::string equipamento(const std::string& pSerial) {
    return db.query(
        "select concat_ws('|', tmodelo_id, tmodelo_nome, tlinha_nome, tfabricante_nome, "
        "encode(tequipamento_foto, 'hex')) from tequipamento where tsensor_id = '" +
        pSerial + "'");
  }

  // Gives "" until the service has written today's log file.
  std::string serviceLog() const {
    const auto file = test::todayLogFile(home.path() / "Log", "TMekRequisicoes");
    return std::filesystem::exists(file) ? test::readFile(file) : "";
  }

  // Members are built in this order. loopDb needs db, and both handlers need loopDb's pool and
  // ordered queue. Destruction runs in reverse, so the handlers go before the loop and the
  // database.
  test::TempDir home{"dorv-reports"};
  TestDatabase db;
  test::RecordingPublisher publisher;
  test::LoopDb loopDb{db};
  std::shared_ptr<test::TChainEnd> next = MakeHandler<test::TChainEnd>(true);
  // The legacy handler is registered for MODELO and VERSAOEQUIP reports. The pass-on test shows
  // that VERSAOEQUIP is still handed to next.
  std::shared_ptr<TLegacyHandler> legacy =
      MakeHandler<TLegacyHandler>(&loopDb.pool(), &loopDb.ordered(), &publisher,
                                  std::vector<std::string>{"/IoT/+/MODELO", "/IoT/+/VERSAOEQUIP"});
  // Only the exact INFOv2 spelling is registered; "INFOV2" is passed on.
  std::shared_ptr<TInfoV2Handler> info = MakeHandler<TInfoV2Handler>(
      &loopDb.pool(), &loopDb.ordered(), &publisher, std::vector<std::string>{"/IoT/+/INFOv2"});
};

TEST_F(ReportHandlersTest, ModelReportAssignsTheModelAndCopiesItsNamesAndPhoto) {
  EXPECT_TRUE(report(*legacy, "/IoT/AB12/MODELO", "7"));
  EXPECT_EQ(sensor("AB12"), "7|antes|info antes|0");
  // Model 7's name, line name, maker name and photo (as hex) are copied into the equipment row.
  // The sensor keeps its description, information and bias.
  EXPECT_EQ(equipamento("AB12"), "7|TX-7|Tornos|Acme|0102ff");
  EXPECT_EQ(equipamento("OTHER1"), "1|velho");
  // A model the platform does not know empties the copies.
  EXPECT_TRUE(report(*legacy, "/IoT/AB12/MODELO", "99"));
  // Model 99 has no row, so the name, line, maker and photo copies all become NULL and only the id
  // is left.
  EXPECT_EQ(equipamento("AB12"), "99");
  EXPECT_TRUE(next->topics.empty());
}

TEST_F(ReportHandlersTest, EmptyModelReportChangesNothing) {
  // An empty model payload is still taken (handle returns true) but changes nothing.
  EXPECT_TRUE(report(*legacy, "/IoT/AB12/MODELO", ""));
  EXPECT_EQ(sensor("AB12"), "1|antes|info antes|0");
  EXPECT_EQ(equipamento("AB12"), "1|velho");
}

// This second LoopDb is never started, so its pool has no session. The handler must take the
// report without queueing a statement.
TEST_F(ReportHandlersTest, ModelReportIsDroppedWhileTheDatabaseIsClosed) {
  // A pool on the same database with no session open yet: a statement handed to
  // it would open one and run.
  test::LoopDb closed(db);
  auto handler = MakeHandler<TLegacyHandler>(&closed.pool(), &closed.ordered(), &publisher,
                                             std::vector<std::string>{"/IoT/+/MODELO"});
  ASSERT_FALSE(closed.pool().Connected());
  EXPECT_TRUE(handler->handle("/IoT/AB12/MODELO", "7"));
  // Zero pending ordered requests proves that nothing was queued to open a session later.
  EXPECT_EQ(closed.ordered().Pending(), 0u);
  // Leaves time for any late statement to run, so that the unchanged row below means something.
  closed.runFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(closed.settle());
  EXPECT_EQ(sensor("AB12"), "1|antes|info antes|0");
}

TEST_F(ReportHandlersTest, ModelReportIsDroppedSilentlyWhenNoSessionCanBeOpened) {
  // The sessions are on their way when the report comes, and the login then fails: the report
  // goes as one that came while the database was closed, without an error line.
  TDBConnParams nowhere = db.conn().params();
  // Port 1 makes the login fail after Start, while the pool still counts as available.
  nowhere.port = 1;
  test::LoopDb down(nowhere);
  down.pool().Start();
  ASSERT_TRUE(down.pool().Available());
  auto handler = MakeHandler<TLegacyHandler>(&down.pool(), &down.ordered(), &publisher,
                                             std::vector<std::string>{"/IoT/+/MODELO"});
  // Only error lines added after this point are counted, so earlier log content does not matter.
  const auto errorsBefore = test::countOf(serviceLog(), "[MqttClientPublishReceived]");
  EXPECT_TRUE(handler->handle("/IoT/AB12/MODELO", "7"));
  EXPECT_TRUE(down.settle());
  EXPECT_EQ(test::countOf(serviceLog(), "[MqttClientPublishReceived]"), errorsBefore)
      << serviceLog();
  EXPECT_EQ(sensor("AB12"), "1|antes|info antes|0");
}

// Each topic has the wrong report name, a rejected serial length or an extra level. Both handlers
// must hand it on, so next sees it twice and the AB12 row stays unchanged.
TEST_F(ReportHandlersTest, VersionReportsAndBadSerialsArePassedOn) {
  for (const char* topic :
       {"/IoT/AB12/VERSAOEQUIP", "/IoT/ABC/MODELO", "/IoT/ABCDEFGHIJKLMNOPQRSTUVWXYZ/MODELO",
        "/IoT/AB12/MODELO/x", "/IoT/ABC/INFOv2", "/IoT/AB12/INFOV2"}) {
    // Cleared on each pass so that every comparison sees only the current topic's two forwardings.
    next->topics.clear();
    EXPECT_TRUE(legacy->handle(topic, "7")) << topic;
    EXPECT_TRUE(info->handle(topic, "a|b|1")) << topic;
    EXPECT_EQ(next->topics, (std::vector<std::string>{topic, topic}));
  }
  ASSERT_TRUE(loopDb.settle());
  EXPECT_EQ(sensor("AB12"), "1|antes|info antes|0");
}

// name becomes the test's suffix, payload is sent on AB12's INFOv2 topic, and stored is the
// expected sensor() string.
struct InfoCase {
  const char* name;
  const char* payload;
  const char* stored;  // the row afterwards
};

// Each parameter runs on a freshly seeded fixture, so every case starts from "1|antes|info
// antes|0".
class InfoReportTest : public ReportHandlersTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(InfoReportTest, StoresDescriptionInformationAndBiasAsGiven) {
  EXPECT_TRUE(report(*info, "/IoT/AB12/INFOv2", GetParam().payload));
  EXPECT_EQ(sensor("AB12"), GetParam().stored);
  // Two rows still exist, so no payload text (including the SQL-looking case) added or removed
  // rows.
  EXPECT_EQ(db.query("select count(*) from tsensor"), "2");
}

// Three pieces set description, information and bias, and any pieces after the third are ignored.
// Fewer than three writes nothing. Quotes and statement-like text are stored as they were sent.
INSTANTIATE_TEST_SUITE_P(
    Payloads, InfoReportTest,
    ::testing::Values(
        InfoCase{"Plain", "Prensa 3|linha A|-180", "1|Prensa 3|linha A|-180"},
        InfoCase{"ExtraPiecesIgnored", "d|i|60|mais|x", "1|d|i|60"},
        InfoCase{"Quotes", "Prensa d'água \"3\"|it's|0", "1|Prensa d'água \"3\"|it's|0"},
        InfoCase{"InjectionStoredLiterally",
                 "x', tsensor_info = 'hacked' where true; drop table tsensor; --|"
                 "'); delete from tsensor; --|-60",
                 "1|x', tsensor_info = 'hacked' where true; drop table tsensor; --|'); delete "
                 "from tsensor; --|-60"},
        InfoCase{"TwoPiecesWriteNothing", "Prensa 3|linha A", "1|antes|info antes|0"},
        InfoCase{"EmptyPayloadWritesNothing", "", "1|antes|info antes|0"}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

// A bias that does not parse as an integer makes handle throw EConvertError, naming the bias in
// quotes and the serial. This includes an empty bias and one followed by more text.
TEST_F(ReportHandlersTest, BiasThatIsNotAnIntegerWritesNothingAndRaises) {
  for (const char* bias : {"abc", "1.5", "0; drop table tsensor", ""}) {
    try {
      info->handle("/IoT/AB12/INFOv2", std::string("novo|nova info|") + bias);
      // Reached only when handle returned without throwing.
      ADD_FAILURE() << "no error for bias " << bias;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[TInfoV2Handler] tzBias não é um número "
                                                   "inteiro: '") +
                                           bias + "' Serial: AB12");
    }
  }
  // The conversion fails before any ordered request is queued, so nothing is pending.
  EXPECT_EQ(loopDb.ordered().Pending(), 0u) << "a request was started";
  ASSERT_TRUE(loopDb.settle());
  EXPECT_EQ(sensor("AB12"), "1|antes|info antes|0");
}

}  // namespace
}  // namespace dorv
