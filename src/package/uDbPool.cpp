#include "package/uDbPool.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "log/uRegisterLog.h"
#include "metrics/uMetrics.h"
#include "text/uTextUtils.h"

namespace dorv {

using TClock = std::chrono::steady_clock;

namespace {

constexpr const char* kLogSender = "TMekRequisicoes";
constexpr const char* kQueryCanceled = "57014";
constexpr const char* kConnectionFailure = "08006";
// Addresses of one host name handed to libpq, tried in order.
constexpr size_t kMaxAddresses = 8;
// Blocking jobs (name resolutions, cancel requests) that may wait for the helper.
constexpr size_t kMaxHelperJobs = 64;
// How often the pool looks at deadlines, stalled sessions and sessions to reconnect.
constexpr std::chrono::milliseconds kTick{50};
// A 57014 that arrives this soon after a cancel the session sent for another
// statement may be that cancel, come late: the statement is sent once more.
constexpr std::chrono::milliseconds kStrayCancelWindow{2000};

EDatabaseError TimeoutError() {
  return EDatabaseError("ERROR: canceling statement due to statement timeout", kQueryCanceled);
}

EDatabaseError ClosingError() {
  return EDatabaseError("uDBConn: conexão com o banco encerrada na parada do serviço",
                        kConnectionFailure, true);
}

bool IsNumericHost(const std::string& pHost) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, pHost.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, pHost.c_str(), buffer) == 1;
}

// The host's addresses, comma separated, or "" with pError set.
std::string Resolve(const std::string& pHost, std::string& pError) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(pHost.c_str(), nullptr, &hints, &found);
  if (code != 0) {
    pError = "could not translate host name \"" + pHost + "\" to address: " + gai_strerror(code);
    return {};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a && addresses.size() < kMaxAddresses; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        ::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr)
      continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.emplace_back(text);
  }
  if (addresses.empty()) {
    pError = "could not translate host name \"" + pHost + "\" to address";
    return {};
  }
  std::string joined;
  for (const std::string& a : addresses) joined += (joined.empty() ? "" : ",") + a;
  return joined;
}

struct TPGcancelDeleter {
  void operator()(PGcancel* p) const { PQfreeCancel(p); }
};

}  // namespace

// ---------------------------------------------------------------------------
// TSqlText

TSqlText::TSqlText(std::string_view pSql)
    : fSql(translateNamedParams(pSql)), fHash(pg::TextHash(fSql.text)) {}

std::vector<std::optional<std::string>> TSqlText::bind(
    std::initializer_list<std::pair<std::string_view, TParamValue>> pValues) const {
  std::vector<std::optional<std::string>> values(names().size());
  std::vector<bool> given(names().size(), false);
  for (const auto& [name, value] : pValues) {
    const std::string key = AsciiLower(name);
    size_t k = 0;
    while (k < names().size() && AsciiLower(names()[k]) != key) ++k;
    if (k == names().size())
      throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
    values[k] = value.text();
    given[k] = true;
  }
  for (size_t k = 0; k < names().size(); ++k)
    if (!given[k]) throw EDatabaseError("Parameter '" + names()[k] + "' has no value");
  return values;
}

// ---------------------------------------------------------------------------
// THelper: one thread for what libpq and the resolver can only do blocking.

class TDbPool::THelper {
 public:
  using TJob = std::function<std::string()>;
  using TDone = std::function<void(std::string)>;

  explicit THelper(MainLoop& pLoop) : fShared(std::make_shared<TShared>()) {
    fShared->loop = &pLoop;
    fThread = std::thread([shared = fShared] { Work(*shared); });
  }
  THelper(const THelper&) = delete;
  THelper& operator=(const THelper&) = delete;

  // Nothing is handed to the loop after this. A job still running (a cancel
  // request to a host that does not answer) is waited for two seconds at most,
  // then left to end on its own.
  ~THelper() {
    std::unique_lock<std::mutex> lock(fShared->lock);
    fShared->closed = true;
    fShared->jobs.clear();
    fShared->wake.notify_all();
    const bool ended =
        fShared->wake.wait_for(lock, std::chrono::seconds(2), [this] { return fShared->exited; });
    lock.unlock();
    if (ended)
      fThread.join();
    else
      fThread.detach();
  }

  // Runs pJob on the helper's thread, then pDone with its result on the loop
  // (unless the pool is gone by then). False when too many jobs wait.
  bool Run(TJob pJob, TDone pDone) {
    std::lock_guard<std::mutex> guard(fShared->lock);
    if (fShared->closed || fShared->jobs.size() >= kMaxHelperJobs) return false;
    fShared->jobs.push_back({std::move(pJob), std::move(pDone)});
    fShared->wake.notify_all();
    return true;
  }

 private:
  struct TShared {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<TJob, TDone>> jobs;
    bool closed = false;
    bool exited = false;
    MainLoop* loop = nullptr;
  };

  static void Work(TShared& s) {
    std::unique_lock<std::mutex> lock(s.lock);
    while (true) {
      s.wake.wait(lock, [&] { return s.closed || !s.jobs.empty(); });
      if (s.closed) break;
      auto [job, done] = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      std::string result = job();
      lock.lock();
      // Posted under the lock: the pool, and with it the loop, waits for it.
      if (!s.closed && done)
        s.loop->post([done = std::move(done), result = std::move(result)] { done(result); });
    }
    s.exited = true;
    s.wake.notify_all();
  }

  std::shared_ptr<TShared> fShared;
  std::thread fThread;
};

// ---------------------------------------------------------------------------
// TLane: one session.

class TDbPool::TLane {
 public:
  enum class TState { Down, Resolving, Connecting, Probing, Up };

