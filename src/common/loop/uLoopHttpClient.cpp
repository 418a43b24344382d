/*
 * Runs libcurl multi transfers on a MainLoop. start either begins a call at once or queues it;
 * begin builds an easy handle, applies the call's options and adds it to the multi handle.
 * libcurl's socket and timer requests become loop watches and one loop timer, and each firing
 * calls act, which drives curl_multi_socket_action and then finishAll. finishAll collects
 * completed transfers, refills free slots from the waiting queue and runs completions. fInFlight
 * owns each transfer keyed by its easy handle, and fGeneration lets cancelAll stop completions
 * already collected.
 */
#include "loop/uLoopHttpClient.h"

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/uStderr.h"

namespace dorv {

namespace {

struct TEasyFree {
  void operator()(CURL* pEasy) const { curl_easy_cleanup(pEasy); }
};

constexpr std::chrono::seconds kDropReportInterval{1};

}  // namespace

// Per-call state, heap-held so that the error buffer and the write-data pointer given to libcurl
// keep their address while the transfer runs.
struct TLoopHttpClient::TTransfer {
  std::unique_ptr<CURL, TEasyFree> easy;
  TCall call;
  std::string body;
  char error[CURL_ERROR_SIZE] = "";
};

TLoopHttpClient::TLoopHttpClient(MainLoop& pLoop, THttpCallLimits pLimits, TDropReport pOnDropped)
    : fLoop(pLoop), fLimits(pLimits), fOnDropped(std::move(pOnDropped)) {
  // call_once makes curl_global_init run once per process, even with several clients.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  fShare.reset(curl_share_init());
  fMulti.reset(curl_multi_init());
  if (!fShare || !fMulti) throw std::runtime_error("TLoopHttpClient: libcurl could not start");
  // Used from one thread only, so the share needs no lock functions.
  curl_share_setopt(fShare.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(fShare.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  CURLM* multi = fMulti.get();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &TLoopHttpClient::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &TLoopHttpClient::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  // Room to keep a connection for each call that may run at once.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(fLimits.maxInFlight));
}

// Order matters: transfers are cancelled first, then a pending drop count is reported directly
// because its timer is gone, and the callbacks are cleared so that the multi cleanup reaches no
// loop watch or timer.
TLoopHttpClient::~TLoopHttpClient() {
  cancelAll();
  if (fDropTimer) fLoop.cancelTimer(fDropTimer);
  if (fDropped > 0 && fOnDropped) {
    try {
      fOnDropped(std::exchange(fDropped, 0));
    } catch (...) {
      ReportCaughtException("TLoopHttpClient");
    }
  }
  // The cached connections are closed by the cleanup; nothing of theirs may reach the loop.
  curl_multi_setopt(fMulti.get(), CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(fMulti.get(), CURLMOPT_TIMERFUNCTION, nullptr);
  for (const auto& [socket, watch] : fSockets) fLoop.unwatch(watch);
  fSockets.clear();
  if (fTimer) fLoop.cancelTimer(fTimer);
}

bool TLoopHttpClient::start(TCall pCall) {
  // Starts at once only when a slot is free and nobody waits, so a new call never overtakes a
  // queued one.
  if (fInFlight.size() < fLimits.maxInFlight && fWaiting.empty()) {
    begin(std::move(pCall));
    return true;
  }
  // With the default limits, 16 in flight and 1000 waiting, the new call is the one dropped;
  // queued calls keep their place.
  if (fWaiting.size() >= fLimits.maxWaiting) {
    countDrop();
    return false;
  }
  fWaiting.push_back(std::move(pCall));
  return true;
}

void TLoopHttpClient::cancelAll() {
  // A finishAll already running its completions sees the new generation and stops.
  ++fGeneration;
  fWaiting.clear();
  // fInFlight is emptied before any removal, so callbacks see no cancelled transfer; the transfers
  // and their easy handles are freed only when cancelled goes out of scope, after every removal.
  std::map<CURL*, std::unique_ptr<TTransfer>> cancelled;
  cancelled.swap(fInFlight);
  // Removing a transfer may tell the socket and timer callbacks; the easy handle goes after it.
  for (const auto& [easy, transfer] : cancelled) curl_multi_remove_handle(fMulti.get(), easy);
}

void TLoopHttpClient::begin(TCall pCall) {
  auto transfer = std::make_unique<TTransfer>();
  transfer->call = std::move(pCall);
  transfer->easy.reset(curl_easy_init());
  CURL* easy = transfer->easy.get();
  // code keeps the first failure; once set, later set calls do nothing.
  CURLcode code = easy ? CURLE_OK : CURLE_FAILED_INIT;
  auto set = [&](CURLoption pOption, auto pValue) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, pOption, pValue);
  };
  set(CURLOPT_ERRORBUFFER, transfer->error);
  set(CURLOPT_WRITEFUNCTION, &TLoopHttpClient::onBody);
  set(CURLOPT_WRITEDATA, transfer.get());
  set(CURLOPT_SHARE, fShare.get());
  set(CURLOPT_NOSIGNAL, 1L);
  // configure runs only when the client's own options were accepted.
  if (code == CURLE_OK && transfer->call.configure) code = transfer->call.configure(easy);
  std::string failure;
  if (code == CURLE_OK) {
    const CURLMcode added = curl_multi_add_handle(fMulti.get(), easy);
    if (added == CURLM_OK) {
      fInFlight.emplace(easy, std::move(transfer));
      return;
    }
    code = CURLE_FAILED_INIT;
    failure = curl_multi_strerror(added);
  }
  THttpReply reply;
  reply.code = code;
  // The text chosen is the multi error, else libcurl's buffer, else the generic text for code.
  reply.error = !failure.empty()     ? failure
                : transfer->error[0] ? transfer->error
                                     : curl_easy_strerror(code);
  // The transfer never entered fInFlight; it is freed on return.
  if (!transfer->call.done) return;
  try {
    transfer->call.done(reply);
  } catch (...) {
    ReportCaughtException("TLoopHttpClient");
  }
}

// pSelf is the client, given to libcurl as CURLMOPT_SOCKETDATA.
int TLoopHttpClient::onSocket(CURL*, curl_socket_t pSocket, int pWhat, void* pSelf, void*) {
  try {
    static_cast<TLoopHttpClient*>(pSelf)->followSocket(pSocket, pWhat);
    return 0;
  } catch (...) {
    ReportCaughtException("TLoopHttpClient");
    return -1;  // libcurl fails the transfers of that socket
  }
}

void TLoopHttpClient::followSocket(curl_socket_t pSocket, int pWhat) {
  const auto known = fSockets.find(pSocket);
  if (pWhat == CURL_POLL_REMOVE) {
    if (known != fSockets.end()) {
      fLoop.unwatch(known->second);
      fSockets.erase(known);
    }
    return;
  }
  // CURL_POLL_INOUT sets both bits; an interest of 0 still reports errors and hang-ups as kFailed.
  uint32_t interest = 0;
  if (pWhat & CURL_POLL_IN) interest |= MainLoop::kReadable;
  if (pWhat & CURL_POLL_OUT) interest |= MainLoop::kWritable;
  if (known != fSockets.end()) {
    fLoop.setInterest(known->second, interest);
    return;
  }
  fSockets.emplace(pSocket, fLoop.watch(pSocket, interest, [this, pSocket](uint32_t pReady) {
    int events = 0;
    if (pReady & MainLoop::kReadable) events |= CURL_CSELECT_IN;
    if (pReady & MainLoop::kWritable) events |= CURL_CSELECT_OUT;
    if (pReady & MainLoop::kFailed) events |= CURL_CSELECT_ERR;
    act(pSocket, events);
  }));
}

int TLoopHttpClient::onTimer(CURLM*, long pTimeoutMs, void* pSelf) {
  try {
    static_cast<TLoopHttpClient*>(pSelf)->setTimer(pTimeoutMs);
    return 0;
  } catch (...) {
    ReportCaughtException("TLoopHttpClient");
    return -1;
  }
}

// libcurl must not be called from inside its own callbacks, so even a time-out
// of zero runs from the loop.
void TLoopHttpClient::setTimer(long pTimeoutMs) {
  // libcurl keeps one time-out: each call replaces the previous timer, and a negative value only
  // removes it.
  if (fTimer) fLoop.cancelTimer(fTimer);
  fTimer = 0;
  if (pTimeoutMs < 0) return;
  fTimer = fLoop.addTimer(std::chrono::milliseconds(pTimeoutMs), [this] {
    fTimer = 0;
    act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void TLoopHttpClient::act(curl_socket_t pSocket, int pEvents) {
  int running = 0;
  curl_multi_socket_action(fMulti.get(), pSocket, pEvents, &running);
  // Completions are collected after every action, whether from a socket or the timer.
  finishAll();
}

size_t TLoopHttpClient::onBody(char* pData, size_t pSize, size_t pCount, void* pTransfer) {
  auto* transfer = static_cast<TTransfer*>(pTransfer);
  const size_t bytes = pSize * pCount;
  // Returning fewer bytes than given makes libcurl end the transfer with CURLE_WRITE_ERROR; with
  // the 1 MiB default, a body of 1048000 bytes plus a chunk of 1000 exceeds 1048576 and ends it.
  if (transfer->body.size() + bytes > transfer->call.maxBodyBytes) return 0;  // ends it
  transfer->body.append(pData, bytes);
  return bytes;
}

void TLoopHttpClient::finishAll() {
  std::vector<std::pair<std::unique_ptr<TTransfer>, CURLcode>> finished;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(fMulti.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto found = fInFlight.find(message->easy_handle);
    // Messages of transfers removed by cancelAll are skipped.
    if (found == fInFlight.end()) continue;
    // Read before the removal, which ends the message's life.
    const CURLcode result = message->data.result;
    std::unique_ptr<TTransfer> transfer = std::move(found->second);
    fInFlight.erase(found);
    curl_multi_remove_handle(fMulti.get(), transfer->easy.get());
    finished.emplace_back(std::move(transfer), result);
  }
  if (finished.empty()) return;
  // Freed slots are refilled before any completion runs.
  fillSlots();
  // A completion that calls cancelAll changes fGeneration; the remaining finished transfers are
  // then freed without their completions.
  const uint64_t generation = fGeneration;
  for (auto& [transfer, result] : finished) {
    if (fGeneration != generation) return;  // cancelled by an earlier completion
    THttpReply reply;
    reply.code = result;
    if (result == CURLE_OK) {
      const CURLcode info =
          curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
      if (info != CURLE_OK) {
        reply.code = info;
        reply.error = curl_easy_strerror(info);
      }
    } else {
      reply.error = transfer->error[0] ? transfer->error : curl_easy_strerror(result);
    }
    reply.body = std::move(transfer->body);
    // The transfer is freed before its completion runs, so the completion receives only the reply.
    TDone done = std::move(transfer->call.done);
    transfer.reset();
    if (!done) continue;
    try {
      done(reply);
    } catch (...) {
      ReportCaughtException("TLoopHttpClient");
    }
  }
}

void TLoopHttpClient::fillSlots() {
  while (!fWaiting.empty() && fInFlight.size() < fLimits.maxInFlight) {
    TCall next = std::move(fWaiting.front());
    fWaiting.pop_front();
    begin(std::move(next));
  }
}

void TLoopHttpClient::countDrop() {
  ++fDropped;
  // Only one report timer runs at a time; drops counted meanwhile join the same report, so reports
  // come at most once per interval.
  if (fDropTimer) return;
  fDropTimer = fLoop.addTimer(kDropReportInterval, [this] {
    fDropTimer = 0;
    // The count is reset before the report, so drops counted during it go into the next one.
    const uint64_t dropped = std::exchange(fDropped, 0);
    if (fOnDropped) fOnDropped(dropped);
  });
}

}  // namespace dorv
