#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/uEvent.h"
#include "loop/uTimerThread.h"

namespace dorv {

class TBasePacote;
// A notification that receives the package as sender.
using TPacoteNotifyEvent = std::function<void(TBasePacote& Sender)>;

// The root of every service package: the fixed set of operations a host calls,
// the reconnect timer and the connected event used by descendants, and a few
// host-facing properties.
//
// The operations a package must supply (ConectarComServico,
// DesconectarDoServico, Online, StartService, StopService) throw
// EAbstractError, naming the class and the operation, unless overridden.
//
// The reconnect timer calls ConectarComServico on the main loop. A descendant
// whose ConectarComServico uses its own members calls FinishTimer() first in
// its destructor, so that no call can reach a half-destroyed object.
class TBasePacote {
 public:
  // On the process's main loop (MainLoop::instance()).
  TBasePacote();
  TBasePacote(const TBasePacote&) = delete;
  TBasePacote& operator=(const TBasePacote&) = delete;
  virtual ~TBasePacote();

  // Virtual operations, in their fixed order.
  virtual void ReiniciarServico();  // StopService, then StartService
  virtual void ConectarComServico();
  virtual void DesconectarDoServico();
  virtual void PreStartService(bool& continuar);  // sets continuar to true
  virtual bool StartServiceWithTimeout();         // false
  virtual std::string Versao();                   // FVersao
  virtual bool Online();
  virtual std::string GetStrLog();  // a one-line report for hosts
  virtual void ShowConfig();        // nothing
  virtual void StartService();
  virtual void StopService();
  virtual void PosStartService();  // nothing
  virtual std::string Descricao();
  virtual std::string DescricaoTipoServico();

  // The dynamic class name without namespaces, e.g. "TMekRequisicoes".
  std::string ClassName() const;

  const std::string& NomeDll() const { return FNomeDll; }
  void SetNomeDll(const std::string& pValue) { FNomeDll = pValue; }
  int Prioridade() const { return FPrioridade; }
  // Stores pValue when it is 0..9, otherwise 9.
  void SetPrioridade(int pValue);
  bool PermiteAcessoExterno() const { return FPermiteAcessoExterno; }
  void SetPermiteAcessoExterno(bool pValue) { FPermiteAcessoExterno = pValue; }
  const TPacoteNotifyEvent& OnStateChanged() const { return FOnStateChanged; }
  void SetOnStateChanged(TPacoteNotifyEvent pValue) { FOnStateChanged = std::move(pValue); }
  const TPacoteNotifyEvent& OnStateChangedInternal() const { return FOnStateChangedInternal; }
  void SetOnStateChangedInternal(TPacoteNotifyEvent pValue) {
    FOnStateChangedInternal = std::move(pValue);
  }
  int AguardarConexao() const { return FAguardarConexao; }
  void SetAguardarConexao(int pValue) { FAguardarConexao = pValue; }

  static constexpr int kReconnectIntervalMs = 5000;

 protected:
  // A reconnect interval other than 5000 ms (tests use short ones), and the
  // loop on which the timer calls ConectarComServico.
  TBasePacote(int pReconnectIntervalMs, MainLoop& pLoop);

  // Throws EAbstractError for an operation this package does not implement.
  [[noreturn]] void AbstractError(const char* pOperation) const;
  // Finishes the reconnect timer; idempotent.
  void FinishTimer();

  std::string FNomeDll;
  int FPrioridade = 9;
  bool FPermiteAcessoExterno = true;
  // Reconnect timer: paused, one call of ConectarComServico per restart.
  std::unique_ptr<TTimerThread> FTimer;
  // True from an explicit stop until the next start; set and read on several threads.
  std::atomic<bool> FForcarParada{false};
  std::string FVersao = "0.1";
  TPacoteNotifyEvent FOnStateChanged;
  TPacoteNotifyEvent FOnStateChangedInternal;
  int FAguardarConexao = 3000;
  // Signalled when the connection is established; auto-reset.
  TEvent FEventConnected{false, false};

 private:
  void DataModuleCreate(int pReconnectIntervalMs, MainLoop& pLoop);
  void DataModuleDestroy();
};

}  // namespace dorv