  TLane(TDbPool& pPool, int pIndex) : fPool(pPool), fIndex(pIndex) {}
  TLane(const TLane&) = delete;
  TLane& operator=(const TLane&) = delete;
  ~TLane() { Close(); }

  TState State() const { return fState; }
  bool Up() const { return fState == TState::Up; }
  bool Busy() const {
    return fState == TState::Resolving || fState == TState::Connecting || fState == TState::Probing;
  }
  bool MayRetry(TClock::time_point pNow) const {
    return fState == TState::Down && pNow >= fRetryAt;
  }
  size_t InFlight() const { return fSegments.size(); }
  size_t Owned() const {
    return static_cast<size_t>(std::count_if(fSegments.begin(), fSegments.end(),
                                             [](const TSegment& s) { return s.live(); }));
  }
  bool HasRoom() const {
    const size_t depth = fPipelined ? static_cast<size_t>(fPool.fSettings.pipelineDepth) : 1;
    return Up() && fSegments.size() < depth;
  }
  // Its oldest statement has waited long: a lock or a slow plan holds the session.
  bool Stalled(TClock::time_point pNow) const {
    return !fSegments.empty() && pNow - fHeadSince > kStallAfter;
  }
  bool Pipelined() const { return fPipelined; }

  void Connect();
  void Send(TWaiting pWaiting);
  void CheckDeadlines(TClock::time_point pNow, std::vector<TDbStatement>& pTimedOut);
  // Every statement in flight, ended with pError (the pool is closing).
  void Close(std::vector<TDbStatement>* pEnded = nullptr);

 private:
  // A prepared text of this session.
  struct TPrepared {
    std::string sql;
    uint64_t hash = 0;
    std::string name;
    bool onServer = false;  // its PREPARE was sent (and, unless failed, kept)
    bool failed = false;    // its PREPARE failed: executions of it fail too
  };
  using TPreparedPtr = std::shared_ptr<TPrepared>;

  // One statement sent with its own sync point: its PREPARE when first
  // prepared, its execution, then the sync.
  struct TSegment {
    std::optional<TWaiting> waiting;  // empty for the session's own DEALLOCATE
    bool timedOut = false;            // ended at its deadline; its answer is dropped
    bool cancelSent = false;
    TClock::time_point cancelAt;
    int queries = 0;
    int ended = 0;  // queries whose results ended
    TPreparedPtr prepared;
    bool preparing = false;  // the segment holds the PREPARE
    TPGresultPtr prepareResult, result;
    bool live() const { return waiting && !timedOut; }
  };

  struct TKey {
    std::string_view sql;
    size_t hash;
    bool operator==(const TKey& p) const { return sql == p.sql; }
  };
  struct TKeyHash {
    size_t operator()(const TKey& k) const { return k.hash; }
  };

  void StartConnect(const std::string& pHostAddr);
  void PollConnect();
  void WatchConnecting(PostgresPollingStatusType pStatus);
  void Ready();
  // Reads the answer of the probe that tells a pooler in front.
  void ReadProbe();
  void ConnectFailed(const EDatabaseError& pError);
  void OnSocket(uint32_t pReady);
  void Flush();
  void ReadResults();
  void Finish(TSegment pSegment);
  void Resend(TWaiting pWaiting, bool pUnprepared);
  void Lost(bool pCountReset = true);
  void SendCancel(TSegment& pSegment);
#ifdef LIBPQ_HAS_ASYNC_CANCEL
  void WatchCancel(PostgresPollingStatusType pStatus);
  void EndCancel();
  struct TCancelConnDeleter {
    void operator()(PGcancelConn* p) const { PQcancelFinish(p); }
  };
  std::unique_ptr<PGcancelConn, TCancelConnDeleter> fCancelConn;
  MainLoop::TWatchId fCancelWatch = 0;
  MainLoop::TTimerId fCancelTimer = 0;
#endif
  void StopPreparing(const PGresult* pAnswer);
  TDateOrder DateOrder();
  void Unwatch();
  void Complete(TDbStatement& pStatement, TResultSet pRows, std::optional<EDatabaseError> pError);

  // The prepared cache (as TDBConnection's): null for a first use.
  TPreparedPtr PreparedFor(const TSqlText& pSql);
  void Forget(const TPreparedPtr& pPrepared);
  void Deallocate(const TPrepared& pPrepared);

  TDbPool& fPool;
  const int fIndex;
  TState fState = TState::Down;
  TPGconnPtr fConn;
  std::shared_ptr<PGcancel> fCancel;
  MainLoop::TWatchId fWatch = 0;
  MainLoop::TTimerId fConnectTimer = 0;
  std::string fHostAddr;
  TClock::time_point fRetryAt{};
  TClock::time_point fHeadSince{};
  TClock::time_point fLastCancel{};
  std::deque<TSegment> fSegments;
  uint64_t fEpoch = 0;  // moves on whenever the session is lost or closed
  bool fWriting = false;
  bool fResetting = false;  // connecting through PQresetStart
  bool fPipelined = true;
  bool fPoolerLogged = false;
  std::optional<int> fProbePid;
  bool fPreparedUnsupported = false;
  std::string fDateStyle;
  TDateOrder fDateOrder = TDateOrder::MonthFirst;
  // Prepared texts, most recently used first, and texts used once, likewise;
  // both bounded to kStatementCacheCapacity.
  std::list<TPreparedPtr> fPrepared;
  std::unordered_map<TKey, std::list<TPreparedPtr>::iterator, TKeyHash> fPreparedBySql;
  std::list<std::pair<std::string, size_t>> fSeenOnce;  // text and its hash
  std::unordered_map<TKey, std::list<std::pair<std::string, size_t>>::iterator, TKeyHash>
      fSeenOnceBySql;
  uint64_t fStatementCounter = 0;
};

