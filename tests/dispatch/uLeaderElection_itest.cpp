// The leader election alone, against a real PostgreSQL: a follower waits in the server and takes
// over at once, a session the server ends is seen at once, the count of checks refused to a
// leader starts again after a good one, and a planned release tells how many wait.
#include "dispatch/uLeaderElection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "PgServer.h"
#include "TestEnv.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using test::PgServer;
using test::waitFor;

// One election with what it says, recorded.
class Candidate {
 public:
  explicit Candidate(
      const std::string& pDb, std::chrono::milliseconds pInterval = 50ms,
      std::function<bool()> pMayLead = [] { return true; },
      std::chrono::milliseconds pIdleSessionTimeout = 15s) {
    TLeaderElectionSettings settings;
    settings.db = PgServer::shared().params(pDb);
    settings.checkInterval = pInterval;
    settings.idleSessionTimeout = pIdleSessionTimeout;
    settings.checkTimeout = 1000ms;
    settings.retryInterval = 100ms;
    fElection = std::make_unique<TLeaderElection>(
        settings, std::move(pMayLead),
        [this](bool pLeading) {
          std::lock_guard<std::mutex> guard(fLock);
          fChanges.push_back(pLeading);
        },
        [this](const std::string& pLine) {
          std::lock_guard<std::mutex> guard(fLock);
          fLines.push_back(pLine);
        });
  }
  TLeaderElection& election() { return *fElection; }
  std::vector<bool> changes() {
    std::lock_guard<std::mutex> guard(fLock);
    return fChanges;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(fLock);
    return fLines;
  }
  void stop() { fElection.reset(); }

 private:
  std::mutex fLock;
  std::vector<bool> fChanges;
  std::vector<std::string> fLines;
  std::unique_ptr<TLeaderElection> fElection;
};

class LeaderElection : public ::testing::Test {
 protected:
  void SetUp() override { fDb = PgServer::shared().createDatabase(false); }
  void TearDown() override { PgServer::shared().dropDatabase(fDb); }
  // The backend of the session that holds the lock.
  std::string holderPid() {
    return PgServer::shared().querySql(
        fDb, "select pid from pg_locks where locktype = 'advisory' and granted and objid = " +
                 std::to_string(static_cast<uint64_t>(TLeaderElection::kLockKey) & 0xffffffffu));
  }
  std::string fDb;
};

TEST_F(LeaderElection, AFollowerWaitingForTheLockTakesOverAtOnceWhenTheLeaderReleasesIt) {
  Candidate first(fDb, 5000ms);
  ASSERT_TRUE(waitFor([&] { return first.election().Leading(); }, 10s));
  Candidate second(fDb, 5000ms);
  // The second waits in the server for the lock.
  ASSERT_TRUE(waitFor(
      [&] {
        return PgServer::shared().querySql(
                   fDb,
                   "select count(*) from pg_locks where locktype = 'advisory' and not granted") ==
               "1";
      },
      10s));
  std::atomic<int> waiters{-2};
  first.election().Release([&](int pWaiters) { waiters = pWaiters; });
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return waiters.load() != -2; }, 5s));
  EXPECT_EQ(waiters.load(), 1);
  ASSERT_TRUE(waitFor([&] { return second.election().Leading(); }, 5s));
  // Within a round trip, not a check interval (5 s here).
  EXPECT_LT(std::chrono::steady_clock::now() - released, 1s);
  EXPECT_FALSE(first.election().Leading());
  EXPECT_EQ(second.changes(), std::vector<bool>{true});
}

TEST_F(LeaderElection, ALeaderReleasingWithNobodyWaitingSaysSo) {
  Candidate alone(fDb, 5000ms);
  ASSERT_TRUE(waitFor([&] { return alone.election().Leading(); }, 10s));
  std::atomic<int> waiters{-2};
  alone.election().Release([&](int pWaiters) { waiters = pWaiters; });
  ASSERT_TRUE(waitFor([&] { return waiters.load() != -2; }, 5s));
  EXPECT_EQ(waiters.load(), 0);
  EXPECT_TRUE(waitFor([&] { return holderPid().empty(); }, 5s)) << "the lock is free";
}

