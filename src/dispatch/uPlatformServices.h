#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "events/ThQ9Receiver.h"
#include "events/uThRegistrosErros.h"

namespace dorv {

class MainLoop;        // loop/uMainLoop.h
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
  // The receiver of a process alone: it reports through pPublisher on pLoop.
  void StartReceiver(const TDBConnection& pConn, IMqttPublisher& pPublisher, MainLoop& pLoop);
  // In a shared process, one worker at a time. The recorder runs in the leader
  // only, from before its led connection exists until after it is gone.
  void StartRecorder(const TDBConnection& pConn, MainLoop& pLoop);
  void StopRecorder();
  // The receiver of a shared process: every process keeps its heartbeat cache
  // warm from its first unit (the loop pLoop), but judges silences only while
  // the report gate is open (it leads, and its led connection is up), and its
  // reports go through the connection AttachReports names. Tells a running
  // receiver that the first unit's connection is back.
  void StartSharedReceiver(const TDBConnection& pConn, MainLoop& pLoop);
  // Where the shared receiver's reports go: the led connection's loop and
  // client, which must outlive the attachment; DetachReports ends it (a report
  // still queued on that loop then sends nothing). Any thread.
  void AttachReports(MainLoop& pLoop, IMqttPublisher& pPublisher);
  void DetachReports();
  // The first unit's connection was lost: the receiver hears no heartbeat.
  void ConnectionLost();
  // A report goes out only while the gate is open: the leader opens it when its
  // led connection is up and closes it, from whichever thread finds the lead or
  // the connection lost, at once. Read by the receivers started next.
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
  // The shared receiver's sender: the led connection's, while attached.
  class TSwitchSender;
  std::shared_ptr<TSwitchSender> fReports;
};

}  // namespace dorv