void TDbPool::TLane::Connect() {
  if (fState != TState::Down || fPool.fClosing) return;
  const std::string& host = fPool.fParams.server;
  if (host.empty() || host.front() == '/' || IsNumericHost(host)) {
    StartConnect({});
    return;
  }
  // libpq would resolve the name itself, blocking the loop: the helper does it.
  fState = TState::Resolving;
  const uint64_t epoch = fEpoch;
  const bool queued = fPool.fResolver->Run(
      [host] {
        std::string error;
        std::string addresses = Resolve(host, error);
        return addresses.empty() ? "!" + error : addresses;
      },
      [this, alive = fPool.fAlive, epoch](std::string pResult) {
        // The pool, and this session with it, may be gone by the time the answer comes.
        if (!*alive || epoch != fEpoch || fState != TState::Resolving) return;
        fState = TState::Down;
        if (!pResult.empty() && pResult.front() == '!') {
          ConnectFailed(EDatabaseError(pResult.substr(1), "08001", true));
          return;
        }
        StartConnect(pResult);
      });
  if (!queued) {
    fState = TState::Down;
    fRetryAt = TClock::now() + kRetryAfter;
  }
}

void TDbPool::TLane::StartConnect(const std::string& pHostAddr) {
  fHostAddr = pHostAddr;
  const pg::TConnectKeywords k = pg::ConnectKeywords(fPool.fParams, fHostAddr);
  fConn.reset(PQconnectStartParams(k.Keys().data(), k.Values().data(), 0));
  if (!fConn || PQstatus(fConn.get()) == CONNECTION_BAD) {
    ConnectFailed(pg::ConnectError(fConn.get()));
    return;
  }
  fState = TState::Connecting;
  fResetting = false;
  // PQconnectPoll does not keep connect_timeout: the pool does.
  fConnectTimer = fPool.fLoop.addTimer(kConnectTimeout, [this] {
    fConnectTimer = 0;
    ConnectFailed(EDatabaseError("timeout expired", "08001", true));
  });
  // As if PQconnectPoll had asked to write, as libpq's documentation says.
  WatchConnecting(PGRES_POLLING_WRITING);
}

void TDbPool::TLane::WatchConnecting(PostgresPollingStatusType pStatus) {
  // libpq may change its socket between polls (a reset, another address): the
  // watch is made afresh for every step.
  Unwatch();
  const int fd = PQsocket(fConn.get());
  if (fd < 0) {
    ConnectFailed(pg::ConnectError(fConn.get()));
    return;
  }
  const uint32_t interest =
      pStatus == PGRES_POLLING_READING ? MainLoop::kReadable : MainLoop::kWritable;
  fWatch = fPool.fLoop.watch(fd, interest, [this](uint32_t) { PollConnect(); });
}

void TDbPool::TLane::PollConnect() {
  const PostgresPollingStatusType status =
      fResetting ? PQresetPoll(fConn.get()) : PQconnectPoll(fConn.get());
  switch (status) {
    case PGRES_POLLING_OK:
      Ready();
      return;
    case PGRES_POLLING_FAILED:
      ConnectFailed(pg::ConnectError(fConn.get()));
      return;
    default:
      WatchConnecting(status);
  }
}

void TDbPool::TLane::Ready() {
  Unwatch();
  fResetting = false;
  if (fConnectTimer != 0) fPool.fLoop.cancelTimer(fConnectTimer);
  fConnectTimer = 0;
  if (PQsetnonblocking(fConn.get(), 1) != 0 || PQenterPipelineMode(fConn.get()) != 1) {
    ConnectFailed(pg::ConnectError(fConn.get()));
    return;
  }
  fCancel.reset(PQgetCancel(fConn.get()), TPGcancelDeleter());
  for (const TPreparedPtr& p : fPrepared) p->onServer = false;  // a new server session
  fDateStyle.clear();
  fWriting = false;
  // A pooler in front (PgBouncer and the like) answers the start-up with a
  // backend id of its own, which the server's pg_backend_pid() then differs
  // from. Before 1.21 PgBouncer in transaction pooling may hand a pipelined
  // statement that follows an error to the wrong server session (its issue
  // 759), so such a session runs its statements one at a time.
  fState = TState::Probing;
  fProbePid.reset();
  fWatch = fPool.fLoop.watch(PQsocket(fConn.get()), MainLoop::kReadable,
                             [this](uint32_t pReady) { OnSocket(pReady); });
  if (PQsendQueryParams(fConn.get(), "select pg_backend_pid()", 0, nullptr, nullptr, nullptr,
                        nullptr, 0) != 1 ||
      PQpipelineSync(fConn.get()) != 1) {
    ConnectFailed(pg::ConnectError(fConn.get()));
    return;
  }
  Flush();
}

void TDbPool::TLane::ReadProbe() {
  int ends = 0;
  while (!PQisBusy(fConn.get())) {
    TPGresultPtr result(PQgetResult(fConn.get()));
    if (!result) {
      // The end of the probe's results; its sync comes next.
      if (++ends > 1) return;
      continue;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_TUPLES_OK && PQntuples(result.get()) == 1) {
      fProbePid = std::atoi(PQgetvalue(result.get(), 0, 0));
    } else if (status == PGRES_PIPELINE_SYNC) {
      const bool pooled = !fProbePid || *fProbePid != PQbackendPID(fConn.get());
      fPipelined = !pooled;
      if (pooled && fPool.fSettings.pipelineDepth > 1 && !fPoolerLogged) {
        fPoolerLogged = true;
        fPool.fLog("uDBConn: [Pipeline] A sessão " + std::to_string(fIndex + 1) +
                   " passa por um pooler (PgBouncer ou outro): suas instruções seguem uma a "
                   "uma, sem pipeline.");
      }
      fState = TState::Up;
      fPool.Dispatch();
      return;
    } else {
      ConnectFailed(pg::ResultError(result.get(), fConn.get()));
      return;
    }
  }
}

