#include "dispatch/uPlatformServices.h"

#include <string>

#include "dispatch/uRequestUnit.h"
#include "log/uLoopLogLines.h"
#include "log/uRegisterLog.h"
#include "log/uThLog.h"
#include "loop/uMainLoop.h"
#include "package/uDBConn.h"
#include "package/uMqttPublisher.h"

namespace dorv {

namespace {

// Sends through pInner only while the gate is open, asked on the loop right
// before the first message, together with whether the report is still due.
class TGatedSender : public IPowerOffSender {
 public:
  TGatedSender(std::unique_ptr<IPowerOffSender> pInner,
               std::shared_ptr<const std::atomic<bool>> pOpen)
      : fInner(std::move(pInner)), fOpen(std::move(pOpen)) {}
  void Send(std::vector<TOutMessage> pMessages, std::function<bool()> pStillDue,
            TDone pDone) override {
    fInner->Send(
        std::move(pMessages),
        [open = fOpen, stillDue = std::move(pStillDue)] { return open->load() && stillDue(); },
        std::move(pDone));
  }

 private:
  std::unique_ptr<IPowerOffSender> fInner;
  std::shared_ptr<const std::atomic<bool>> fOpen;
};

}  // namespace

// Hands a report to the led connection's sender while one is attached; with
// none, nothing goes out and the receiver tries again at a later pass.
// Detaching waits for a Send in progress, which only queues on the loop.
class TPlatformServices::TSwitchSender : public IPowerOffSender {
 public:
  void Attach(std::unique_ptr<IPowerOffSender> pInner) {
    std::lock_guard<std::mutex> guard(fLock);
    fInner = std::move(pInner);
  }
  void Detach() {
    std::unique_ptr<IPowerOffSender> gone;
    std::lock_guard<std::mutex> guard(fLock);
    gone = std::move(fInner);
  }
  void Send(std::vector<TOutMessage> pMessages, std::function<bool()> pStillDue,
            TDone pDone) override {
    std::lock_guard<std::mutex> guard(fLock);
    if (!fInner) {
      pDone(0, "");
      return;
    }
    fInner->Send(std::move(pMessages), std::move(pStillDue), std::move(pDone));
  }

 private:
  std::mutex fLock;
  std::unique_ptr<IPowerOffSender> fInner;
};

// The receiver owns its sender: this one forwards to the platform's switch.
class TSwitchedSender : public IPowerOffSender {
 public:
  explicit TSwitchedSender(std::shared_ptr<IPowerOffSender> pSwitch)
      : fSwitch(std::move(pSwitch)) {}
  void Send(std::vector<TOutMessage> pMessages, std::function<bool()> pStillDue,
            TDone pDone) override {
    fSwitch->Send(std::move(pMessages), std::move(pStillDue), std::move(pDone));
  }

 private:
  std::shared_ptr<IPowerOffSender> fSwitch;
};

TPlatformServices::~TPlatformServices() { StopWorkers(); }

void TPlatformServices::StartWorkers(const TDBConnection& pConn, IMqttPublisher& pPublisher,
                                     MainLoop& pLoop) {
  StartRecorder(pConn, pLoop);
  StartReceiver(pConn, pPublisher, pLoop);
}

void TPlatformServices::StartRecorder(const TDBConnection& pConn, MainLoop& pLoop) {
  if (!fThErro) {
    // The recorder's log queue delivers on the module's loop: the process-wide
    // queue when that is the process's main loop.
    std::shared_ptr<TThLog> log;
    if (&pLoop != &MainLoop::instance()) log = std::make_shared<TThLog>(pLoop);
    fThErro = std::make_unique<THProcessarRegistrosErros>(pConn.cloneParams(), std::move(log));
  }
}

void TPlatformServices::StartReceiver(const TDBConnection& pConn, IMqttPublisher& pPublisher,
                                      MainLoop& pLoop) {
  if (fThQ9S2) {
    fThQ9S2->ConnectionRestored();
  } else {
    // Written on the loop, so that a receiver never waits for the loop, which
    // may be waiting for it to stop.
    auto lines = std::make_shared<TLoopLogLines>(
        pLoop,
        [](const std::string& pLine) { TRegisterLog::Log(TRequestUnit::kLogSender, pLine, true); },
        "ThQ9Receiver: [Log] ");
    std::unique_ptr<IPowerOffSender> sender = SendThroughLoop(pLoop, pPublisher);
    if (fReportGate) sender = std::make_unique<TGatedSender>(std::move(sender), fReportGate);
    fThQ9S2 = std::make_unique<TThQ9Receiver>(
        pConn.cloneParams(), std::move(sender), fHeartBeatTiming, TServerClock(),
        [lines](const std::string& pMessage) { lines->Log(pMessage); });
  }
}

void TPlatformServices::StartSharedReceiver(const TDBConnection& pConn, MainLoop& pLoop) {
  if (fThQ9S2) {
    fThQ9S2->ConnectionRestored();
    return;
  }
  if (!fReports) fReports = std::make_shared<TSwitchSender>();
  auto lines = std::make_shared<TLoopLogLines>(
      pLoop,
      [](const std::string& pLine) { TRegisterLog::Log(TRequestUnit::kLogSender, pLine, true); },
      "ThQ9Receiver: [Log] ");
  std::unique_ptr<IPowerOffSender> sender = std::make_unique<TSwitchedSender>(fReports);
  if (fReportGate) sender = std::make_unique<TGatedSender>(std::move(sender), fReportGate);
  fThQ9S2 = std::make_unique<TThQ9Receiver>(
      pConn.cloneParams(), std::move(sender), fHeartBeatTiming, TServerClock(),
      [lines](const std::string& pMessage) { lines->Log(pMessage); }, fReportGate);
}

void TPlatformServices::AttachReports(MainLoop& pLoop, IMqttPublisher& pPublisher) {
  if (!fReports) fReports = std::make_shared<TSwitchSender>();
  fReports->Attach(SendThroughLoop(pLoop, pPublisher));
}

void TPlatformServices::DetachReports() {
  if (fReports) fReports->Detach();
}

void TPlatformServices::StopRecorder() {
  if (!fThErro) return;
  fThErro->Terminate();
  fThErro->WaitFor();
  fThErro.reset();
}

void TPlatformServices::ConnectionLost() {
  if (fThQ9S2) fThQ9S2->ConnectionLost();
}

void TPlatformServices::StopWorkers() {
  StopRecorder();
  if (fThQ9S2) {
    fThQ9S2->Terminate();
    fThQ9S2->WaitFor();
    fThQ9S2.reset();
  }
}

}  // namespace dorv
