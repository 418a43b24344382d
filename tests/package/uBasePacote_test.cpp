/*
 * Unit tests of TBasePacote through three small subclasses. TPacoteVazio overrides nothing and
 * exposes protected members by using-declarations, so the defaults and the abstract errors can be
 * checked. TPacoteParcial records the order of its start and stop calls. TPacoteReconecta counts
 * ConectarComServico calls driven by the base's FTimer on a MainLoop, with a 30 ms interval. The
 * timer tests run a MainLoopThread so those connects happen on the loop thread.
 */
#include "package/uBasePacote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "base/uErrors.h"
#include "loop/uMainLoop.h"

using namespace dorv;
using dorv::test::waitFor;
using std::chrono::milliseconds;

namespace {

// A package that implements nothing of its own.
class TPacoteVazio : public TBasePacote {
 public:
  using TBasePacote::FEventConnected;
  using TBasePacote::FForcarParada;
  using TBasePacote::FTimer;
};

// A package that records the order of its start and stop calls.
class TPacoteParcial : public TBasePacote {
 public:
  std::vector<std::string> calls;
  void StartService() override { calls.push_back("StartService"); }
  void StopService() override { calls.push_back("StopService"); }
};

// A package whose connect attempt is counted, with a short reconnect interval.
class TPacoteReconecta : public TBasePacote {
 public:
  // 30 is passed to the base with the loop; the default constructor gives the 5000 ms interval
  // checked below.
  TPacoteReconecta(MainLoop& pLoop, std::function<void()> pOnConnect)
      : TBasePacote(30, pLoop), fLoop(pLoop), fOnConnect(std::move(pOnConnect)) {}
  // Finishing the timer in the body stops it while fOnConnect and fLoop still exist; members are
  // destroyed only after the body runs.
  ~TPacoteReconecta() override { FinishTimer(); }
  void ConectarComServico() override {
    // Set if the base ever connects from a thread other than the loop's; the timer test expects it
    // never to be set.
    if (!fLoop.isLoopThread()) offLoop = true;
    ++attempts;
    if (fOnConnect) fOnConnect();
  }
  void RestartTimer() { FTimer->RestartThread(); }
  std::atomic<int> attempts{0};
  std::atomic<bool> offLoop{false};

 private:
  MainLoop& fLoop;
  std::function<void()> fOnConnect;
};

TEST(BasePacote, CreationSetsTheDefaults) {
  TPacoteVazio pacote;
  EXPECT_EQ(pacote.NomeDll(), "");
  EXPECT_EQ(pacote.Prioridade(), 9);
  EXPECT_TRUE(pacote.PermiteAcessoExterno());
  EXPECT_EQ(pacote.AguardarConexao(), 3000);
  EXPECT_EQ(pacote.Versao(), "0.1");
  EXPECT_FALSE(pacote.FForcarParada);
  EXPECT_FALSE(pacote.OnStateChanged());
  EXPECT_FALSE(pacote.OnStateChangedInternal());
  EXPECT_FALSE(pacote.FEventConnected.IsSet());
  ASSERT_NE(pacote.FTimer, nullptr);
  // A new package's timer starts paused, so nothing connects until it is restarted.
  EXPECT_TRUE(pacote.FTimer->Paused());
  EXPECT_EQ(pacote.FTimer->Interval(), milliseconds(5000));
  EXPECT_EQ(pacote.Descricao(), "informe a descricao da Dll...");
  EXPECT_EQ(pacote.DescricaoTipoServico(),
            "Informe aqui, apenas o \"tipo de servi\xC3\xA7o\" desta DLL");
  EXPECT_FALSE(pacote.StartServiceWithTimeout());
  EXPECT_NO_THROW(pacote.ShowConfig());
  EXPECT_NO_THROW(pacote.PosStartService());
  EXPECT_EQ(pacote.ClassName(), "TPacoteVazio");
  EXPECT_EQ(pacote.GetStrLog(), "TPacoteVazio 0.1");
}

// Before each case, 3 is stored so that a resulting 9 comes from the rule and not from the
// previous case. INT_MIN is written as -2147483647 - 1 because 2147483648 does not fit in an int
// literal.
TEST(BasePacote, SetPrioridadeKeepsZeroToNineAndOtherwiseStoresNine) {
  TPacoteVazio pacote;
  const std::vector<std::pair<int, int>> cases = {{-1, 9}, {10, 9}, {0, 0},
                                                  {5, 5},  {9, 9},  {-2147483647 - 1, 9}};
  for (const auto& [value, stored] : cases) {
    pacote.SetPrioridade(3);
    pacote.SetPrioridade(value);
    EXPECT_EQ(pacote.Prioridade(), stored) << "SetPrioridade(" << value << ")";
  }
}

TEST(BasePacote, PreStartServiceLetsTheStartGoOn) {
  TPacoteVazio pacote;
  bool continuar = false;
  pacote.PreStartService(continuar);
  EXPECT_TRUE(continuar);
}

TEST(BasePacote, OperationsNotImplementedRaiseTheAbstractError) {
  TPacoteVazio pacote;
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"ConectarComServico", [&] { pacote.ConectarComServico(); }},
      {"DesconectarDoServico", [&] { pacote.DesconectarDoServico(); }},
      {"Online", [&] { pacote.Online(); }},
      {"StartService", [&] { pacote.StartService(); }},
      {"StopService", [&] { pacote.StopService(); }},
  };
  // Each call must throw EAbstractError naming "TPacoteVazio.<operation>"; a return counts as a
  // failure.
  for (const auto& [name, call] : operations) {
    try {
      call();
      ADD_FAILURE() << name << " did not throw";
    } catch (const EAbstractError& e) {
      EXPECT_NE(std::string(e.what()).find("TPacoteVazio." + name), std::string::npos) << e.what();
    }
  }
}