void TDbPool::TLane::ConnectFailed(const EDatabaseError& pError) {
  Unwatch();
  fResetting = false;
  if (fConnectTimer != 0) fPool.fLoop.cancelTimer(fConnectTimer);
  fConnectTimer = 0;
  fConn.reset();
  fCancel.reset();
  fState = TState::Down;
  fRetryAt = TClock::now() + kRetryAfter;
  ++fEpoch;
  // Statements of a session lost just before go back to the pool.
  std::deque<TSegment> segments = std::move(fSegments);
  fSegments.clear();
  std::deque<TWaiting> again;
  for (TSegment& s : segments)
    if (s.live()) again.push_back(std::move(*s.waiting));
  fPool.Requeue(again);
  fPool.ConnectFailed(pError);
}

void TDbPool::TLane::Unwatch() {
  if (fWatch != 0) fPool.fLoop.unwatch(fWatch);
  fWatch = 0;
}

TDateOrder TDbPool::TLane::DateOrder() {
  const char* style = PQparameterStatus(fConn.get(), "DateStyle");
  if (style == nullptr) return TDateOrder::MonthFirst;
  if (fDateStyle != style) {
    fDateStyle = style;
    fDateOrder = dateOrderOf(fDateStyle);
  }
  return fDateOrder;
}

TDbPool::TLane::TPreparedPtr TDbPool::TLane::PreparedFor(const TSqlText& pSql) {
  const TKey key{pSql.text(), pSql.hash()};
  if (const auto it = fPreparedBySql.find(key); it != fPreparedBySql.end()) {
    fPrepared.splice(fPrepared.begin(), fPrepared, it->second);
    return fPrepared.front();
  }
  const auto seen = fSeenOnceBySql.find(key);
  if (seen == fSeenOnceBySql.end()) {
    if (fSeenOnce.size() >= TDBConnection::kStatementCacheCapacity) {
      fSeenOnceBySql.erase(TKey{fSeenOnce.back().first, fSeenOnce.back().second});
      fSeenOnce.pop_back();
    }
    fSeenOnce.emplace_front(pSql.text(), pSql.hash());
    fSeenOnceBySql.emplace(TKey{fSeenOnce.front().first, pSql.hash()}, fSeenOnce.begin());
    return nullptr;
  }
  fSeenOnce.erase(seen->second);
  fSeenOnceBySql.erase(seen);
  if (fPrepared.size() >= TDBConnection::kStatementCacheCapacity) Forget(fPrepared.back());
  auto prepared = std::make_shared<TPrepared>();
  prepared->sql = pSql.text();
  prepared->hash = pSql.hash();
  prepared->name = pg::StatementName(pg::TextHash(pSql.text()), ++fStatementCounter);
  fPrepared.push_front(prepared);
  fPreparedBySql.emplace(TKey{fPrepared.front()->sql, fPrepared.front()->hash}, fPrepared.begin());
  return prepared;
}

void TDbPool::TLane::Forget(const TPreparedPtr& pPrepared) {
  const auto it = fPreparedBySql.find(TKey{pPrepared->sql, pPrepared->hash});
  if (it == fPreparedBySql.end() || *it->second != pPrepared) return;
  const TPreparedPtr kept = pPrepared;  // the list held the last reference perhaps
  fPrepared.erase(it->second);
  fPreparedBySql.erase(it);
  kept->failed = true;
  if (kept->onServer) Deallocate(*kept);
}

