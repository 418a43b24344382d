#pragma once

namespace dorv {

// What exists once per platform, however many request units answer requests:
//   - the heartbeat cache and the heartbeat receiver that watches it,
//   - the error recorder that writes device error reports,
//   - the companion service switch state,
//   - the republication of reference data at start.
// Those features add their members here as they are built. The module owns the
// one instance; the handler context of every unit points to it, so handlers
// reach the shared state instead of creating their own (a handler must never
// assume it is the only instance of its kind).
//
// Threads: the members are used from every unit's loop and from their own
// worker threads, so each member guards its own state. Lifetime: created with
// the module and destroyed after every unit and chain; the workers it starts
// are stopped, and waited for, by the module's StopWorkers.
class TPlatformServices {
 public:
  TPlatformServices() = default;
  TPlatformServices(const TPlatformServices&) = delete;
  TPlatformServices& operator=(const TPlatformServices&) = delete;
};

}  // namespace dorv
