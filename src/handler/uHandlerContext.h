#pragma once

#include <functional>
#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"
#include "package/uMqttPublisher.h"
#include "settings/uFormData.h"

namespace dorv {

class TDBConnection;              // package/uDBConn.h
class TDbPool;                    // package/uDbPool.h
class TTaskSequence;              // loop/uTask.h
class TLoopHttpClient;            // loop/uLoopHttpClient.h
class TThQ9Receiver;              // events/ThQ9Receiver.h
class THProcessarRegistrosErros;  // events/uThRegistrosErros.h

// What every request handler may be given. The chain is built from it, so more
// than one chain (one per loop) can share the per-process state it points to.
//
// Threads: a chain belongs to one loop. Its handlers are created, called and
// released on that loop's thread, one publish at a time, so they keep the state
// of a request in fields without locks. conn is the loop's own database
// connection and is used on that thread only; a handler never hands it, or
// itself, to another thread. publisher may be called from any thread.
//
// Lifetime: conn, publisher, http and the workers are owned by whoever built the chain
// and outlive it; handlers keep the pointers but never free them. The chain is released
// whenever the broker connection is lost and rebuilt on the next one, so a
// handler keeps nothing that must survive a reconnection. The texts are copied.
struct THandlerContext {
  TDBConnection* conn = nullptr;
  // The unit's database sessions on its loop: a handler runs its statements
  // there as a request task (RunRequest) and never waits on them.
  TDbPool* db = nullptr;
  // The requests whose order matters (app tokens, model and info reports,
  // update requests and the republication): run one after another, their
  // statements on the pool's ordered lane.
  TTaskSequence* ordered = nullptr;
  IMqttPublisher* publisher = nullptr;
  // The loop's HTTP client (its own thread only, like conn). A call may end
  // after the chain that made it was released; its completion then still runs.
  TLoopHttpClient* http = nullptr;
  // The once-per-platform workers the device event handlers feed, shared by the
  // chains of every unit (running while a chain exists); required by those handlers.
  TThQ9Receiver* heartbeats = nullptr;
  THProcessarRegistrosErros* errorRecorder = nullptr;
  std::string apiBaseUrl;
  TApiKeys apiKeys;
  // The CA file the web platform's certificate is checked against; empty: the
  // system's CA store.
  std::string apiCaFile;
};

// Who runs an entry of the handler table.
enum class TEntryRole {
  // A stateless request that any unit of any process may answer: in a shared
  // process its filters take the unit's subscription prefix.
  Shareable,
  // A once-per-platform duty (its order or its state matters): one connection
  // runs it, the leader's led connection in a shared process.
  Led,
  // The heartbeat cache: in a shared process every process keeps its own warm,
  // on its first unit, so that whichever process leads next knows every silence.
  HeartBeats,
  // Only in a shared process, on the first unit: the leader's power-off
  // reports, so that a device it reported is not reported again by its successor.
  ReportWatch,
};

// One entry of the handler table: its name (for logs and tests), its topic
// filters, how it is made, and who runs it.
struct THandlerEntry {
  const char* name;
  std::vector<std::string> topics;
  std::function<IMQTTReqHandlerPtr(const THandlerContext&, std::vector<std::string>)> make;
  TEntryRole role = TEntryRole::Led;
  bool shareable() const { return role == TEntryRole::Shareable; }
};

}  // namespace dorv