TEST(BasePacote, ReiniciarServicoStopsThenStarts) {
  TPacoteParcial pacote;
  pacote.ReiniciarServico();
  EXPECT_EQ(pacote.calls, (std::vector<std::string>{"StopService", "StartService"}));
  TPacoteVazio vazio;
  // StopService runs first and throws, so StartService is never reached.
  EXPECT_THROW(vazio.ReiniciarServico(), EAbstractError);
}

TEST(BasePacote, ConnectedEventIsAutoReset) {
  TPacoteVazio pacote;
  pacote.FEventConnected.SetEvent();
  // The first wait consumes the signal, so the second sees none.
  EXPECT_TRUE(pacote.FEventConnected.WaitFor(milliseconds(0)));
  EXPECT_FALSE(pacote.FEventConnected.WaitFor(milliseconds(0)));
}

TEST(BasePacote, ReconnectTimerConnectsOnceOnTheLoopAfterEachRestart) {
  MainLoop loop;
  MainLoopThread loopThread(loop);
  TPacoteReconecta pacote(loop, nullptr);
  // Paused: 150 ms would be five 30 ms intervals, yet no attempt is made.
  std::this_thread::sleep_for(milliseconds(150));  // paused: nothing happens
  EXPECT_EQ(pacote.attempts, 0);

  pacote.RestartTimer();
  ASSERT_TRUE(waitFor([&] { return pacote.attempts == 1; }));
  // Still one attempt after five more intervals: each restart yields a single connect, not a
  // periodic one.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(pacote.attempts, 1);
  pacote.RestartTimer();
  ASSERT_TRUE(waitFor([&] { return pacote.attempts == 2; }));
  EXPECT_FALSE(pacote.offLoop);
}

TEST(BasePacote, DestructionFinishesTheTimer) {
  MainLoop loop;
  MainLoopThread loopThread(loop);
  std::atomic<int> after{0};
  std::atomic<bool> destroyed{false};
  {
    TPacoteReconecta pacote(loop, [&] {
      if (destroyed) ++after;
    });
    pacote.RestartTimer();
  }
  destroyed = true;
  std::this_thread::sleep_for(milliseconds(150));
  // Runs any task already queued on the loop before the counter is checked.
  loop.postAndWait([] {});
  EXPECT_EQ(after, 0);
}

// Five timers share one loop. Every package connects once before all of them are destroyed
// together.
TEST(BasePacote, SeveralPackagesCanLiveAndDieTogether) {
  MainLoop loop;
  MainLoopThread loopThread(loop);
  std::vector<std::unique_ptr<TPacoteReconecta>> pacotes;
  for (int k = 0; k < 5; ++k) {
    pacotes.push_back(std::make_unique<TPacoteReconecta>(loop, nullptr));
    pacotes.back()->RestartTimer();
  }
  ASSERT_TRUE(waitFor([&] {
    for (auto& p : pacotes)
      if (p->attempts == 0) return false;
    return true;
  }));
  pacotes.clear();
}

}  // namespace
