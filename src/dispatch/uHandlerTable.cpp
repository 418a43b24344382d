#include "dispatch/uHandlerTable.h"

#include <utility>

#include "base/uErrors.h"
#include "events/uAppTokenHandler.h"
#include "events/uErroScriptHandler.h"
#include "events/uPowerOffWatch.h"
#include "events/uQ9HeartBeatHandle.h"
#include "events/uSrvOnOffHandle.h"
#include "queries/uGetPulsesHandler.h"
#include "queries/uLastValuesHandler.h"
#include "queries/uReqDadosHandler.h"
#include "reference/uInfov2Handler.h"
#include "reference/uLegacyHandler.h"
#include "reference/uUpdateRequestHandler.h"

namespace dorv {

namespace {

template <class T>
T* Required(T* pWorker, const char* pWhat) {
  if (!pWorker) throw EArgumentError(std::string("uMekRequisicoes: no ") + pWhat);
  return pWorker;
}

}  // namespace

const std::vector<THandlerEntry>& RequestHandlerTable() {
  // In the module's order: heartbeats, pulses, data requests, error reports,
  // update requests, model reports, app tokens, companion switch, info reports,
  // last values (and, in a shared process only, the report watch after the
  // heartbeats). Only the stateless requests (pulses, data requests, last
  // values) are shareable: any unit of any process may answer them. The others
  // are led, run on one connection of one process: the companion switch keeps
  // one state, the update requests (and the republication at creation) write
  // the retained reference data, which one writer keeps in order, and the error,
  // model and info reports and the app tokens are applied in the order a device
  // or an app sent them (a newer model report must not be overwritten by an
  // older one, an unfollow must not come before its follow), which one plain
  // subscription keeps. The heartbeats feed the cache of every process, so that
  // the next leader knows every silence; only the leader reports one. The pulses
  // handler takes only a last level of exactly GET, so the data requests
  // (GETRESUMO, ...) that follow it are not shadowed; the report watch takes
  // only a last level of exactly Q9, so it shadows neither the heartbeats
  // (Q9DATAHORA) nor anything after it.
  static const std::vector<THandlerEntry> kTable = {
      {"TQ9HeartBeatHandle",
       {"/IoT/+/Q9DATAHORA"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TQ9HeartBeatHandle>(c.conn, std::move(t),
                                                Required(c.heartbeats, "heartbeat receiver"));
       },
       TEntryRole::HeartBeats},
      // Shared processes only: the leader's power-off reports.
      {"TPowerOffWatch",
       {"/IoT/+/Q9"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TPowerOffWatch>(std::move(t),
                                            Required(c.heartbeats, "heartbeat receiver"));
       },
       TEntryRole::ReportWatch},
      {"TGetPulsesHandler",
       {"/IoT/+/GET"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TGetPulsesHandler>(
             c.apiBaseUrl, c.apiKeys, *Required(c.publisher, "publisher"),
             *Required(c.http, "HTTP client"), std::move(t), TPulsesHttpOptions{c.apiCaFile});
       },
       TEntryRole::Shareable},
      {"TReqDadosHandler",
       {"/IoT/+/GETCONSOLIDADO", "/IoT/+/GETRESUMO", "/IoT/+/GETPROGRAMA", "/IoT/+/GETALARME"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TReqDadosHandler>(Required(c.db, "database pool"), c.publisher,
                                              std::move(t));
       },
       TEntryRole::Shareable},
      {"TErroScriptHandler",
       {"/IoT/+/ERRO"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TErroScriptHandler>(Required(c.errorRecorder, "error recorder"), c.conn,
                                                std::move(t));
       },
       TEntryRole::Led},
      // Republishes every piece of reference data when created.
      {"TUpdateRequestHandler",
       {TUpdateRequestHandler::kTopic},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TUpdateRequestHandler>(
             Required(c.db, "database pool"), Required(c.ordered, "ordered requests"),
             Required(c.publisher, "publisher"), std::move(t));
       },
       TEntryRole::Led},
      {"TLegacyHandler",
       {"/IoT/+/MODELO", "/IoT/+/VERSAOEQUIP"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TLegacyHandler>(Required(c.db, "database pool"),
                                            Required(c.ordered, "ordered requests"),
                                            Required(c.publisher, "publisher"), std::move(t));
       },
       TEntryRole::Led},
      {"TAppTokenHandler",
       {"/IoT/TOKEN"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TAppTokenHandler>(Required(c.db, "database pool"),
                                              Required(c.ordered, "ordered requests"),
                                              Required(c.publisher, "publisher"), std::move(t));
       },
       TEntryRole::Led},
      // Keeps the companion services' state: one instance per platform.
      {"TSrvOnOffHandler",
       {"/IoT/SRV/RESUMOCONSOLIDADO", "/IoT/SRV/DADOSBRUTOS"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TSrvOnOffHandler>(c.conn, std::move(t),
                                              *Required(c.publisher, "publisher"));
       },
       TEntryRole::Led},
      {"TInfoV2Handler",
       {"/IoT/+/INFOv2"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TInfoV2Handler>(Required(c.db, "database pool"),
                                            Required(c.ordered, "ordered requests"),
                                            Required(c.publisher, "publisher"), std::move(t));
       },
       TEntryRole::Led},
      {"TLastValuesHandler",
       {"/IoT/+/LAST_VALUES/GET"},
       [](const THandlerContext& c, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
         return MakeHandler<TLastValuesHandler>(Required(c.db, "database pool"), c.publisher,
                                                std::move(t));
       },
       TEntryRole::Shareable},
  };
  return kTable;
}

bool ChainHolds(TChainPart pPart, TEntryRole pRole) {
  switch (pPart) {
    case TChainPart::All:
      return pRole != TEntryRole::ReportWatch;
    case TChainPart::Shareable:
      return pRole == TEntryRole::Shareable;
    case TChainPart::First:
      return pRole != TEntryRole::Led;
    case TChainPart::Led:
      return pRole == TEntryRole::Led;
  }
  return false;
}

void BuildRequestChain(const THandlerContext& pContext, IMQTTReqHandlerPtr& pHead,
                       const std::string& pFilterPrefix, const std::vector<THandlerEntry>& pTable,
                       TChainPart pPart) {
  pHead.reset();
  IMQTTReqHandlerPtr last;
  for (const auto& entry : pTable) {
    if (!ChainHolds(pPart, entry.role)) continue;
    std::vector<std::string> topics = entry.topics;
    if (entry.shareable())
      for (auto& topic : topics) topic.insert(0, pFilterPrefix);
    IMQTTReqHandlerPtr handler = entry.make(pContext, std::move(topics));
    if (!pHead)
      pHead = handler;
    else
      last->setNext(handler);
    last = handler;
  }
}

}  // namespace dorv