void TDbPool::TLane::Deallocate(const TPrepared& pPrepared) {
  if (!Up()) return;
  // The name is ours (letters, digits, underscores): nothing to quote. Its
  // answer is read and dropped; a failure leaves one statement behind until
  // the session ends.
  const std::string sql = "DEALLOCATE " + pPrepared.name;
  if (PQsendQueryParams(fConn.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
      PQpipelineSync(fConn.get()) != 1)
    return;
  TSegment segment;
  segment.queries = 1;
  if (fSegments.empty()) fHeadSince = TClock::now();
  fSegments.push_back(std::move(segment));
  Flush();
}

void TDbPool::TLane::StopPreparing(const PGresult* pAnswer) {
  if (fPreparedUnsupported) return;
  fPreparedUnsupported = true;
  for (const TPreparedPtr& p : fPrepared) p->failed = true;
  fPrepared.clear();
  fPreparedBySql.clear();
  fSeenOnce.clear();
  fSeenOnceBySql.clear();
  fPool.fLog(pg::StopPreparingLine(pAnswer, fConn.get()));
}

void TDbPool::TLane::Send(TWaiting pWaiting) {
  const TDbStatement& st = pWaiting.statement;
  const TSqlText& sql = st.ownedSql ? *st.ownedSql : *st.sql;
  const int count = static_cast<int>(st.values.size());
  const char* values[64];
  std::vector<const char*> many;
  const char** bound = values;
  if (count > 64) {
    many.resize(static_cast<size_t>(count));
    bound = many.data();
  }
  for (int k = 0; k < count; ++k) bound[k] = st.values[k] ? st.values[k]->c_str() : nullptr;

  TSegment segment;
  // A text without parameters is not prepared, as on the synchronous connection.
  if (fPool.fParams.preparedStatements && !fPreparedUnsupported && count > 0 &&
      !pWaiting.unprepared)
    segment.prepared = PreparedFor(sql);
  PGconn* conn = fConn.get();
  bool sent = true;
  if (segment.prepared) {
    if (!segment.prepared->onServer) {
      // Untyped, as the unprepared form: the server infers each type from the text.
      sent = PQsendPrepare(conn, segment.prepared->name.c_str(), sql.text().c_str(), count,
                           nullptr) == 1;
      segment.prepared->onServer = true;
      segment.preparing = true;
      ++segment.queries;
    } else {
      metrics::DbPreparedReuse();
    }
    sent = sent && PQsendQueryPrepared(conn, segment.prepared->name.c_str(), count, bound, nullptr,
                                       nullptr, 0) == 1;
  } else {
    // No types, lengths or formats: every value is text and the server infers its type.
    sent = PQsendQueryParams(conn, sql.text().c_str(), count, nullptr, bound, nullptr, nullptr,
                             0) == 1;
  }
  ++segment.queries;
  sent = sent && PQpipelineSync(conn) == 1;
  segment.waiting = std::move(pWaiting);
  if (fSegments.empty()) fHeadSince = TClock::now();
  fSegments.push_back(std::move(segment));
  if (!sent) {
    Lost();
    return;
  }
  Flush();
}

void TDbPool::TLane::Flush() {
  const int pending = PQflush(fConn.get());
  if (pending < 0) {
    Lost();
    return;
  }
  const bool writing = pending == 1;
  if (writing != fWriting && fWatch != 0) {
    fWriting = writing;
    fPool.fLoop.setInterest(fWatch, MainLoop::kReadable | (writing ? MainLoop::kWritable : 0));
  }
}

void TDbPool::TLane::OnSocket(uint32_t pReady) {
  if (fState == TState::Probing) {
    if (pReady & MainLoop::kWritable) Flush();
    if (fState != TState::Probing) return;
    if (PQconsumeInput(fConn.get()) != 1) {
      ConnectFailed(pg::ConnectError(fConn.get()));
      return;
    }
    ReadProbe();
    return;
  }
  if (fState != TState::Up) return;
  if (pReady & MainLoop::kWritable) {
    Flush();
    if (fState != TState::Up) return;
  }
  if (pReady & (MainLoop::kReadable | MainLoop::kFailed)) {
    if (PQconsumeInput(fConn.get()) != 1) {
      Lost();
      return;
    }
    ReadResults();
  }
}

void TDbPool::TLane::ReadResults() {
  const uint64_t epoch = fEpoch;
  while (!fSegments.empty() && epoch == fEpoch) {
    if (PQisBusy(fConn.get())) break;
    PGresult* raw = PQgetResult(fConn.get());
    TSegment& head = fSegments.front();
    if (raw == nullptr) {
      // The end of one query's results; a spare one (none expected) ends the read.
      if (head.ended >= head.queries) break;
      ++head.ended;
      continue;
    }
    TPGresultPtr result(raw);
    if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC) {
      TSegment done = std::move(head);
      fSegments.pop_front();
      fHeadSince = TClock::now();
      Finish(std::move(done));
      continue;
    }
    if (head.preparing && head.ended == 0)
      head.prepareResult = std::move(result);
    else if (!head.result)
      head.result = std::move(result);
  }
  if (epoch != fEpoch || fState != TState::Up) return;
  if (PQstatus(fConn.get()) == CONNECTION_BAD) {
    Lost();
    return;
  }
  fPool.Dispatch();
}

void TDbPool::TLane::Complete(TDbStatement& pStatement, TResultSet pRows,
                              std::optional<EDatabaseError> pError) {
  if (pError) metrics::DbError(pError->sqlState());
  auto done = std::move(pStatement.done);
  pStatement.done = nullptr;
  if (done) done(std::move(pRows), std::move(pError));
}

void TDbPool::TLane::Resend(TWaiting pWaiting, bool pUnprepared) {
  pWaiting.unprepared = pWaiting.unprepared || pUnprepared;
  std::deque<TWaiting> again;
  again.push_back(std::move(pWaiting));
  fPool.Requeue(again);
}

void TDbPool::TLane::Finish(TSegment pSegment) {
  if (!pSegment.live()) return;  // the session's own, or ended at its deadline
  TWaiting& w = *pSegment.waiting;
  const PGresult* prepare = pSegment.prepareResult.get();
  const PGresult* result = pSegment.result.get();
  if (prepare && !pg::Succeeded(prepare)) {
    if (pg::StatementsNotKept(prepare)) {
      StopPreparing(prepare);
      Resend(std::move(w), true);
      return;
    }
    // The parse error the unprepared statement gives too, with the same text.
    Forget(pSegment.prepared);
    Complete(w.statement, {}, pg::ResultError(prepare, fConn.get()));
    return;
  }
  if (pg::Succeeded(result)) {
    TPGresultShared shared(std::move(pSegment.result));
    Complete(w.statement, TResultSet(std::move(shared), DateOrder()), std::nullopt);
    return;
  }
  if (pSegment.prepared && pg::StatementsNotKept(result)) {
    // Its PREPARE failed earlier in the pipeline (the error went to the
    // statement that sent it), or the server does not keep statements.
    if (!pSegment.prepared->failed) StopPreparing(result);
    Resend(std::move(w), true);
    return;
  }
  // Each statement runs in a transaction of its own, so a failed one changed
  // nothing: after a schema change it may run again, analysed afresh.
  if (pSegment.prepared && pg::PlanOutdated(result)) {
    Forget(pSegment.prepared);
    Resend(std::move(w), true);
    return;
  }
  if (pg::SqlStateOf(result) == kQueryCanceled && !w.resentAfterCancel &&
      TClock::now() - fLastCancel < kStrayCancelWindow) {
    w.resentAfterCancel = true;
    Resend(std::move(w), false);
    return;
  }
  Complete(w.statement, {}, pg::ResultError(result, fConn.get()));
}

