#include "dispatch/uPlatformServices.h"

#include <string>

#include "common/uLoopLogLines.h"
#include "common/uMainLoop.h"
#include "common/uRegisterLog.h"
#include "common/uThLog.h"
#include "dispatch/uRequestUnit.h"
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

void TPlatformServices::ConnectionLost() {
  if (fThQ9S2) fThQ9S2->ConnectionLost();
}

void TPlatformServices::StopWorkers() {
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
  fRetiring.clear();
}

void TPlatformServices::RetireReceiver() {
  if (!fThQ9S2) return;
  fThQ9S2->Terminate();
  fRetiring.emplace_back([receiver = std::move(fThQ9S2)]() mutable { receiver.reset(); });
}

}  // namespace dorv
