/*
 * Gives every service package its default operations, a reconnect timer that calls
 * ConectarComServico on a loop, and host-facing properties with their defaults. Operations a
 * package must supply throw EAbstractError naming the dynamic class, while the others have
 * defaults that do nothing or return fixed values.
 */
#include "package/uBasePacote.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/uErrors.h"
#include "base/uRandom.h"

namespace dorv {

TBasePacote::TBasePacote() : TBasePacote(kReconnectIntervalMs, MainLoop::instance()) {}

TBasePacote::TBasePacote(int pReconnectIntervalMs, MainLoop& pLoop) {
  DataModuleCreate(pReconnectIntervalMs, pLoop);
}

TBasePacote::~TBasePacote() { DataModuleDestroy(); }

void TBasePacote::DataModuleCreate(int pReconnectIntervalMs, MainLoop& pLoop) {
  // The callback captures this, so the timer has to be finished before the object goes, which
  // DataModuleDestroy does.
  FTimer = std::make_unique<TTimerThread>(
      true, pReconnectIntervalMs, [this](TTimerThread&) { ConectarComServico(); }, true, pLoop);
  FPrioridade = 9;
  FAguardarConexao = 3000;
  FEventConnected.ResetEvent();
  FPermiteAcessoExterno = true;
  FVersao = "0.1";
  Randomize();
}

void TBasePacote::DataModuleDestroy() { FinishTimer(); }

void TBasePacote::FinishTimer() {
  if (FTimer) FTimer->FinishThreadExecution();
}

std::string TBasePacote::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // When demangling fails (status not 0) the mangled name is used, and free accepts the null
  // pointer that is left.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // Namespaces are dropped: "dorv::TMekRequisicoes" yields "TMekRequisicoes".
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void TBasePacote::AbstractError(const char* pOperation) const {
  throw EAbstractError("Abstract Error: " + ClassName() + "." + pOperation +
                       " is not implemented by this package");
}

void TBasePacote::SetPrioridade(int pValue) {
  // Out-of-range values fall back to 9: both 12 and -1 store 9.
  FPrioridade = (pValue >= 0 && pValue <= 9) ? pValue : 9;
}

void TBasePacote::ReiniciarServico() {
  // Both calls dispatch virtually, so in the base class the first one throws EAbstractError.
  StopService();
  StartService();
}

void TBasePacote::ConectarComServico() { AbstractError("ConectarComServico"); }

void TBasePacote::DesconectarDoServico() { AbstractError("DesconectarDoServico"); }

void TBasePacote::PreStartService(bool& continuar) { continuar = true; }

bool TBasePacote::StartServiceWithTimeout() { return false; }

std::string TBasePacote::Versao() { return FVersao; }

bool TBasePacote::Online() { AbstractError("Online"); }

std::string TBasePacote::GetStrLog() { return ClassName() + " " + Versao(); }

void TBasePacote::ShowConfig() {}

void TBasePacote::StartService() { AbstractError("StartService"); }

void TBasePacote::StopService() { AbstractError("StopService"); }

void TBasePacote::PosStartService() {}

std::string TBasePacote::Descricao() { return "informe a descricao da Dll..."; }

std::string TBasePacote::DescricaoTipoServico() {
  return "Informe aqui, apenas o \"tipo de servi\xC3\xA7o\" desta DLL";
}

}  // namespace dorv