void TDbPool::TLane::Lost(bool pCountReset) {
  Unwatch();
  ++fEpoch;
  fCancel.reset();
  fWriting = false;
  EDatabaseError error = pg::ResultError(nullptr, fConn.get());
  if (error.sqlState().empty()) error = EDatabaseError(error.what(), kConnectionFailure, true);
  std::deque<TSegment> segments = std::move(fSegments);
  fSegments.clear();
  if (pCountReset) {
    metrics::DbReconnect();
    ++fPool.fResets;
  }
  // Reset without waiting; a reset that cannot start is a failed connection.
  for (const TPreparedPtr& p : fPrepared) p->onServer = false;
  if (!fPool.fClosing && fConn && PQresetStart(fConn.get()) == 1) {
    fState = TState::Connecting;
    fResetting = true;
    fConnectTimer = fPool.fLoop.addTimer(kConnectTimeout, [this] {
      fConnectTimer = 0;
      ConnectFailed(EDatabaseError("timeout expired", "08001", true));
    });
    WatchConnecting(PGRES_POLLING_WRITING);
  } else {
    fState = TState::Down;
    fRetryAt = TClock::now();
    fConn.reset();
  }
  // Each statement in flight gets its one outcome: sent again once where that
  // is harmless, otherwise its error.
  std::deque<TWaiting> again;
  std::vector<TDbStatement> failed;
  for (TSegment& s : segments) {
    if (!s.live()) continue;
    if (s.waiting->statement.resendable && !s.waiting->resent) {
      s.waiting->resent = true;
      again.push_back(std::move(*s.waiting));
    } else {
      failed.push_back(std::move(s.waiting->statement));
    }
  }
  fPool.Requeue(again);
  for (TDbStatement& st : failed) Complete(st, {}, error);
  if (fState == TState::Down && !fPool.fClosing) fPool.Dispatch();
}

void TDbPool::TLane::SendCancel(TSegment& pSegment) {
  pSegment.cancelSent = true;
  pSegment.cancelAt = TClock::now();
  fLastCancel = pSegment.cancelAt;
#ifdef LIBPQ_HAS_ASYNC_CANCEL
  // libpq 17 and later: the cancel request is a connection of its own, driven
  // by the loop like the session. One at a time: a cancel still on its way
  // stops whatever the server runs when it arrives.
  if (fCancelConn || !fConn) return;
  fCancelConn.reset(PQcancelCreate(fConn.get()));
  if (!fCancelConn || PQcancelStart(fCancelConn.get()) != 1) {
    fCancelConn.reset();
    return;
  }
  fCancelTimer = fPool.fLoop.addTimer(kConnectTimeout, [this] {
    fCancelTimer = 0;
    EndCancel();
  });
  WatchCancel(PGRES_POLLING_WRITING);
#else
  // libpq before 17 has only the blocking cancel: the helper thread sends it.
  std::shared_ptr<PGcancel> cancel = fCancel;
  if (!cancel) return;
  fPool.fCanceller->Run(
      [cancel] {
        char error[256] = {};
        PQcancel(cancel.get(), error, sizeof error);
        return std::string();
      },
      {});
#endif
}

#ifdef LIBPQ_HAS_ASYNC_CANCEL
void TDbPool::TLane::WatchCancel(PostgresPollingStatusType pStatus) {
  if (fCancelWatch != 0) fPool.fLoop.unwatch(fCancelWatch);
  fCancelWatch = 0;
  const int fd = PQcancelSocket(fCancelConn.get());
  if (fd < 0) {
    EndCancel();
    return;
  }
  fCancelWatch = fPool.fLoop.watch(
      fd, pStatus == PGRES_POLLING_READING ? MainLoop::kReadable : MainLoop::kWritable,
      [this](uint32_t) {
        const PostgresPollingStatusType status = PQcancelPoll(fCancelConn.get());
        if (status == PGRES_POLLING_READING || status == PGRES_POLLING_WRITING)
          WatchCancel(status);
        else
          EndCancel();
      });
}

void TDbPool::TLane::EndCancel() {
  if (fCancelWatch != 0) fPool.fLoop.unwatch(fCancelWatch);
  fCancelWatch = 0;
  if (fCancelTimer != 0) fPool.fLoop.cancelTimer(fCancelTimer);
  fCancelTimer = 0;
  fCancelConn.reset();
}
#endif

void TDbPool::TLane::CheckDeadlines(TClock::time_point pNow, std::vector<TDbStatement>& pTimedOut) {
  for (TSegment& s : fSegments) {
    if (s.live() && pNow >= s.waiting->deadline) {
      s.timedOut = true;
      pTimedOut.push_back(std::move(s.waiting->statement));
    }
  }
  if (fSegments.empty() || fState != TState::Up) return;
  TSegment& head = fSegments.front();
  if (!head.timedOut) return;
  if (!head.cancelSent) {
    SendCancel(head);
    return;
  }
  // The cancelled statement does not end: the server or the way to it hangs.
  const auto grace =
      std::max<std::chrono::milliseconds>(kCancelGrace, 2 * fPool.fSettings.queryTimeout);
  if (pNow - head.cancelAt > grace) Lost();
}

