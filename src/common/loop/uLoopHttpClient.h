#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "loop/uMainLoop.h"

namespace dorv {

// How one HTTP call ended.
struct THttpReply {
  CURLcode code = CURLE_OK;  // the transfer's result
  long status = 0;           // the HTTP status, when code is CURLE_OK
  std::string body;
  std::string error;  // libcurl's text, when code is not CURLE_OK
};

// How many calls of a TLoopHttpClient run at once, and how many may wait.
struct THttpCallLimits {
  size_t maxInFlight = 16;
  size_t maxWaiting = 1000;
};

// HTTP calls made from a MainLoop without ever blocking it: libcurl's multi
// interface, driven by the loop's descriptor watches and timers. Each call's
// answer is handed to its completion on the loop when it arrives.
//
// One client per loop keeps one connection cache and one TLS session cache, so
// repeated calls to the same server reuse the connection and, for a new one,
// resume the TLS session.
//
// At most maxInFlight calls run at once; a call beyond that waits its turn in
// arrival order. At most maxWaiting calls wait: beyond that the newest is
// dropped (start returns false, its completion never runs), and how many were
// dropped is reported at most once a second.
//
// Threads: everything but construction runs on the loop's thread, or while no
// thread runs the loop (destruction after the loop ended). Completions run on
// the loop; none runs after cancelAll or destruction. A completion must not
// destroy the client.
class TLoopHttpClient {
 public:
  // Sets the options of a transfer (URL, protocols, TLS, time-outs) and returns
  // the first code that is not CURLE_OK. It runs when the call leaves the
  // queue, so it keeps copies of what it needs. The write function, its data,
  // the error buffer, the share and CURLOPT_PRIVATE are the client's.
  using TConfigure = std::function<CURLcode(CURL* pEasy)>;
  using TDone = std::function<void(const THttpReply& pReply)>;
  // Receives how many calls were dropped since the last report.
  using TDropReport = std::function<void(uint64_t pDropped)>;

  struct TCall {
    TConfigure configure;
    // A body that grows beyond this ends the transfer with CURLE_WRITE_ERROR.
    size_t maxBodyBytes = 1 << 20;
    TDone done;
  };

  explicit TLoopHttpClient(MainLoop& pLoop, THttpCallLimits pLimits = {},
                           TDropReport pOnDropped = {});
  TLoopHttpClient(const TLoopHttpClient&) = delete;
  TLoopHttpClient& operator=(const TLoopHttpClient&) = delete;
  // Cancels what is in flight or waiting and closes the cached connections.
  ~TLoopHttpClient();

  // Starts the call, or queues it behind the calls in flight. False when the
  // queue is full and the call was dropped. A call whose options cannot be set
  // ends at once: its completion runs before start returns.
  bool start(TCall pCall);

  // Ends every call in flight and empties the queue; their completions never run.
  void cancelAll();

  size_t inFlight() const { return fInFlight.size(); }
  size_t waiting() const { return fWaiting.size(); }

 private:
  struct TTransfer;
  struct TMultiFree {
    void operator()(CURLM* pMulti) const { curl_multi_cleanup(pMulti); }
  };
  struct TShareFree {
    void operator()(CURLSH* pShare) const { curl_share_cleanup(pShare); }
  };

  static int onSocket(CURL* pEasy, curl_socket_t pSocket, int pWhat, void* pSelf, void* pData);
  static int onTimer(CURLM* pMulti, long pTimeoutMs, void* pSelf);
  static size_t onBody(char* pData, size_t pSize, size_t pCount, void* pTransfer);

  void followSocket(curl_socket_t pSocket, int pWhat);
  void setTimer(long pTimeoutMs);
  void act(curl_socket_t pSocket, int pEvents);
  void begin(TCall pCall);
  void finishAll();
  void fillSlots();
  void countDrop();

  MainLoop& fLoop;
  const THttpCallLimits fLimits;
  TDropReport fOnDropped;
  // Declared before the multi handle, which goes first.
  std::unique_ptr<CURLSH, TShareFree> fShare;
  std::unique_ptr<CURLM, TMultiFree> fMulti;
  std::map<CURL*, std::unique_ptr<TTransfer>> fInFlight;
  std::deque<TCall> fWaiting;
  std::map<curl_socket_t, MainLoop::TWatchId> fSockets;
  MainLoop::TTimerId fTimer = 0;
  // Changed by cancelAll, so that completions collected before it do not run.
  uint64_t fGeneration = 0;
  uint64_t fDropped = 0;
  MainLoop::TTimerId fDropTimer = 0;
};

}  // namespace dorv
