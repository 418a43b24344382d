#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dispatch/uRequestUnit.h"
#include "loop/uMainLoop.h"
#include "loop/uTimerThread.h"
#include "package/uDBConn.h"
#include "package/uMqttClient.h"
#include "settings/uFormData.h"

namespace dorv {

class TPlatformServices;

// A request unit beside the module's first one, in a shared process: its own
// loop on a thread of its own, its own broker connection (without the last
// will, which the first connection carries for the whole process), its own
// database connection (opened at its first query) and the timer that brings
// its connection back, alone, 5 s after it failed or was lost.
//
// Threads: the constructor, Start, Drain, Stop and the destructor are called
// from the module's thread; everything of the unit runs on its own loop.
class TUnitHost {
 public:
  // pIndex numbers the unit in its process (1 for the second unit); pSettings
  // and pConn give the broker and database settings of this start; pClientId is
  // the client id to use (empty: one made up for every connection).
  //
  // With pRole Led the host is the leader's led connection: a persistent session
  // (no clean start) under the fixed id pClientId, a keepalive of
  // kLedKeepAliveS, the led entries of the table. pOnStatus, when given, hears
  // on the host's loop each time the connection comes up (true) or goes (false).
  TUnitHost(int pIndex, const TDBConnection& pConn, const TSettings& pSettings,
            TPlatformServices& pPlatform, std::string pFilterPrefix, std::string pClientId,
            int pReconnectIntervalMs, TRequestUnit::TRole pRole = TRequestUnit::TRole::Other,
            std::function<void(bool pUp)> pOnStatus = {});
  // The led connection's keepalive: a leader whose broker link died loses its
  // connection, and with it the lead, within about three of these.
  static constexpr int kLedKeepAliveS = 10;
  TUnitHost(const TUnitHost&) = delete;
  TUnitHost& operator=(const TUnitHost&) = delete;
  // Stop, then the loop's thread ends before the rest goes.
  ~TUnitHost();

  // Begins the first connection.
  void Start();
  // The unit's drain (TRequestUnit::Drain), run on its loop; pDone runs there.
  void Drain(std::function<void()> pDone);
  // Takes no more messages: the reconnect timer stops, what the socket already
  // holds is read, and the connection ends cleanly if it is still up; then the
  // messages received are handled to their end, bounded as a drain is. pDone
  // runs on this host's loop.
  void Retire(std::function<void()> pDone);
  // Ends the connection cleanly (a DISCONNECT: no will), after the chain and
  // the API calls are released, and stops the reconnect timer. Waits for it.
  void Stop();

  TRequestUnit& Unit() { return *fUnit; }
  TMqttClient& Client() { return fClient; }
  MainLoop& Loop() { return fLoop; }

 private:
  void StatusChanged(bool pConnected, TTMSMQTTConnectionStatus pStatus);
  void Connect();
  void Log(const std::string& pText, bool pError) const;

  const int fIndex;
  const int fReconnectIntervalMs;
  const TRequestUnit::TRole fRole;
  const std::function<void(bool pUp)> fOnStatus;
  MainLoop fLoop;
  TMqttClient fClient{fLoop};
  TDBConnection fConn;
  std::unique_ptr<TTimerThread> fReconnect;
  std::unique_ptr<TRequestUnit> fUnit;
  bool fStopping = false;  // loop thread only: retiring or stopped
  bool fStopped = false;   // loop thread only
  // Declared last: its thread ends first.
  std::unique_ptr<MainLoopThread> fThread;
};

}  // namespace dorv