void TDbPool::TLane::Close(std::vector<TDbStatement>* pEnded) {
  Unwatch();
#ifdef LIBPQ_HAS_ASYNC_CANCEL
  EndCancel();
#endif
  if (fConnectTimer != 0) fPool.fLoop.cancelTimer(fConnectTimer);
  fConnectTimer = 0;
  ++fEpoch;
  for (TSegment& s : fSegments)
    if (s.live() && pEnded) pEnded->push_back(std::move(s.waiting->statement));
  fSegments.clear();
  fConn.reset();
  fCancel.reset();
  fState = TState::Down;
}

// ---------------------------------------------------------------------------
// TDbPool

TDbPool::TDbPool(MainLoop& pLoop, TDBConnParams pParams, TDbSettings pSettings, TLog pLog)
    : fLoop(pLoop),
      fParams(std::move(pParams)),
      fSettings(pSettings),
      fLog(std::move(pLog)),
      fResolver(std::make_unique<THelper>(pLoop)),
      fCanceller(std::make_unique<THelper>(pLoop)) {
  fSettings.connections = std::clamp(fSettings.connections, 1, TDbSettings::kMaxConnections);
  fSettings.pipelineDepth = std::max(fSettings.pipelineDepth, 1);
  if (fSettings.queryTimeout.count() < 0) fSettings.queryTimeout = {};
  if (!fLog) fLog = [](const std::string& pLine) { TRegisterLog::Log(kLogSender, pLine, true); };
  for (int k = 0; k < fSettings.connections; ++k)
    fLanes.push_back(std::make_unique<TLane>(*this, k));
}

TDbPool::~TDbPool() {
  *fAlive = false;
  fClosing = true;
  if (fTimer != 0) fLoop.cancelTimer(fTimer);
  fTimer = 0;
  std::vector<TDbStatement> ended;
  for (TWaiting& w : fWaiting) ended.push_back(std::move(w.statement));
  fWaiting.clear();
  for (auto& lane : fLanes) lane->Close(&ended);
  // What waited ends now; a request it resumes finds the pool closing.
  for (TDbStatement& st : ended) Fail(st, ClosingError());
  fLanes.clear();
  fResolver.reset();
  fCanceller.reset();
}

void TDbPool::Start() {
  fStarted = true;
  EnsureTimer();
  for (auto& lane : fLanes) lane->Connect();
}

void TDbPool::EnsureTimer() {
  if (fTimer != 0 || fClosing) return;
  fTimer = fLoop.addTimer(
      kTick, [this] { Tick(); }, kTick);
}

void TDbPool::Submit(TDbStatement pStatement) {
  if (fClosing) {
    Fail(pStatement, ClosingError());
    return;
  }
  const TSqlText* sql = pStatement.ownedSql ? pStatement.ownedSql.get() : pStatement.sql;
  try {
    if (sql == nullptr) throw EDatabaseError("uDBConn: consulta sem texto");
    const auto& names = sql->names();
    if (pStatement.values.size() < names.size())
      throw EDatabaseError("Parameter '" + names[pStatement.values.size()] + "' has no value");
    if (pStatement.values.size() > names.size())
      throw EDatabaseError("Too many parameter values: the SQL names " +
                           std::to_string(names.size()) + ", " +
                           std::to_string(pStatement.values.size()) + " were given");
    for (size_t k = 0; k < names.size(); ++k) pg::CheckStorable(names[k], pStatement.values[k]);
  } catch (const EDatabaseError& e) {
    Fail(pStatement, e);
    return;
  }
  metrics::DbQuery();
  if (fWaiting.size() >= fSettings.maxWaiting) {
    fDrops.Dropped();
    metrics::DbStatementDropped();
    LogDrops();
    Fail(pStatement, EDbQueueFull());
    return;
  }
  const auto now = TClock::now();
  const auto deadline =
      fSettings.queryTimeout.count() > 0 ? now + fSettings.queryTimeout : TClock::time_point::max();
  fWaiting.push_back(TWaiting{std::move(pStatement), deadline});
  EnsureTimer();
  Dispatch();
}

TDbPool::TAwaiter TDbPool::Statement(TDbLane pLane, bool pResendable, const TSqlText& pSql,
                                     std::vector<std::optional<std::string>> pValues) {
  TDbStatement st;
  st.sql = &pSql;
  st.values = std::move(pValues);
  st.lane = pLane;
  st.resendable = pResendable;
  return TAwaiter(*this, std::move(st));
}

TDbPool::TAwaiter TDbPool::Statement(TDbLane pLane, bool pResendable, std::string pSql,
                                     std::vector<std::optional<std::string>> pValues) {
  TDbStatement st;
  st.ownedSql = std::make_shared<const TSqlText>(pSql);
  st.values = std::move(pValues);
  st.lane = pLane;
  st.resendable = pResendable;
  return TAwaiter(*this, std::move(st));
}

size_t TDbPool::InFlight() const {
  size_t n = 0;
  for (const auto& lane : fLanes) n += lane->Owned();
  return n;
}

bool TDbPool::Connected() const {
  return std::any_of(fLanes.begin(), fLanes.end(), [](const auto& l) { return l->Up(); });
}

bool TDbPool::Available() const {
  return std::any_of(fLanes.begin(), fLanes.end(),
                     [](const auto& l) { return l->Up() || l->Busy(); });
}

int TDbPool::OpenSessions() const {
  return static_cast<int>(
      std::count_if(fLanes.begin(), fLanes.end(), [](const auto& l) { return l->Up(); }));
}

bool TDbPool::Pipelined(int pSession) const {
  if (pSession < 1 || pSession > static_cast<int>(fLanes.size())) return false;
  return fLanes[static_cast<size_t>(pSession - 1)]->Pipelined() && fSettings.pipelineDepth > 1;
}