// Another platform on the same server takes the same key in its own database: its waiting
// follower is no successor of this leader, which then stops at once rather than waiting for a
// takeover that never comes.
TEST_F(LeaderElection, AWaiterInAnotherDatabaseIsNotCountedAtARelease) {
  const std::string other = PgServer::shared().createDatabase(false);
  {
    // One of the two leads there, the other waits.
    Candidate otherFirst(other, 5000ms), otherSecond(other, 5000ms);
    ASSERT_TRUE(waitFor(
        [&] { return otherFirst.election().Leading() || otherSecond.election().Leading(); }, 10s));
    ASSERT_TRUE(waitFor(
        [&] {
          return PgServer::shared().querySql(
                     other,
                     "select count(*) from pg_locks where locktype = 'advisory' and "
                     "not granted") == "1";
        },
        10s));
    Candidate alone(fDb, 5000ms);
    ASSERT_TRUE(waitFor([&] { return alone.election().Leading(); }, 10s));
    std::atomic<int> waiters{-2};
    alone.election().Release([&](int pWaiters) { waiters = pWaiters; });
    ASSERT_TRUE(waitFor([&] { return waiters.load() != -2; }, 5s));
    EXPECT_EQ(waiters.load(), 0);
  }
  PgServer::shared().dropDatabase(other);
}

TEST_F(LeaderElection, ASessionTheServerEndsIsSeenBeforeTheNextCheck) {
  Candidate leader(fDb, 5000ms);
  ASSERT_TRUE(waitFor([&] { return leader.election().Leading(); }, 10s));
  const std::string pid = holderPid();
  ASSERT_FALSE(pid.empty());
  PgServer::shared().querySql(fDb, "select pg_terminate_backend(" + pid + ")");
  const auto ended = std::chrono::steady_clock::now();
  // The loss, seen from its change: alone, it takes the free lock again within milliseconds, so
  // polling Leading() may never catch it out of the lead.
  ASSERT_TRUE(waitFor([&] { return leader.changes().size() >= 2; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s) << "not a whole check interval";
  EXPECT_FALSE(leader.changes()[1]);
  const auto lines = leader.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "uMekRequisicoes: [Liderança] este processo deixou de ser o líder: sessão "
                      "de bloqueio encerrada pelo servidor"),
            lines.end());
  // It is a follower again, and leads again (nobody else is there).
  EXPECT_TRUE(waitFor([&] { return leader.election().Leading(); }, 10s));
}

// A leader whose led connection is down is refused a check; kRefusedChecksToResign refusals in a
// row make it resign, and one good check starts the count again, so that short broker outages
// spread over days never add up.
TEST_F(LeaderElection, TheCountOfRefusedChecksStartsAgainAfterAGoodOne) {
  const int k = TLeaderElection::kRefusedChecksToResign;
  std::mutex lock;
  std::deque<bool> script;
  bool leadingNow = false;
  // The answers to the leader's checks, in order; true once the script is done.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < k - 1; ++i) script.push_back(false);
    script.push_back(true);
  }
  std::atomic<size_t> asked{0};
  Candidate leader(fDb, 50ms, [&] {
    std::lock_guard<std::mutex> guard(lock);
    if (!leadingNow || script.empty()) return true;
    ++asked;
    const bool answer = script.front();
    script.pop_front();
    return answer;
  });
  ASSERT_TRUE(waitFor([&] { return leader.election().Leading(); }, 10s));
  {
    std::lock_guard<std::mutex> guard(lock);
    leadingNow = true;
  }
  ASSERT_TRUE(waitFor([&] { return asked.load() == static_cast<size_t>(3 * k); }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(leader.changes(), std::vector<bool>{true}) << "resigned on refusals not in a row";

  // k in a row: it resigns.
  {
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < k; ++i) script.push_back(false);
  }
  // Seen from the change: it may take the free lock back within milliseconds of resigning.
  ASSERT_TRUE(waitFor([&] { return leader.changes().size() >= 2; }, 10s));
  EXPECT_FALSE(leader.changes()[1]);
  const auto lines = leader.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "uMekRequisicoes: [Liderança] este processo deixou de ser o líder: sem "
                      "conexão com o broker"),
            lines.end());
}

TEST_F(LeaderElection, TheLeadersSessionEndsInTheServerWhenItStopsChecking) {
  // A leader that stops checking (frozen, stalled, cut off) loses the lock in the server: its
  // session is ended once idle for longer than idle_session_timeout. Here the checks come every
  // 30 s and the server gives up after 1 s of silence.
  Candidate leader(
      fDb, 30000ms, [] { return true; }, 1000ms);
  ASSERT_TRUE(waitFor([&] { return leader.election().Leading(); }, 10s));
  const auto took = std::chrono::steady_clock::now();
  // Seen from the change: it takes the free lock back at once.
  ASSERT_TRUE(waitFor([&] { return leader.changes().size() >= 2; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - took, 5s);
  const auto changes = leader.changes();
  ASSERT_GE(changes.size(), 2u);
  EXPECT_TRUE(changes[0]);
  EXPECT_FALSE(changes[1]);
}

}  // namespace
}  // namespace dorv
