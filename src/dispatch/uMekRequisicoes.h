#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/uFormData.h"
#include "dispatch/uMQTTReqHandler.h"
#include "events/ThQ9Receiver.h"
#include "events/uThRegistrosErros.h"
#include "package/uBasePacoteMqtt.h"
#include "package/uDBConn.h"

namespace dorv {

enum TStatusServico : int { ssIndefinido, ssServicoParado, ssConectando, ssConectado };

// The enumerator's name, e.g. "ssConectado".
const char* StatusServicoName(TStatusServico AStatus);

// What every request handler may be given. The chain is built from it, so more
// than one chain (one per loop) can share the per-process state it points to.
struct THandlerContext {
  TDBConnection* conn = nullptr;
  TTMSMQTTClient* client = nullptr;
  std::string apiBaseUrl;
  TApiKeys apiKeys;
  // The CA file that the web platform's certificate is checked against; empty:
  // the system's CA store.
  std::string apiCaFile;
  // The once-per-platform workers the device event handlers feed; required.
  TThQ9Receiver* heartbeats = nullptr;
  THProcessarRegistrosErros* errorRecorder = nullptr;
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
// must come after those it would shadow.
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
  const std::string& ConfigFileName() const { return conf.filename; }
  const TApiKeys& ApiKeys() const { return fApiKeys; }
  bool HasHandlerChain() const { return fFirstMQTTHandler != nullptr; }
  // The running workers (null while stopped), for reports and tests.
  TThQ9Receiver* HeartBeatReceiver() const { return fThQ9S2.get(); }
  THProcessarRegistrosErros* ErrorRecorder() const { return fThErro.get(); }
  // Check interval and timeout of the heartbeat receiver started next (tests
  // and demos; the service keeps 30 s and 180 s).
  void SetHeartBeatTiming(const TQ9ReceiverTiming& pTiming) { fHeartBeatTiming = pTiming; }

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
  void StartWorkers();

  MainLoop& fLoop;
  TDBConnection Conn;
  TDBCfgFormData dbConf;
  TMQTTCfgFormData mqttConf;
  TCompoundFormData conf;
  // The workers run from the first connection to StopService; a connection
  // that returns keeps them.
  std::unique_ptr<THProcessarRegistrosErros> fThErro;
  std::unique_ptr<TThQ9Receiver> fThQ9S2;
  TQ9ReceiverTiming fHeartBeatTiming;
  // Declared after Conn and the workers so that the handlers, which use them, go first.
  IMQTTReqHandlerPtr fFirstMQTTHandler;
  TApiKeys fApiKeys;
  std::string fApiCaFile;
  std::atomic<TStatusServico> FStatusServico{ssIndefinido};
};

}  // namespace dorv

// Creates a request service module; the caller owns it.
extern "C" dorv::TMekRequisicoes* Factory();
