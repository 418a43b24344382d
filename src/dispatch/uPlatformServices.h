#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "events/ThQ9Receiver.h"
#include "events/uThRegistrosErros.h"

namespace dorv {

class MainLoop;        // common/uMainLoop.h
class TDBConnection;   // package/uDBConn.h
class IMqttPublisher;  // package/uMqttPublisher.h

// What exists once per platform, however many request units answer requests:
//   - the heartbeat receiver (TThQ9Receiver), which owns the heartbeat cache
//     and watches it from a thread of its own,
//   - the error recorder (THProcessarRegistrosErros), which writes device error
//     reports from a thread of its own,
//   - the companion service switch state and the republication of reference
//     data at start, which live in their handlers: those handlers are not
//     shareable, so only one unit of one process creates them.
// The module owns the one instance; the handler context of every unit points to
// the workers, so handlers feed the shared state instead of creating their own
// (a handler must never assume it is the only instance of its kind).
//
// The workers start when the first broker connection is reported (before the
// chain that feeds them is built) and run until StopWorkers; a connection that
// returns after a loss keeps them, and the receiver is told of the loss and of
// the return, since it can hear no heartbeat in between. Each has a database connection of its own,
// opened from the module's settings, so no connection is used by two threads.
//
// Threads: StartWorkers, StopWorkers and SetHeartBeatTiming are called on the
// module's loop (or its start/stop thread) and never while a chain that points
// to the workers still exists on another thread; the workers guard their own
// state. Lifetime: created with the module and destroyed after every unit and
// chain; StopWorkers, and the destructor, terminate and wait for the workers.
class TPlatformServices {
 public:
  TPlatformServices() = default;
  TPlatformServices(const TPlatformServices&) = delete;
  TPlatformServices& operator=(const TPlatformServices&) = delete;
  ~TPlatformServices();

  // Starts the workers not yet running, or tells the running receiver that the
  // connection is back. pConn gives the settings of their own database
  // connections; pPublisher is what the receiver publishes through, on pLoop,
  // where their log lines are written too.
  void StartWorkers(const TDBConnection& pConn, IMqttPublisher& pPublisher, MainLoop& pLoop);
  // The same, one worker at a time: in a shared process every process records
  // error reports, and only the leader runs the receiver.
  void StartRecorder(const TDBConnection& pConn, MainLoop& pLoop);
  void StartReceiver(const TDBConnection& pConn, IMqttPublisher& pPublisher, MainLoop& pLoop);
  // Terminates the receiver and lets it go at once: a thread of its own waits
  // for it (a query of a pass may wait for a database that is gone) and frees
  // it; StopWorkers and the destructor wait for that thread. Every chain that
  // points to the receiver must be released first.
  void RetireReceiver();
  // The connection the receiver publishes through was lost.
  void ConnectionLost();
  // A report goes out only while the gate is open: the leader closes it, from
  // the thread that finds the leadership lost, before the led duties are
  // stopped on the loop. Open unless set; read by the receivers started next.
  void SetReportGate(std::shared_ptr<const std::atomic<bool>> pOpen) {
    fReportGate = std::move(pOpen);
  }
  // Terminates the workers, waits for each and frees it. Every chain that
  // points to them must be released first.
  void StopWorkers();

  // The running workers (null while stopped).
  TThQ9Receiver* HeartBeatReceiver() const { return fThQ9S2.get(); }
  THProcessarRegistrosErros* ErrorRecorder() const { return fThErro.get(); }

  // Check interval and timeout of the heartbeat receiver started next (tests
  // and demos; the service keeps 30 s and 180 s).
  void SetHeartBeatTiming(const TQ9ReceiverTiming& pTiming) { fHeartBeatTiming = pTiming; }

 private:
  TQ9ReceiverTiming fHeartBeatTiming;
  std::shared_ptr<const std::atomic<bool>> fReportGate;
  std::unique_ptr<THProcessarRegistrosErros> fThErro;
  std::unique_ptr<TThQ9Receiver> fThQ9S2;
  std::vector<std::jthread> fRetiring;  // each frees one retired receiver
};

}  // namespace dorv
