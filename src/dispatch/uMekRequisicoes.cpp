#include "dispatch/uMekRequisicoes.h"

#include <filesystem>

#include "common/uErrors.h"
#include "common/uHomeDir.h"
#include "common/uRegisterLog.h"
#include "common/uThLog.h"
#include "events/uAppTokenHandler.h"
#include "events/uErroScriptHandler.h"
#include "events/uQ9HeartBeatHandle.h"
#include "events/uSrvOnOffHandle.h"
#include "queries/uGetPulsesHandler.h"
#include "queries/uLastValuesHandler.h"
#include "queries/uReqDadosHandler.h"
#include "reference/uDBVersionControl.h"

namespace dorv {

namespace {

constexpr const char* kVersion = "2.4.1";

// Log text for a payload: the bytes as UTF-8, with anything that is not valid
// UTF-8 (or a control character that would break the line) shown as '?'.
std::string PayloadText(const std::string& pBytes) {
  std::string out;
  out.reserve(pBytes.size());
  size_t i = 0;
  while (i < pBytes.size()) {
    const auto c = static_cast<unsigned char>(pBytes[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    bool valid = len > 0 && i + len <= pBytes.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(pBytes[i + k]) >> 6) == 0x2;
    if (!valid) {
      out += '?';
      ++i;
    } else if (len == 1 && (c == '\r' || c == '\n' || c == 0)) {
      out += '?';
      ++i;
    } else {
      out.append(pBytes, i, len);
      i += len;
    }
  }
  return out;
}

std::string CaFileFromConfig(const std::string& pConfText) {
  const auto root = TJsonFuncs::loadFromJson(pConfText);
  if (!root || !root->is_object()) return "";
  const auto mqtt = root->find("mqtt");
  if (mqtt == root->end() || !mqtt->is_object()) return "";
  const auto ca = mqtt->find("ca_file");
  return (ca != mqtt->end() && ca->is_string()) ? ca->get<std::string>() : "";
}

// The client's Publish as the plain publish call of the event handlers.
TPublishProc PublishThrough(TTMSMQTTClient* pClient) {
  return [pClient](const std::string& pTopic, const std::string& pPayload, int pQos, bool pRetain) {
    pClient->Publish(pTopic, pPayload, pQos, pRetain);
  };
}

template <class T>
T* Required(T* pWorker, const char* pWhat) {
  if (!pWorker) throw EArgumentError(std::string("uMekRequisicoes: no ") + pWhat);
  return pWorker;
}

}  // namespace

const char* StatusServicoName(TStatusServico AStatus) {
  switch (AStatus) {
    case ssIndefinido:
      return "ssIndefinido";
    case ssServicoParado:
      return "ssServicoParado";
    case ssConectando:
      return "ssConectando";
    case ssConectado:
      return "ssConectado";
  }
  return "";
}

const std::vector<THandlerEntry>& RequestHandlerTable() {
  // The pulses handler takes only a last level of exactly GET, so the data
  // requests (GETRESUMO, ...) that follow it are not shadowed.
  static const std::vector<THandlerEntry> kTable = {
      {"TQ9HeartBeatHandle",
       {"/IoT/+/Q9DATAHORA"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TQ9HeartBeatHandle>(c.conn, std::move(t),
                                                Required(c.heartbeats, "heartbeat receiver"));
       }},
      {"TGetPulsesHandler",
       {"/IoT/+/GET"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TGetPulsesHandler>(c.apiBaseUrl, c.apiKeys, PublishThrough(c.client),
                                               std::move(t), TPulsesHttpOptions{c.apiCaFile});
       }},
      {"TReqDadosHandler",
       {"/IoT/+/GETCONSOLIDADO", "/IoT/+/GETRESUMO", "/IoT/+/GETPROGRAMA", "/IoT/+/GETALARME"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TReqDadosHandler>(c.conn, c.client, std::move(t));
       }},
      {"TErroScriptHandler",
       {"/IoT/+/ERRO"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TErroScriptHandler>(Required(c.errorRecorder, "error recorder"), c.conn,
                                                std::move(t));
       }},
      {"TAppTokenHandler",
       {"/IoT/TOKEN"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TAppTokenHandler>(c.conn, std::move(t));
       }},
      {"TSrvOnOffHandler",
       {"/IoT/SRV/RESUMOCONSOLIDADO", "/IoT/SRV/DADOSBRUTOS"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TSrvOnOffHandler>(c.conn, std::move(t), PublishThrough(c.client));
       }},
      {"TLastValuesHandler",
       {"/IoT/+/LAST_VALUES/GET"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TLastValuesHandler>(c.conn, c.client, std::move(t));
       }},
  };
  return kTable;
}

void BuildRequestChain(const THandlerContext& pContext, IMQTTReqHandlerPtr& pHead) {
  pHead.reset();
  IMQTTReqHandlerPtr last;
  for (const auto& entry : RequestHandlerTable()) {
    IMQTTReqHandlerPtr handler = entry.make(pContext, entry.topics);
    if (!pHead)
      pHead = handler;
    else
      last->setNext(handler);
    last = handler;
  }
}

TMekRequisicoes::TMekRequisicoes() : TMekRequisicoes(kReconnectIntervalMs, MainLoop::instance()) {}

TMekRequisicoes::TMekRequisicoes(int pReconnectIntervalMs, MainLoop& pLoop)
    : TBasePacoteMqtt(pReconnectIntervalMs, pLoop), fLoop(pLoop) {
  DataModuleCreate();
}

void TMekRequisicoes::DataModuleCreate() {
  conf.Add("database", &dbConf);
  conf.Add("mqtt", &mqttConf);
  MqttClient().LastWillTopic = kStatusTopic;
  conf.filename = ConfigFilePath().string();
  const std::string confText = TJsonFuncs::loadFromFile(conf.filename);
  if (auto url = ApiBaseUrlFromConfig(confText)) SetApiBaseUrl(*url);
  fApiKeys = ApiKeysFromConfig(confText);
  fApiCaFile = ApiCaFileFromConfig(confText);
}

TMekRequisicoes::~TMekRequisicoes() {
  FinishTimer();
  try {
    StopService();
  } catch (...) {
  }
  fFirstMQTTHandler.reset();
}

void TMekRequisicoes::PreStartService(bool& continuar) {
  continuar = false;
  if (!std::filesystem::exists(conf.filename)) {
    TRegisterLog::Log(kLogSender,
                      "uMekRequisicoes: [PreStartService] Nenhum arquivo de configuração "
                      "encontrado. Gere um pelo TorniqRC.",
                      false);
    return;
  }
  conf.loadFromFile();
  try {
    Conn.clearParams();
    Conn.addParam("DriverName=PG");
    Conn.addParam("DriverID=PG");
    Conn.addParam("Server=" + dbConf.server);
    Conn.addParam("Port=" + std::to_string(dbConf.port));
    Conn.addParam("User_Name=" + dbConf.username);
    Conn.addParam("Password=" + dbConf.password);
    Conn.addParam("Database=" + dbConf.database);
    if (Conn.connected()) Conn.close();
    Conn.open();

    TDBVersion version;
    if (VerificarVersaoBanco(Conn, kMinDBVersion, kMaxDBVersion, version)) {
      TTMSMQTTClient& client = MqttClient();
      client.BrokerHostName = mqttConf.brokerHostname;
      client.BrokerPort = mqttConf.port;
      client.Credentials.Username = mqttConf.username;
      client.Credentials.Password = mqttConf.password;
      client.UseSSL = mqttConf.useSSL;
      client.CAFile = CaFileFromConfig(TJsonFuncs::loadFromFile(conf.filename));
      TRegisterLog::Log(kLogSender,
                        "uMekRequisicoes: Mqtt configured to " + client.BrokerHostName + ":" +
                            std::to_string(client.BrokerPort) +
                            (client.UseSSL ? " (using SSL)" : ""),
                        false);
      FStatusServico = ssConectado;
      continuar = true;
    } else {
      TRegisterLog::Log(kLogSender, version.err, false);
      Conn.close();
    }
  } catch (const std::exception& e) {
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: [PreStartService] ") + e.what(),
                      true);
    FStatusServico = ssServicoParado;
    continuar = false;
  }
}

std::string TMekRequisicoes::Versao() { return kVersion; }

bool TMekRequisicoes::Online() { return MqttClient().IsConnected(); }

// The settings are edited in the control panel; there is no dialog to show here.
void TMekRequisicoes::ShowConfig() {}

std::string TMekRequisicoes::Descricao() {
  static const char* const kTopics[] = {
      "/IoT/+/Q9DATAHORA",  "/IoT/+/GETCONSOLIDADO",      "/IoT/+/GETRESUMO",
      "/IoT/+/GETPROGRAMA", "/IoT/+/GETALARME",           "/IoT/+/ERRO",
      "/IoT/SRV/UPDATE",    "/IoT/+/VERSAOEQUIP",         "/IoT/+/MODELO",
      "/IoT/TOKEN",         "/IoT/SRV/RESUMOCONSOLIDADO", "/IoT/SRV/DADOSBRUTOS",
      "/IoT/+/INFOv2",      "/IoT/+/LAST_VALUES/GET"};
  std::string text =
      "Serviço para fazer a ponte em tempo real entre o Web Torniq e o Torniq App,\r\n"
      "tambem é responsavel por responder as requisições feitas pelo app\r\n"
      "Os Tópicos que serão monitorados são:";
  for (const char* topic : kTopics) text += std::string("\r\n    ") + topic;
  return text;
}

void TMekRequisicoes::MqttClientConnectedStatusChanged(TTMSMQTTClient& ASender, bool AConnected,
                                                       TTMSMQTTConnectionStatus AStatus) {
  TBasePacoteMqtt::MqttClientConnectedStatusChanged(ASender, AConnected, AStatus);
  if (AConnected)
    StartRequestHandling();
  else
    fFirstMQTTHandler.reset();
}

void TMekRequisicoes::StartRequestHandling() {
  try {
    StartWorkers();
    StartMQTTHandlers();
    if (fFirstMQTTHandler) {
      const std::vector<std::string> filters = fFirstMQTTHandler->getTopicsArray();
      if (!filters.empty()) MqttClient().Subscribe(filters, std::vector<int>(filters.size(), 0));
    }
    MqttClient().Subscribe(kIsAliveTopic, 0);
  } catch (const std::exception& e) {
    StopService();
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: ") + e.what(), true);
  }
}

void TMekRequisicoes::StartMQTTHandlers() {
  THandlerContext context;
  context.conn = &Conn;
  context.client = &MqttClient();
  context.apiBaseUrl = ApiBaseUrl();
  context.apiKeys = fApiKeys;
  context.apiCaFile = fApiCaFile;
  context.heartbeats = fThQ9S2.get();
  context.errorRecorder = fThErro.get();
  try {
    BuildRequestChain(context, fFirstMQTTHandler);
  } catch (const std::exception& e) {
    TRegisterLog::Log(kLogSender, std::string("uMekRequisicoes: [StartMQTTHandlers] ") + e.what(),
                      true);
  }
}

void TMekRequisicoes::MqttClientPublishReceived(TTMSMQTTClient& ASender, int APacketID,
                                                const std::string& ATopic,
                                                const std::string& APayload) {
  TBasePacoteMqtt::MqttClientPublishReceived(ASender, APacketID, ATopic, APayload);
  try {
    if (ATopic.empty() || ATopic == kStatusTopic) return;
    if (ATopic == kIsAliveTopic) {
      MqttClient().Publish(kResponseTopic, "ISALIVE|YES", 0, false);
      return;
    }
    if (fFirstMQTTHandler) fFirstMQTTHandler->handle(ATopic, APayload);
  } catch (const std::exception& e) {
    TRegisterLog::Log(kLogSender,
                      std::string("[MqttClientPublishReceived] ") + e.what() + "Topico: " + ATopic +
                          "Payload: " + PayloadText(APayload),
                      true);
  }
}

void TMekRequisicoes::StartWorkers() {
  // A connection that returns after a loss keeps the workers already running.
  // Each worker has a database connection of its own.
  if (!fThErro) {
    // The recorder's log queue delivers on the module's loop: the process-wide
    // queue when that is the process's main loop.
    std::shared_ptr<TThLog> log;
    if (&fLoop != &MainLoop::instance()) log = std::make_shared<TThLog>(fLoop);
    fThErro = std::make_unique<THProcessarRegistrosErros>(Conn.cloneParams(), std::move(log));
  }
  if (!fThQ9S2) {
    MainLoop* loop = &fLoop;
    fThQ9S2 = std::make_unique<TThQ9Receiver>(
        Conn.cloneParams(), PublishThrough(&MqttClient()), fHeartBeatTiming, TServerClock(),
        // Written on the loop, so that a receiver never waits for the loop, which
        // may be waiting for it to stop.
        [loop](const std::string& pMessage) {
          loop->post([pMessage] { TRegisterLog::Log(kLogSender, pMessage, true); });
        });
  }
}

void TMekRequisicoes::StopWorkers() {
  // The chain feeds the workers: it goes first.
  fFirstMQTTHandler.reset();
  if (fThErro) {
    fThErro->Terminate();
    fThErro->WaitFor();
    fThErro.reset();
  }
  if (fThQ9S2) {
    fThQ9S2->Terminate();
    fThQ9S2->WaitFor();
    fThQ9S2.reset();
  }
  // The module stops listening to connection statuses until its next start.
  DetachStatusHandler();
}

void TMekRequisicoes::StopService() {
  StopWorkers();
  if (Conn.connected()) Conn.close();
  FStatusServico = ssServicoParado;
  TBasePacoteMqtt::StopService();
}

}  // namespace dorv

// Ownership passes to the caller across the C boundary.
dorv::TMekRequisicoes* Factory() { return std::make_unique<dorv::TMekRequisicoes>().release(); }
