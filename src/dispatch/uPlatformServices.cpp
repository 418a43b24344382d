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

TPlatformServices::~TPlatformServices() { StopWorkers(); }

void TPlatformServices::StartWorkers(const TDBConnection& pConn, IMqttPublisher& pPublisher,
                                     MainLoop& pLoop) {
  if (!fThErro) {
    // The recorder's log queue delivers on the module's loop: the process-wide
    // queue when that is the process's main loop.
    std::shared_ptr<TThLog> log;
    if (&pLoop != &MainLoop::instance()) log = std::make_shared<TThLog>(pLoop);
    fThErro = std::make_unique<THProcessarRegistrosErros>(pConn.cloneParams(), std::move(log));
  }
  if (fThQ9S2) {
    fThQ9S2->ConnectionRestored();
  } else {
    // Written on the loop, so that a receiver never waits for the loop, which
    // may be waiting for it to stop.
    auto lines = std::make_shared<TLoopLogLines>(
        pLoop,
        [](const std::string& pLine) { TRegisterLog::Log(TRequestUnit::kLogSender, pLine, true); },
        "ThQ9Receiver: [Log] ");
    fThQ9S2 = std::make_unique<TThQ9Receiver>(
        pConn.cloneParams(), SendThroughLoop(pLoop, pPublisher), fHeartBeatTiming, TServerClock(),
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
}

}  // namespace dorv