TDbPool::TLane* TDbPool::LaneFor(const TDbStatement& pStatement) {
  if (pStatement.lane == TDbLane::Ordered) return fLanes[0]->HasRoom() ? fLanes[0].get() : nullptr;
  // The least busy session takes an ordinary statement. The first one runs the
  // ordered statements: among sessions equally busy it comes last, so that a
  // statement waiting on a lock there seldom holds the ordered ones up. A
  // stalled session takes new statements only when every open one is stalled.
  const auto now = TClock::now();
  bool someFree = false;  // an open session that is not stalled, full or not
  for (const auto& lane : fLanes) someFree = someFree || (lane->Up() && !lane->Stalled(now));
  if (TLane* lane = LeastBusy(false, now)) return lane;
  return someFree ? nullptr : LeastBusy(true, now);
}

TDbPool::TLane* TDbPool::LeastBusy(bool pStalled, TClock::time_point pNow) {
  TLane* best = nullptr;
  // From the last session to the first: on a tie the later one stays.
  for (auto it = fLanes.rbegin(); it != fLanes.rend(); ++it) {
    TLane* lane = it->get();
    if (!lane->HasRoom() || lane->Stalled(pNow) != pStalled) continue;
    if (!best || lane->InFlight() < best->InFlight()) best = lane;
  }
  return best;
}

void TDbPool::Dispatch() {
  if (fDispatching) {
    fDispatchAgain = true;
    return;
  }
  fDispatching = true;
  do {
    fDispatchAgain = false;
    while (!fClosing) {
      // The first statement a session can take; a kind that finds none is
      // skipped for the rest of this pass.
      bool anyBlocked = false, orderedBlocked = false;
      auto it = fWaiting.begin();
      TLane* lane = nullptr;
      for (; it != fWaiting.end(); ++it) {
        const bool ordered = it->statement.lane == TDbLane::Ordered;
        if (ordered ? orderedBlocked : anyBlocked) continue;
        lane = LaneFor(it->statement);
        if (lane) break;
        (ordered ? orderedBlocked : anyBlocked) = true;
        if (anyBlocked && orderedBlocked) break;
      }
      if (!lane) break;
      TWaiting waiting = std::move(*it);
      fWaiting.erase(it);
      lane->Send(std::move(waiting));
    }
  } while (fDispatchAgain && !fClosing);
  fDispatching = false;
  if (!fWaiting.empty()) Reconnect();
}

void TDbPool::Reconnect() {
  if (fClosing) return;
  const auto now = TClock::now();
  bool working = false;
  for (auto& lane : fLanes) {
    if (lane->MayRetry(now)) lane->Connect();
    working = working || lane->Up() || lane->Busy();
  }
  // No session, and none on its way: what waits fails now with the last
  // connection error, as a query on a closed connection does.
  if (!working && !fWaiting.empty()) {
    std::deque<TWaiting> waiting = std::move(fWaiting);
    fWaiting.clear();
    for (TWaiting& w : waiting) Fail(w.statement, fLastConnectError);
  }
}

void TDbPool::Requeue(std::deque<TWaiting>& pStatements) {
  // Before the others, in their order: they were asked for first.
  for (auto it = pStatements.rbegin(); it != pStatements.rend(); ++it)
    fWaiting.push_front(std::move(*it));
  pStatements.clear();
}

void TDbPool::ConnectFailed(const EDatabaseError& pError) {
  fLastConnectError = pError;
  Reconnect();
}

void TDbPool::Tick() {
  const auto now = TClock::now();
  std::vector<TDbStatement> timedOut;
  if (fSettings.queryTimeout.count() > 0) {
    for (auto it = fWaiting.begin(); it != fWaiting.end();) {
      if (now >= it->deadline) {
        timedOut.push_back(std::move(it->statement));
        it = fWaiting.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& lane : fLanes) lane->CheckDeadlines(now, timedOut);
  }
  for (TDbStatement& st : timedOut) Fail(st, TimeoutError());
  LogDrops();
  // Sessions that are down come back while the pool is in use.
  if (fStarted)
    for (auto& lane : fLanes)
      if (lane->MayRetry(now)) lane->Connect();
  Dispatch();
}

void TDbPool::Fail(TDbStatement& pStatement, const EDatabaseError& pError) {
  if (!EDbQueueFull::Is(pError)) metrics::DbError(pError.sqlState());
  auto done = std::move(pStatement.done);
  pStatement.done = nullptr;
  if (done) done(TResultSet(), pError);
}

void TDbPool::LogDrops() {
  if (const uint64_t n = fDrops.TakeDue())
    fLog("uDBConn: [Fila] Fila de consultas ao banco cheia: " + std::to_string(n) +
         " consulta(s) descartada(s)");
}

// ---------------------------------------------------------------------------
// TAwaiter

bool TDbPool::TAwaiter::await_suspend(std::coroutine_handle<> pAwaiting) {
  fAwaiting = pAwaiting;
  fStatement.done = [this](TResultSet pRows, std::optional<EDatabaseError> pError) {
    fRows = std::move(pRows);
    fError = std::move(pError);
    fDone = true;
    // The last thing done here: the request may end, and this awaiter with it.
    if (fSuspended) fAwaiting.resume();
  };
  fPool.Submit(std::move(fStatement));
  if (fDone) return false;
  fSuspended = true;
  return true;
}

TResultSet TDbPool::TAwaiter::await_resume() {
  if (fError && EDbQueueFull::Is(*fError)) throw EDbQueueFull();
  if (fError) throw *fError;
  return std::move(fRows);
}

}  // namespace dorv
