#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/uFormData.h"
#include "common/uModuleSettings.h"
#include "dispatch/uMQTTReqHandler.h"
#include "package/uBasePacoteMqtt.h"
#include "package/uDBConn.h"
#include "package/uMqttPublisher.h"

namespace dorv {

enum TStatusServico : int { ssIndefinido, ssServicoParado, ssConectando, ssConectado };

// The enumerator's name, e.g. "ssConectado".
const char* StatusServicoName(TStatusServico AStatus);

// What every request handler may be given. The chain is built from it, so more
// than one chain (one per loop) can share the per-process state it points to.
//
// Threads: a chain belongs to one loop. Its handlers are created, called and
// released on that loop's thread, one publish at a time, so they keep the state
// of a request in fields without locks. conn is the loop's own database
// connection and is used on that thread only; a handler never hands it, or
// itself, to another thread. publisher may be called from any thread.
//
// Lifetime: conn and publisher are owned by whoever built the chain and outlive
// it; handlers keep the pointers but never free them. The chain is released
// whenever the broker connection is lost and rebuilt on the next one, so a
// handler keeps nothing that must survive a reconnection. The texts are copied.
struct THandlerContext {
  TDBConnection* conn = nullptr;
  IMqttPublisher* publisher = nullptr;
  std::string apiBaseUrl;
  TApiKeys apiKeys;
};

// One entry of the handler table: its name (for logs and tests), its topic
// filters, and how it is made.
struct THandlerEntry {
  const char* name;
  std::vector<std::string> topics;
  std::function<IMQTTReqHandlerPtr(const THandlerContext&, std::vector<std::string>)> make;
};

// The handler chain, in the order requests are offered to it. A publish goes to
// the first handler whose pattern takes it, so a handler with a broader pattern
// must come after those it would shadow. TLastValuesHandler stays last: it never
// passes a message on, so a handler placed after it would receive nothing.
const std::vector<THandlerEntry>& RequestHandlerTable();

// Creates the handlers of RequestHandlerTable in order and links each to the
// previous one; pHead receives the first. When a handler cannot be created the
// error propagates and the part of the chain built so far stays in pHead.
void BuildRequestChain(const THandlerContext& pContext, IMQTTReqHandlerPtr& pHead);

// The request service: reads the configuration, opens the database, connects
// to the broker and, on every connection, builds the handler chain, subscribes
// to its topics and routes every publish through it.
class TMekRequisicoes : public TBasePacoteMqtt {
 public:
  TMekRequisicoes();
  // A reconnect interval other than 5000 ms and the loop the module runs on.
  TMekRequisicoes(int pReconnectIntervalMs, MainLoop& pLoop);
  ~TMekRequisicoes() override;

  // Overridden operations, in their fixed order.
  void PreStartService(bool& continuar) override;
  std::string Versao() override;
  bool Online() override;
  void ShowConfig() override;
  void StopService() override;
  std::string Descricao() override;

  void MqttClientConnectedStatusChanged(TTMSMQTTClient& ASender, bool AConnected,
                                        TTMSMQTTConnectionStatus AStatus) override;
  void MqttClientPublishReceived(TTMSMQTTClient& ASender, int APacketID, const std::string& ATopic,
                                 const std::string& APayload) override;

  TStatusServico StatusServico() const { return FStatusServico; }
  const std::string& ConfigFileName() const { return fConfigFile; }
  // What the last start read from conf.json (the defaults before any start).
  const TModuleSettings& Settings() const { return fSettings; }
  const TApiKeys& ApiKeys() const { return fSettings.api.keys; }
  bool HasHandlerChain() const { return fFirstMQTTHandler != nullptr; }

  static constexpr const char* kStatusTopic = "/IoT/SRV/REQUISICOES";
  static constexpr const char* kIsAliveTopic = "/IoT/REQUISICOES/ISALIVE";
  static constexpr const char* kResponseTopic = "/IoT/REQUISICOES/RESPONSE";
  static constexpr const char* kLogSender = "TMekRequisicoes";
  static constexpr int kMinDBVersion = 2;
  static constexpr int kMaxDBVersion = 10;

 private:
  void DataModuleCreate();
  void StartRequestHandling();
  void StartMQTTHandlers();
  void StopWorkers();

  TDBConnection Conn;
  std::string fConfigFile;
  TModuleSettings fSettings = TModuleSettings::Defaults();
  // Declared after Conn so that the handlers, which use it, go first.
  IMQTTReqHandlerPtr fFirstMQTTHandler;
  std::atomic<TStatusServico> FStatusServico{ssIndefinido};
};

}  // namespace dorv

// Creates a request service module; the caller owns it.
extern "C" dorv::TMekRequisicoes* Factory();
