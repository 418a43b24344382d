/*
 * Wraps libpq for the package's database access. TDBConnection opens a session from keyword pairs
 * and runs statements whose :name parameters are translated to $n placeholders. It can keep named
 * prepared statements in an LRU cache, reconnects once when a session outside a transaction is
 * lost, and enforces a statement timeout by polling the socket. TQuery holds SQL text and values
 * bound by lowercased name and turns a run into a TResultSet, whose TField and TFieldView read
 * text values in the server's DateStyle. Failures become EDatabaseError with a SQLSTATE and a flag
 * for a lost session; bad conversions become EConvertError.
 */
#include "package/uDBConn.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include <poll.h>

#include "base/uErrors.h"
#include "log/uRegisterLog.h"
#include "metrics/uMetrics.h"
#include "settings/uFormData.h"
#include "text/uTextUtils.h"

namespace dorv {

namespace {

constexpr Oid kBpcharOid = 1042;  // char(n): FireDAC trims its trailing spaces, so do we

// Parameter names: letters (a UTF-8 sequence counts as one), digits, underscore.
bool isNameStart(char c) {
  // Bytes 0x80 and above count as name characters, so a multibyte UTF-8 letter is taken whole,
  // byte by byte.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
// PostgreSQL identifiers may also hold '$' after their first character.
bool isIdentChar(char c) { return isNameChar(c) || c == '$'; }

// libpq messages end with a newline and may span lines; a log line needs one.
std::string oneLine(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  // Runs of blanks, tabs and line breaks become one space, and leading and trailing runs are
  // dropped: "ERROR:  x\n" gives "ERROR: x".
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !r.empty()) r += ' ';
    space = false;
    r += c;
  }
  return r;
}

std::string_view trimView(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  // Only spaces are trimmed, not tabs: "  7 " gives "7", and all-blank text gives an empty view.
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string trimSpaces(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::optional<std::string>> valuesOf(const std::vector<TParamValue>& pValues) {
  std::vector<std::optional<std::string>> r;
  r.reserve(pValues.size());
  for (const auto& v : pValues) r.push_back(v.text());
  return r;
}

// Binds pValues, in order, to the distinct names of pSql.
std::vector<std::optional<std::string>> positional(const TTranslatedSql& pSql,
                                                   const std::vector<TParamValue>& pValues) {
  // Values must match the distinct names one for one: with names a and b, one value reports b
  // missing and three values report too many.
  if (pValues.size() < pSql.names.size()) {
    throw EDatabaseError("Parameter '" + pSql.names[pValues.size()] + "' has no value");
  }
  if (pValues.size() > pSql.names.size()) {
    throw EDatabaseError("Too many parameter values: the SQL names " +
                         std::to_string(pSql.names.size()) + ", " + std::to_string(pValues.size()) +
                         " were given");
  }
  std::vector<std::optional<std::string>> values = valuesOf(pValues);
  // Each value is checked for NUL bytes before it can reach libpq.
  for (size_t k = 0; k < values.size(); ++k) pg::CheckStorable(pSql.names[k], values[k]);
  return values;
}

}  // namespace

namespace {

std::string connectionMessage(const PGconn* pConn) {
  std::string msg = pConn ? oneLine(PQerrorMessage(pConn)) : std::string();
  // A null connection or an empty libpq text still yields a message.
  return msg.empty() ? "could not connect to the database server" : msg;
}

// libpq's own failures carry no SQLSTATE. A session that cannot be opened or is
// lost then gets the codes JDBC drivers use for those cases, so that class 08
// always means "no session".
constexpr const char* kCannotConnect = "08001";
constexpr const char* kConnectionFailure = "08006";

// The answers of a server (or pooler) that does not keep named statements.
constexpr std::string_view kNoSuchStatement = "26000";
constexpr std::string_view kStatementExists = "42P05";

}  // namespace

namespace pg {

// "ERROR: relation "x" does not exist", with the detail when the server gives one.
std::string ResultMessage(const PGresult* pRes, const PGconn* pConn) {
  if (pRes == nullptr) return connectionMessage(pConn);
  const char* severity = PQresultErrorField(pRes, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(pRes, PG_DIAG_MESSAGE_PRIMARY);
  // Without a primary message field, the whole result text is flattened, and if that is empty too
  // the connection's text is used.
  if (primary == nullptr || *primary == '\0') {
    std::string msg = oneLine(PQresultErrorMessage(pRes));
    if (msg.empty()) msg = connectionMessage(pConn);
    return msg;
  }
  // Example: severity ERROR, primary "relation x does not exist" and detail "d" give "ERROR:
  // relation x does not exist (d)".
  std::string msg = severity ? std::string(severity) + ": " + primary : std::string(primary);
  if (const char* detail = PQresultErrorField(pRes, PG_DIAG_MESSAGE_DETAIL)) {
    msg += " (" + std::string(detail) + ")";
  }
  return oneLine(msg);
}

EDatabaseError ConnectError(const PGconn* pConn) {
  return EDatabaseError(connectionMessage(pConn), kCannotConnect, true);
}

// The error of a failed statement: the server's text, SQLSTATE and whether the
// session is gone.
EDatabaseError ResultError(const PGresult* pRes, const PGconn* pConn) {
  std::string state;
  if (const char* code = pRes ? PQresultErrorField(pRes, PG_DIAG_SQLSTATE) : nullptr) state = code;
  // The session counts as lost when there is no connection or libpq reports it bad; a lost session
  // without a SQLSTATE gets 08006, and any class 08 code sets the lost flag.
  const bool bad = pConn == nullptr || PQstatus(pConn) == CONNECTION_BAD;
  if (state.empty() && bad) state = kConnectionFailure;
  return EDatabaseError(ResultMessage(pRes, pConn), state, bad || state.starts_with("08"));
}

std::string_view SqlStateOf(const PGresult* pRes) {
  const char* code = pRes ? PQresultErrorField(pRes, PG_DIAG_SQLSTATE) : nullptr;
  return code ? std::string_view(code) : std::string_view();
}

bool StatementsNotKept(const PGresult* pRes) {
  const std::string_view state = SqlStateOf(pRes);
  return state == kNoSuchStatement || state == kStatementExists;
}

// A table it reads changed ("cached plan must not change result type", or
// parameter types that no longer fit). Unprepared, the text is analysed afresh.
bool PlanOutdated(const PGresult* pRes) {
  const std::string_view state = SqlStateOf(pRes);
  // 0A000 or any class 42 code is treated as a possibly stale plan; the caller retries only
  // outside a transaction.
  return state == "0A000" || state.starts_with("42");
}

// FNV-1a: the same text gets the same statement name in every process, so a
// name met on a pooled server session always stands for the same text.
uint64_t TextHash(std::string_view pText) {
  // These are the 64-bit FNV-1a offset basis and prime; each byte is XORed in, then multiplied.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : pText) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string StatementName(uint64_t pTextHash, uint64_t pCounter) {
  static const char kHex[] = "0123456789abcdef";
  std::string name = "dorv_";
  // Sixteen hex digits, most significant first, then the counter: hash 0x1f with counter 3 gives
  // "dorv_000000000000001f_3".
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(pTextHash >> shift) & 0xf];
  return name + "_" + std::to_string(pCounter);
}

bool Succeeded(const PGresult* pRes) {
  if (pRes == nullptr) return false;
  const ExecStatusType st = PQresultStatus(pRes);
  // An empty query string counts as success.
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

int64_t AffectedRows(const PGresult* pRes) {
  // PQcmdTuples gives an empty string for commands without a row count, which leaves 0, and so
  // does text that from_chars cannot read.
  const char* text = PQcmdTuples(const_cast<PGresult*>(pRes));
  int64_t n = 0;
  if (text && *text) std::from_chars(text, text + std::char_traits<char>::length(text), n);
  return n;
}

// libpq takes values as C strings: a NUL would silently cut the value short,
// and no text column could store it anyway.
void CheckStorable(const std::string& pName, const std::optional<std::string>& pValue) {
  if (pValue && pValue->find('\0') != std::string::npos)
    throw EDatabaseError("Parameter '" + pName + "': text cannot hold a NUL byte");
}

std::string StopPreparingLine(const PGresult* pAnswer, const PGconn* pConn) {
  return "uDBConn: [PreparedStatements] O servidor não mantém instruções preparadas (SQLSTATE " +
         std::string(SqlStateOf(pAnswer)) + ": " + ResultMessage(pAnswer, pConn) +
         "); esta conexão passa a executar as instruções sem prepará-las.";
}

std::vector<const char*> TConnectKeywords::Keys() const {
  std::vector<const char*> keys;
  for (const auto& [key, value] : pairs) keys.push_back(key.c_str());
  // Both arrays end with a null pointer, as PQconnectdbParams expects, and point into pairs, which
  // must outlive them.
  keys.push_back(nullptr);
  return keys;
}

std::vector<const char*> TConnectKeywords::Values() const {
  std::vector<const char*> values;
  for (const auto& [key, value] : pairs) values.push_back(value.c_str());
  values.push_back(nullptr);
  return values;
}

TConnectKeywords ConnectKeywords(const TDBConnParams& pParams, const std::string& pHostAddr,
                                 int pConnectTimeoutS) {
  TConnectKeywords k;
  // Values go to libpq one by one, so nothing in them is read as connection syntax.
  // No start-up "options": poolers such as PgBouncer refuse them. Dates are
  // read in whatever DateStyle the session reports (parseServerDateTime).
  std::string host = pParams.server;
  if (!pHostAddr.empty()) {
    // libpq pairs host and hostaddr entries by position, so the server name is repeated once per
    // comma: two addresses give "server,server".
    for (char c : pHostAddr)
      if (c == ',') host += "," + pParams.server;
  }
  k.pairs = {{"host", host}};
  // Without hostaddr, libpq resolves the host name itself.
  if (!pHostAddr.empty()) k.pairs.emplace_back("hostaddr", pHostAddr);
  // Keepalives probe an idle socket after 30 s, then every 10 s, and drop it after 3 unanswered
  // probes; connect_timeout bounds each connection attempt.
  k.pairs.insert(k.pairs.end(), {{"port", std::to_string(pParams.port)},
                                 {"user", pParams.userName},
                                 {"password", pParams.password},
                                 {"dbname", pParams.database},
                                 {"connect_timeout", std::to_string(pConnectTimeoutS)},
                                 {"client_encoding", "UTF8"},
                                 {"application_name", "DorvRequisicoes"},
                                 {"keepalives_idle", "30"},
                                 {"keepalives_interval", "10"},
                                 {"keepalives_count", "3"}});
  AddTlsKeywords(k.pairs, pParams);
  return k;
}

}  // namespace pg

TDBConnParams DbConnParams(const TDBCfgFormData& pDb) {
  // Copies the form field by field; caFile, certFile and keyFile become the sslrootcert, sslcert
  // and sslkey values.
  TDBConnParams p;
  p.server = pDb.server;
  p.port = pDb.port;
  p.userName = pDb.username;
  p.password = pDb.password;
  p.database = pDb.database;
  p.preparedStatements = pDb.preparedStatements;
  p.sslMode = pDb.sslMode;
  p.sslRootCert = pDb.caFile;
  p.sslCert = pDb.certFile;
  p.sslKey = pDb.keyFile;
  return p;
}

namespace pg {

namespace {

// OpenSSL asks for the passphrase of an encrypted key on the terminal unless a
// callback answers: libpq's answers only when sslpassword is set. A service
// never waits on a terminal: no passphrase, and the login fails with libpq's line.
int RefusePassphrase(char* pBuf, int pSize, PGconn*) {
  // An empty passphrase with length 0 makes loading an encrypted key fail instead of prompting.
  if (pSize > 0) pBuf[0] = '\0';
  return 0;
}

}  // namespace

void AddTlsKeywords(std::vector<std::pair<std::string, std::string>>& pPairs,
                    const TDBConnParams& pParams) {
  static std::once_flag hook;
  // The hook is process-wide in libpq, so it is installed once for all connections.
  std::call_once(hook, [] { PQsetSSLKeyPassHook_OpenSSL(RefusePassphrase); });
  // "prefer" is libpq's own default: left out, so that PGSSLMODE in the
  // environment still counts as it did before the setting existed.
  for (const auto& [key, value] :
       {std::pair{"sslmode", &pParams.sslMode}, std::pair{"sslrootcert", &pParams.sslRootCert},
        std::pair{"sslcert", &pParams.sslCert}, std::pair{"sslkey", &pParams.sslKey}})
    if (!value->empty() && !(value == &pParams.sslMode && *value == "prefer"))
      pPairs.emplace_back(key, *value);
}

}  // namespace pg

// ---------------------------------------------------------------------------
// :name translation

namespace {

// Copies SQL text byte by byte, leaving string literals, quoted identifiers, comments, dollar
// quotes and :: casts untouched. Each :name outside them becomes $n, where n is the position of
// the name's first appearance, with names compared without case.
class TSqlScanner {
 public:
  explicit TSqlScanner(std::string_view pSql) : s(pSql) {}

  TTranslatedSql run() {
    out.text.reserve(s.size() + 8);
    while (i < s.size()) step();
    // The output is moved out, so each scanner serves a single run.
    return std::move(out);
  }

 private:
  // Reading past the end gives NUL, so lookaheads need no bounds checks.
  char at(size_t k) const { return k < s.size() ? s[k] : '\0'; }
  bool prevIsIdent() const { return i > 0 && isIdentChar(s[i - 1]); }

  // Copies s[i, end) to the output and moves past it.
  void copyTo(size_t end) {
    // An unterminated literal or comment reports s.size(), which is clamped here, so the rest of
    // the text is copied as it is.
    end = std::min(end, s.size());
    out.text.append(s.substr(i, end - i));
    i = end;
  }

  void step() {
    const char c = s[i];
    if (c == '\'') {
      // An E prefix turns on backslash escapes only when it does not end a longer identifier: in
      // E'a\'b' the second quote is escaped, but in type'x' the 'e' belongs to a name and no
      // escapes apply.
      const bool escapes =
          i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && !(i > 1 && isIdentChar(s[i - 2]));
      copyTo(quotedEnd(i, '\'', escapes));
    } else if (c == '"') {
      copyTo(quotedEnd(i, '"', false));
    } else if (c == '-' && at(i + 1) == '-') {
      const size_t nl = s.find('\n', i);
      copyTo(nl == std::string_view::npos ? s.size() : nl);
    } else if (c == '/' && at(i + 1) == '*') {
      copyTo(blockCommentEnd());
    } else if (c == '$' && !prevIsIdent()) {
      copyTo(dollarQuoteEnd());
    } else if (c == ':' && at(i + 1) == ':') {
      // Both colons are copied together, so in "x::int" the cast is never read as parameter
      // ":int".
      copyTo(i + 2);
    } else if (c == ':' && isNameStart(at(i + 1))) {
      parameter();
    } else {
      copyTo(i + 1);
    }
  }

  // End (one past the closing quote) of a literal opened at pStart; a doubled
  // quote stands for one, and with pEscapes a backslash escapes the next byte.
  size_t quotedEnd(size_t pStart, char pQuote, bool pEscapes) const {
    size_t k = pStart + 1;
    while (k < s.size()) {
      if (pEscapes && s[k] == '\\') {
        // A backslash skips the next byte, so \' does not close the literal.
        k += 2;
      } else if (s[k] == pQuote) {
        // Doubled quotes stay inside: in 'it''s' the first candidate quote is followed by another
        // quote and is skipped.
        if (at(k + 1) != pQuote) return k + 1;
        k += 2;
      } else {
        ++k;
      }
    }
    return s.size();
  }

  // Block comments nest in PostgreSQL.
  size_t blockCommentEnd() const {
    int depth = 0;
    size_t k = i;
    while (k < s.size()) {
      if (s[k] == '/' && at(k + 1) == '*') {
        ++depth;
        k += 2;
      } else if (s[k] == '*' && at(k + 1) == '/') {
        k += 2;
        if (--depth == 0) return k;
      } else {
        ++k;
      }
    }
    return s.size();
  }

  // "$tag$ ... $tag$" (tag empty or an identifier); a lone '$' or "$1" is one byte.
  size_t dollarQuoteEnd() const {
    size_t k = i + 1;
    if (k < s.size() && isNameStart(s[k])) {
      while (k < s.size() && isNameChar(s[k])) ++k;
    }
    // Without a '$' after the tag, as in "$1" or "$x ", only the '$' itself is copied.
    if (at(k) != '$') return i + 1;
    const std::string_view tag = s.substr(i, k - i + 1);
    // The tag includes both dollars, for example "$fn$"; the literal ends after the tag's next
    // occurrence, or at the end of the text when none follows.
    const size_t close = s.find(tag, k + 1);
    return close == std::string_view::npos ? s.size() : close + tag.size();
  }

  void parameter() {
    size_t k = i + 1;
    while (k < s.size() && isNameChar(s[k])) ++k;
    const std::string_view name = s.substr(i + 1, k - i - 1);
    const std::string key = AsciiLower(name);
    // A repeated name in any case reuses its number: ":Id = :id OR :x" becomes "$1 = $1 OR $2"
    // with the names Id and x.
    size_t n = 0;
    while (n < out.names.size() && AsciiLower(out.names[n]) != key) ++n;
    if (n == out.names.size()) out.names.emplace_back(name);
    out.text += '$';
    out.text += std::to_string(n + 1);
    i = k;
  }

  std::string_view s;
  size_t i = 0;
  TTranslatedSql out;
};

}  // namespace

TTranslatedSql translateNamedParams(std::string_view pSql) { return TSqlScanner(pSql).run(); }

// ---------------------------------------------------------------------------
// TDBConnection

namespace {
void logToService(const std::string& pMessage) {
  // Every connection logs under TMekRequisicoes, flagged as an error.
  TRegisterLog::Log("TMekRequisicoes", pMessage, true);
}
}  // namespace

TDBConnection::TDBConnection() : fLog(logToService) {}
TDBConnection::TDBConnection(const TDBConnParams& p) : fParams(p), fLog(logToService) {}
TDBConnection::~TDBConnection() = default;

void TDBConnection::clearParams() { fParams = TDBConnParams{}; }

void TDBConnection::addParam(const std::string& pLine) {
  // Lines without '=' are ignored, and so are unknown names.
  const auto eq = pLine.find('=');
  if (eq == std::string::npos) return;
  // Names are trimmed and lowercased, and values are kept as written, except that port and
  // preparedstatements are trimmed before they are parsed.
  const std::string name = AsciiLower(trimSpaces(pLine.substr(0, eq)));
  const std::string value = pLine.substr(eq + 1);
  if (name == "server") {
    fParams.server = value;
  } else if (name == "port") {
    const std::string text = trimSpaces(value);
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole trimmed text must parse as 1..65535: "5432" passes, while "54x", "" or "70000"
    // throw EConvertError.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port <= 0 ||
        port > 65535) {
      throw EConvertError("'" + value + "' is not a valid port number");
    }
    fParams.port = port;
  } else if (name == "user_name") {
    fParams.userName = value;
  } else if (name == "password") {
    fParams.password = value;
  } else if (name == "database") {
    fParams.database = value;
  } else if (name == "sslmode") {
    fParams.sslMode = value;
  } else if (name == "sslrootcert") {
    fParams.sslRootCert = value;
  } else if (name == "sslcert") {
    fParams.sslCert = value;
  } else if (name == "sslkey") {
    fParams.sslKey = value;
  } else if (name == "preparedstatements") {
    const std::string text = AsciiLower(trimSpaces(value));
    // Only true or false are accepted, in any case; "1" or "yes" throw.
    if (text != "true" && text != "false") {
      throw EConvertError("'" + value + "' is not a valid boolean value");
    }
    fParams.preparedStatements = text == "true";
  }
}

void TDBConnection::setParams(const TDBConnParams& p) { fParams = p; }
TDBConnParams TDBConnection::params() const { return fParams; }

void TDBConnection::open() {
  if (connected()) return;
  // No hostaddr is given, so libpq resolves the server name as written.
  const pg::TConnectKeywords k = pg::ConnectKeywords(fParams, {}, fConnectTimeoutS);
  TPGconnPtr conn(PQconnectdbParams(k.Keys().data(), k.Values().data(), 0));
  // On failure the exception carries libpq's message with SQLSTATE 08001, and fConn is not
  // replaced.
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) throw pg::ConnectError(conn.get());
  fConn = std::move(conn);
  // A new session holds none of the cached prepared statements, so each of them is marked to be
  // prepared again.
  forgetServerStatements();
}

void TDBConnection::close() {
  fConn.reset();
  // Cached entries keep their names but are prepared again on the next session.
  forgetServerStatements();
}

bool TDBConnection::connected() const { return fConn && PQstatus(fConn.get()) == CONNECTION_OK; }

std::unique_ptr<TDBConnection> TDBConnection::cloneParams() const {
  return std::make_unique<TDBConnection>(fParams);
}

PGresult* TDBConnection::awaitResult(bool pSent) {
  // A send that failed locally has no result to wait for; the caller turns the null result into
  // the connection's error.
  if (!pSent) return nullptr;
  PGconn* conn = fConn.get();
  // A single deadline covers the sending and every result of the statement.
  const auto deadline = std::chrono::steady_clock::now() + fStatementTimeout;
  // Waits for the socket until the deadline; false when it passed.
  const auto wait = [&](short pEvents) {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Rounded up, so poll never wakes just before the deadline and spins with a zero timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      pollfd fd{PQsocket(conn), pEvents, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      // EINTR repeats the wait with the time left; any other poll failure ends it as a timeout
      // does.
      if (ready < 0 && errno != EINTR) return false;
    }
  };
  bool inTime = true;
  // PQflush returns 1 while output is still queued, so the loop waits for the socket to become
  // writable until everything is sent.
  for (int pending = PQflush(conn); pending == 1 && inTime; pending = PQflush(conn))
    inTime = wait(POLLOUT);
  // As PQexec: the last result, which is the error when a statement failed.
  PGresult* last = nullptr;
  while (inTime) {
    // While libpq still needs input, the loop waits for the socket to become readable and consumes
    // the input; a failed consume leaves this loop to check the connection status.
    while (PQisBusy(conn) && inTime) {
      inTime = wait(POLLIN);
      if (inTime && PQconsumeInput(conn) != 1) {
        inTime = true;
        break;
      }
    }
    if (!inTime || PQstatus(conn) == CONNECTION_BAD) break;
    // Results are drained until null, so the connection is ready for its next command; each
    // earlier result is freed.
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) break;
    if (last) PQclear(last);
    last = result;
  }
  if (inTime) return last;
  // The statement goes on in the server until it notices the closed session;
  // the connection is not waited for any longer.
  if (last) PQclear(last);
  // On timeout the session is dropped and the error carries SQLSTATE 57014 with the lost-session
  // flag; the next run finds no fConn and opens a new session.
  fConn.reset();
  throw EDatabaseError("ERROR: canceling statement due to statement timeout", "57014", true);
}

PGresult* TDBConnection::sendUnprepared(const std::string& pSql,
                                        const std::vector<std::optional<std::string>>& pValues) {
  if (pValues.empty()) {
    // With no timeout set (zero or less), the blocking libpq call is used.
    if (fStatementTimeout.count() <= 0) return PQexec(fConn.get(), pSql.c_str());
    return awaitResult(PQsendQuery(fConn.get(), pSql.c_str()) == 1);
  }
  std::vector<const char*> values;
  values.reserve(pValues.size());
  // A nullopt value is sent as SQL NULL.
  for (const auto& v : pValues) values.push_back(v ? v->c_str() : nullptr);
  // No types, lengths or formats: every value is text and the server infers its type.
  if (fStatementTimeout.count() > 0)
    return awaitResult(PQsendQueryParams(fConn.get(), pSql.c_str(), static_cast<int>(values.size()),
                                         nullptr, values.data(), nullptr, nullptr, 0) == 1);
  return PQexecParams(fConn.get(), pSql.c_str(), static_cast<int>(values.size()), nullptr,
                      values.data(), nullptr, nullptr, 0);
}

PGresult* TDBConnection::sendOnce(const std::string& pSql,
                                  const std::vector<std::optional<std::string>>& pValues) {
  // A text without parameters may hold several statements, which cannot be prepared.
  TStatement* statement = preparing() && !pValues.empty() ? statementFor(pSql) : nullptr;
  // A text is prepared only on its second sight; on the first, statementFor returns null.
  if (statement == nullptr) return sendUnprepared(pSql, pValues);
  return sendPrepared(*statement, pValues);
}

PGresult* TDBConnection::sendPrepared(TStatement& pStatement,
                                      const std::vector<std::optional<std::string>>& pValues) {
  const std::string sql = pStatement.sql;  // pStatement may be forgotten below
  if (!pStatement.onServer) {
    // Untyped, as the unprepared form: the server infers each type from the text.
    TPGresultPtr prepared(
        fStatementTimeout.count() > 0
            ? awaitResult(PQsendPrepare(fConn.get(), pStatement.name.c_str(), sql.c_str(),
                                        static_cast<int>(pValues.size()), nullptr) == 1)
            : PQprepare(fConn.get(), pStatement.name.c_str(), sql.c_str(),
                        static_cast<int>(pValues.size()), nullptr));
    // A failed prepare means either a server that keeps no named statements (preparing stops and
    // the text runs unprepared) or an error in the text, which is returned as the statement's
    // result.
    if (!pg::Succeeded(prepared.get())) {
      if (pg::StatementsNotKept(prepared.get())) {
        stopPreparing(prepared.get());
        return sendUnprepared(sql, pValues);
      }
      // The parse error the unprepared statement gives too, with the same text.
      if (PQstatus(fConn.get()) != CONNECTION_BAD) forget(sql);
      // Ownership of the failed result passes to the caller.
      return prepared.release();
    }
    // Marked only after the server accepted it, so the next use skips the prepare and counts as a
    // reuse.
    pStatement.onServer = true;
  } else {
    metrics::DbPreparedReuse();
  }
  std::vector<const char*> values;
  values.reserve(pValues.size());
  for (const auto& v : pValues) values.push_back(v ? v->c_str() : nullptr);
  TPGresultPtr res(fStatementTimeout.count() > 0
                       ? awaitResult(PQsendQueryPrepared(fConn.get(), pStatement.name.c_str(),
                                                         static_cast<int>(values.size()),
                                                         values.data(), nullptr, nullptr, 0) == 1)
                       : PQexecPrepared(fConn.get(), pStatement.name.c_str(),
                                        static_cast<int>(values.size()), values.data(), nullptr,
                                        nullptr, 0));
  // A lost session is returned as it is, so runCounted can reset and retry.
  if (pg::Succeeded(res.get()) || PQstatus(fConn.get()) == CONNECTION_BAD) return res.release();
  if (pg::StatementsNotKept(res.get())) {
    stopPreparing(res.get());
    return sendUnprepared(sql, pValues);
  }
  // Outside a transaction block the failed statement changed nothing, so after
  // a schema change it may run again, analysed afresh.
  if (pg::PlanOutdated(res.get()) && PQtransactionStatus(fConn.get()) == PQTRANS_IDLE) {
    // The cached statement is deallocated and the text runs once unprepared; a later use starts
    // again from the seen-once list.
    forget(sql);
    return sendUnprepared(sql, pValues);
  }
  return res.release();
}

TDBConnection::TStatement* TDBConnection::statementFor(const std::string& pSql) {
  // A two-stage LRU cache. A cached text moves to the front and is reused. A text never seen
  // before is only remembered in fSeenOnce, whose oldest entry is dropped at capacity, and runs
  // unprepared. A text seen once before becomes a new named statement.
  if (const auto it = fStatementsBySql.find(pSql); it != fStatementsBySql.end()) {
    // splice moves the node without invalidating the iterators kept in fStatementsBySql.
    fStatements.splice(fStatements.begin(), fStatements, it->second);
    return &fStatements.front();
  }
  const auto seen = fSeenOnceBySql.find(pSql);
  if (seen == fSeenOnceBySql.end()) {
    if (fSeenOnce.size() >= kStatementCacheCapacity) {
      fSeenOnceBySql.erase(fSeenOnce.back());
      fSeenOnce.pop_back();
    }
    fSeenOnce.push_front(pSql);
    fSeenOnceBySql.emplace(fSeenOnce.front(), fSeenOnce.begin());
    return nullptr;
  }
  // Seen a second time: the text leaves the seen-once list and becomes a cached statement.
  fSeenOnce.erase(seen->second);
  fSeenOnceBySql.erase(seen);
  if (fStatements.size() >= kStatementCacheCapacity) {
    // At capacity the least recently used statement, at the back, leaves both structures and is
    // deallocated on the server.
    fStatementsBySql.erase(fStatements.back().sql);
    const TStatement evicted = std::move(fStatements.back());
    fStatements.pop_back();
    deallocate(evicted);
    if (!preparing()) return nullptr;  // the deallocation found a pooler
  }
  // The name joins the text's hash with a per-connection counter, so each new preparation gets a
  // new name.
  fStatements.push_front(
      TStatement{pSql, pg::StatementName(pg::TextHash(pSql), ++fStatementCounter)});
  fStatementsBySql.emplace(fStatements.front().sql, fStatements.begin());
  return &fStatements.front();
}

void TDBConnection::forget(const std::string& pSql) {
  const auto it = fStatementsBySql.find(pSql);
  if (it == fStatementsBySql.end()) return;
  // The node is moved out before it is erased, so deallocate still has its name.
  const TStatementList::iterator node = it->second;
  fStatementsBySql.erase(it);
  const TStatement statement = std::move(*node);
  fStatements.erase(node);
  deallocate(statement);
}

void TDBConnection::deallocate(const TStatement& pStatement) {
  // Only statements prepared on a live session need a DEALLOCATE.
  if (!pStatement.onServer || !connected()) return;
  // The name is ours (letters, digits, underscores): nothing to quote.
  const TPGresultPtr res(PQexec(fConn.get(), ("DEALLOCATE " + pStatement.name).c_str()));
  // A pooler that answers 26000 or 42P05 here turns preparing off too.
  if (pg::StatementsNotKept(res.get())) stopPreparing(res.get());
  // Any other failure (a failed transaction block, a lost session) leaves at
  // most this statement behind until the session ends.
}

void TDBConnection::stopPreparing(const PGresult* pAnswer) {
  // Every cached and remembered text is cleared, and the line is logged only the first time.
  if (fPreparedUnsupported) return;
  fPreparedUnsupported = true;
  fStatements.clear();
  fStatementsBySql.clear();
  fSeenOnce.clear();
  fSeenOnceBySql.clear();
  if (fLog) fLog(pg::StopPreparingLine(pAnswer, fConn.get()));
}

void TDBConnection::forgetServerStatements() {
  // Entries and names stay cached; only the server-side flag is cleared.
  for (TStatement& statement : fStatements) statement.onServer = false;
}

TDateOrder TDBConnection::dateOrder() const {
  const char* style = fConn ? PQparameterStatus(fConn.get(), "DateStyle") : nullptr;
  // Without a session or a reported DateStyle, dates are read month first.
  return style ? dateOrderOf(style) : TDateOrder::MonthFirst;
}

void TDBConnection::reset() {
  // Counted as a reconnect even when the reset fails.
  metrics::DbReconnect();
  PQreset(fConn.get());
  forgetServerStatements();  // the server dropped them with the old session
  // A failed reset throws 08001 and leaves the bad PGconn in place, so the next runCounted tries
  // the reset again.
  if (PQstatus(fConn.get()) != CONNECTION_OK) throw pg::ConnectError(fConn.get());
}

TPGresultPtr TDBConnection::run(const std::string& pSql,
                                const std::vector<std::optional<std::string>>& pValues) {
  metrics::DbQuery();
  try {
    // Each call counts one query, and any EDatabaseError from any step also counts its SQLSTATE
    // before it is rethrown.
    return runCounted(pSql, pValues);
  } catch (const EDatabaseError& e) {
    metrics::DbError(e.sqlState());
    throw;
  }
}

TPGresultPtr TDBConnection::runCounted(const std::string& pSql,
                                       const std::vector<std::optional<std::string>>& pValues) {
  // Opens lazily on first use, and again after a timeout dropped the session.
  if (!fConn) open();
  if (PQstatus(fConn.get()) == CONNECTION_BAD) reset();
  // Inside a transaction block a lost connection has lost the transaction too;
  // sending the statement again on its own would not mean the same.
  const bool mayRetry = PQtransactionStatus(fConn.get()) == PQTRANS_IDLE;
  // The transaction status is read before sending: a statement that then loses the session is
  // retried once, on a fresh session, only when it began outside a transaction.
  TPGresultPtr res(sendOnce(pSql, pValues));
  if (pg::Succeeded(res.get())) return res;
  if (mayRetry && PQstatus(fConn.get()) == CONNECTION_BAD) {
    reset();
    res.reset(sendOnce(pSql, pValues));
    if (pg::Succeeded(res.get())) return res;
  }
  // Any other failure, or a retry that failed too, becomes an EDatabaseError built from the last
  // result.
  throw pg::ResultError(res.get(), fConn.get());
}

int64_t TDBConnection::execute(const std::string& pSql) { return execute(pSql, {}); }

int64_t TDBConnection::execute(const std::string& pSql, const std::vector<TParamValue>& pValues) {
  const TTranslatedSql sql = translateNamedParams(pSql);
  // Positional values fill the distinct names in order of first appearance, and the affected row
  // count comes from the command tag.
  return pg::AffectedRows(run(sql.text, positional(sql, pValues)).get());
}

std::string TDBConnection::executeScalar(const std::string& pSql) {
  const TTranslatedSql sql = translateNamedParams(pSql);
  const TPGresultPtr res = run(sql.text, positional(sql, {}));
  // No row, no column or a NULL first value all give an empty string.
  if (PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0 || PQgetisnull(res.get(), 0, 0)) {
    return {};
  }
  return PQgetvalue(res.get(), 0, 0);
}

// ---------------------------------------------------------------------------
// Dates in every DateStyle

TDateOrder dateOrderOf(std::string_view pDateStyle) {
  // Only a DateStyle that mentions DMY, such as "SQL, DMY", reads day first; "ISO, MDY" gives
  // month first.
  return AsciiLower(pDateStyle).find("dmy") != std::string::npos ? TDateOrder::DayFirst
                                                                 : TDateOrder::MonthFirst;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "Jan" .. "Dec" -> 1 .. 12; 0 for anything else.
int monthOfName(std::string_view pName) {
  static constexpr std::string_view kNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string name = AsciiLower(pName);
  for (int m = 0; m < 12; ++m) {
    if (name == kNames[m]) return m + 1;
  }
  return 0;
}

std::string twoDigits(int pValue) {
  // Only the last two digits are written: 7 gives "07" and 123 gives "23".
  return std::string{static_cast<char>('0' + pValue / 10 % 10),
                     static_cast<char>('0' + pValue % 10)};
}

// The digits at pPos (moved past them), or -1 when there are none or too many.
int readNumber(std::string_view s, size_t& pos, size_t pMaxDigits) {
  const size_t start = pos;
  int v = 0;
  // Reads at most pMaxDigits digits, and a digit right after them makes the number invalid: with
  // 2, "29" gives 29 and "291" gives -1.
  while (pos < s.size() && isDigit(s[pos]) && pos - start < pMaxDigits)
    v = v * 10 + (s[pos++] - '0');
  if (pos == start || (pos < s.size() && isDigit(s[pos]))) return -1;
  return v;
}

// A time "hh:mm:ss[.ffffff]" at pPos, moved past it.
std::string_view readTime(std::string_view s, size_t& pos) {
  // Takes digits, colons and dots without checking their shape; fromSqlText decides whether they
  // form a time.
  const size_t start = pos;
  while (pos < s.size() && (isDigit(s[pos]) || s[pos] == ':' || s[pos] == '.')) ++pos;
  return s.substr(start, pos - start);
}

}  // namespace

TDateTime parseServerDateTime(std::string_view s, TDateOrder pOrder) {
  const auto fail = [&]() -> TDateTime {
    throw EConvertError("'" + std::string(s) + "' is not a valid date and time");
  };
  // A colon at the third byte, as in "23:59:58", marks a time alone, which is placed on the code's
  // fixed base day.
  if (s.size() >= 5 && s[2] == ':') return TDateTime::fromSqlText("1899-12-30 " + std::string(s));
  // ISO: year first, whatever the order setting says.
  if (s.size() >= 5 && isDigit(s[0]) && s[4] == '-') {
    // ISO text passes through whole, except that a BC era is refused.
    if (s.ends_with(" BC")) return fail();
    return TDateTime::fromSqlText(s);
  }
  int day = 0, month = 0, year = -1;
  std::string_view time;
  size_t pos = 0;
  if (!s.empty() && isLetter(s[0])) {
    // Postgres: "Thu Feb 29 23:59:58.125 2024 PST", or "Thu 29 Feb ..." with DMY.
    while (pos < s.size() && isLetter(s[pos])) ++pos;
    // The weekday name is skipped, and exactly one space must follow it.
    if (pos >= s.size() || s[pos++] != ' ') return fail();
    if (pos < s.size() && isLetter(s[pos])) {
      const size_t start = pos;
      while (pos < s.size() && isLetter(s[pos])) ++pos;
      month = monthOfName(s.substr(start, pos - start));
      if (pos >= s.size() || s[pos++] != ' ') return fail();
      // Month-name order: the month comes first, then a day of at most two digits.
      day = readNumber(s, pos, 2);
    } else {
      day = readNumber(s, pos, 2);
      if (pos >= s.size() || s[pos++] != ' ') return fail();
      const size_t start = pos;
      while (pos < s.size() && isLetter(s[pos])) ++pos;
      month = monthOfName(s.substr(start, pos - start));
    }
    if (pos >= s.size() || s[pos++] != ' ') return fail();
    time = readTime(s, pos);
    if (pos >= s.size() || s[pos++] != ' ') return fail();
    // The year follows the time and has at most four digits; anything after it, such as a zone, is
    // left unread.
    year = readNumber(s, pos, 4);
  } else {
    // SQL "02/29/2024" ("29/02/2024" with DMY), German "29.02.2024", Postgres
    // dates "02-29-2024" ("29-02-2024"), each maybe followed by a time.
    const int first = readNumber(s, pos, 2);
    if (first < 0 || pos >= s.size()) return fail();
    const char sep = s[pos++];
    if (sep != '/' && sep != '.' && sep != '-') return fail();
    const int second = readNumber(s, pos, 2);
    if (second < 0 || pos >= s.size() || s[pos++] != sep) return fail();
    year = readNumber(s, pos, 4);
    // A dot separator always means day first, while '/' and '-' follow the session's order: the
    // same "a/b/year" reads a as the month under MDY and as the day under DMY.
    const bool dayFirst = sep == '.' || pOrder == TDateOrder::DayFirst;
    day = dayFirst ? first : second;
    month = dayFirst ? second : first;
    // A time is read only when a space and a digit follow the year.
    if (pos + 1 < s.size() && s[pos] == ' ' && isDigit(s[pos + 1])) {
      ++pos;
      time = readTime(s, pos);
    }
  }
  // What follows is a zone ("+05:30", " PST"), dropped; an era is not.
  if (year < 0 || month < 1 || day < 1 || s.find(" BC", pos) != std::string_view::npos) {
    // A failed number (-1), an unknown month name (0) or a BC era after the parsed part ends here
    // as invalid.
    return fail();
  }
  std::string iso = std::to_string(year);
  // Years under four digits are zero-padded, so 99 becomes "0099" and fromSqlText sees ISO form.
  if (iso.size() < 4) iso.insert(0, 4 - iso.size(), '0');
  iso += '-' + twoDigits(month) + '-' + twoDigits(day);
  if (!time.empty()) iso += ' ' + std::string(time);
  try {
    return TDateTime::fromSqlText(iso);
  } catch (const EConvertError&) {
    // Any EConvertError from fromSqlText is reported with the whole original text.
    return fail();
  }
}

// ---------------------------------------------------------------------------
// TField

namespace {

constexpr Oid kTextOid = 25;

TPGresultShared oneValueResult(const std::string& pName, const std::optional<std::string>& pValue) {
  // Builds a one-row, one-column text result, so a standalone name and value read through the same
  // TFieldView code as query results.
  std::unique_ptr<PGresult, TPGresultDeleter> res(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  PGresAttDesc column{};
  column.name = const_cast<char*>(pName.c_str());  // copied by libpq
  column.typid = kTextOid;
  column.typlen = -1;
  column.atttypmod = -1;
  // A nullopt value is stored with length -1, which libpq records as NULL; any failure here is
  // reported as an allocation failure.
  if (!res || !PQsetResultAttrs(res.get(), 1, &column) ||
      !PQsetvalue(res.get(), 0, 0, pValue ? const_cast<char*>(pValue->data()) : nullptr,
                  pValue ? static_cast<int>(pValue->size()) : -1)) {
    throw std::bad_alloc();
  }
  return TPGresultShared(std::move(res));
}

}  // namespace

TField::TField(std::string pName, std::optional<std::string> pValue, TDateOrder pDateOrder)
    : TField(oneValueResult(pName, pValue), 0, 0, pDateOrder) {}

// fOwner keeps the shared result alive for the raw pointer that the view holds.
TField::TField(TPGresultShared pResult, int pRow, int pColumn, TDateOrder pDateOrder)
    : TFieldView(pResult.get(), pRow, pColumn, pDateOrder), fOwner(std::move(pResult)) {}

std::string_view TFieldView::text() const {
  // Row -1 stands for an empty result set, and every field then reads as empty text.
  if (fRow < 0) return {};
  // libpq gives NULL as empty text.
  std::string_view v(PQgetvalue(fResult, fRow, fColumn),
                     static_cast<size_t>(PQgetlength(fResult, fRow, fColumn)));
  // Only char(n) columns lose trailing blanks: "ab  " reads "ab", while a text column keeps them.
  if (!v.empty() && v.back() == ' ' && PQftype(fResult, fColumn) == kBpcharOid) {
    const size_t end = v.find_last_not_of(' ');
    v = end == std::string_view::npos ? std::string_view() : v.substr(0, end + 1);
  }
  return v;
}

void TFieldView::invalid(const char* pWhat) const {
  throw EConvertError("'" + std::string(text()) + "' is not a valid " + pWhat + " (field '" +
                      std::string(name()) + "')");
}

int64_t TFieldView::asInteger() const {
  // NULL reads as 0, not as an error.
  if (isNull()) return 0;
  const std::string_view text = trimView(this->text());
  const char* b = text.data();
  const char* e = b + text.size();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(b, e, v);
  // Integer text is read exactly first, so "42" returns 42 without going through double.
  if (!text.empty() && ec == std::errc() && end == e) return v;
  // numeric and float columns: whole numbers read exactly, others rounded
  double d = 0;
  auto [dend, dec] = std::from_chars(b, e, d);
  // The 9.2e18 bound stays under the int64 limit, so llround cannot overflow; "2.5" rounds away
  // from zero to 3, and "1e19" throws.
  if (text.empty() || dec != std::errc() || dend != e || !std::isfinite(d) ||
      std::fabs(d) >= 9.2e18) {
    invalid("integer value");
  }
  return std::llround(d);
}

double TFieldView::asFloat() const {
  // NULL gives 0, and the trimmed text must parse whole, so "1.5x" throws.
  if (isNull()) return 0;
  const std::string_view text = trimView(this->text());
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    invalid("floating point value");
  }
  return d;
}

TDateTime TFieldView::asDateTime() const {
  const std::string_view text = this->text();
  // An empty or NULL value gives a default TDateTime instead of an error.
  if (text.empty()) return TDateTime();
  try {
    return parseServerDateTime(text, fDateOrder);
  } catch (const EConvertError&) {
    invalid("date and time");
  }
}

bool TFieldView::asBoolean() const {
  if (isNull()) return false;
  const std::string v = AsciiLower(trimView(text()));
  // Accepts t/f, true/false and 1/0 in any case, with surrounding spaces trimmed; NULL reads as
  // false.
  if (v == "t" || v == "true" || v == "1") return true;
  if (v == "f" || v == "false" || v == "0") return false;
  invalid("boolean value");
}

// ---------------------------------------------------------------------------
// TQuery

TQuery::TQuery(TDBConnection& pConn) : fConn(pConn) {}

void TQuery::clearSql() {
  fSql.clear();
  // Each change of the text drops the cached translation, and translated() rebuilds it on demand.
  fTranslated.reset();
}

void TQuery::addLine(const std::string& pLine) {
  // Lines are joined with '\n', so a -- comment ends at its own line.
  if (!fSql.empty()) fSql += '\n';
  fSql += pLine;
  fTranslated.reset();
}

void TQuery::setSql(const std::string& pSql) {
  fSql = pSql;
  fTranslated.reset();
}

std::string TQuery::sql() const { return fSql; }

const TTranslatedSql& TQuery::translated() const {
  if (!fTranslated) fTranslated = translateNamedParams(fSql);
  return *fTranslated;
}

void TQuery::bindText(const std::string& pName, std::optional<std::string> pValue) {
  const std::string key = AsciiLower(pName);
  // The name must appear in the current SQL, so binding before the SQL is set throws "not found".
  const auto& names = translated().names;
  const bool known = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& n) { return AsciiLower(n) == key; });
  if (!known) throw EDatabaseError("Parameter '" + pName + "' not found");
  pg::CheckStorable(pName, pValue);
  // Values are keyed by lowercased name, so :Id and :ID share one value; a bound value survives a
  // change of text until clearParams.
  fValues[key] = std::move(pValue);
}

void TQuery::setParam(const std::string& pName, const std::string& pText) {
  bindText(pName, pText);
}
void TQuery::setParam(const std::string& pName, const char* pText) {
  bindText(pName, std::string(pText));
}
void TQuery::setParam(const std::string& pName, int64_t pValue) {
  // Integers and dates are sent as text, and the server infers their types.
  bindText(pName, std::to_string(pValue));
}
void TQuery::setParam(const std::string& pName, const TDateTime& pValue) {
  bindText(pName, pValue.toSqlText());
}
void TQuery::setParamNull(const std::string& pName) { bindText(pName, std::nullopt); }
void TQuery::clearParams() { fValues.clear(); }

std::vector<std::string> TQuery::paramNames() const { return translated().names; }

TPGresultPtr TQuery::runStatement() {
  const TTranslatedSql& sql = translated();
  std::vector<std::optional<std::string>> values;
  values.reserve(sql.names.size());
  for (const auto& name : sql.names) {
    // Each name in the text needs a bound value (NULL counts), or the run throws before anything
    // reaches the server.
    const auto it = fValues.find(AsciiLower(name));
    if (it == fValues.end()) throw EDatabaseError("Parameter '" + name + "' has no value");
    values.push_back(it->second);
  }
  return fConn.run(sql.text, values);
}

void TQuery::open() {
  // The previous rows are released before the new statement runs, so a failing run leaves the
  // query closed.
  close();
  TPGresultShared result = runStatement();
  // The session's DateStyle is read once, when the result is stored.
  fRows = TResultSet(std::move(result), fConn.dateOrder());
}

void TQuery::open(const std::string& pSql, const std::vector<TParamValue>& pValues) {
  setSql(pSql);
  const auto& names = translated().names;
  // The count and NUL checks run before fValues is replaced, so a failure keeps the old values.
  const auto values = positional(translated(), pValues);
  fValues.clear();
  for (size_t k = 0; k < names.size(); ++k) fValues[AsciiLower(names[k])] = values[k];
  open();
}

int64_t TQuery::execSql() {
  close();
  // Any open rows are closed, and only the affected row count is returned.
  return pg::AffectedRows(runStatement().get());
}

void TQuery::close() { fRows = TResultSet(); }

// ---------------------------------------------------------------------------
// TResultSet

TResultSet::TResultSet(TPGresultShared pResult, TDateOrder pDateOrder)
    : fResult(std::move(pResult)), fDateOrder(pDateOrder) {
  // Starts on row 0, with eof already true for an empty or missing result.
  first();
}

void TResultSet::first() {
  fRow = 0;
  fEof = recordCount() == 0;
}

// Past the last row the cursor stays on it, with eof() true.
void TResultSet::next() {
  if (fRow + 1 < recordCount()) {
    ++fRow;
  } else {
    fEof = true;
  }
}

int TResultSet::recordCount() const { return fResult ? PQntuples(fResult.get()) : 0; }

int64_t TResultSet::affectedRows() const { return fResult ? pg::AffectedRows(fResult.get()) : 0; }

int TResultSet::columnOf(const std::string& pName) const {
  if (!fColumnsMade) {
    fColumnsMade = true;
    // Built on the first lookup, going from the last column back, so an earlier column with the
    // same lowercased name overwrites a later one.
    for (int c = fResult ? PQnfields(fResult.get()) - 1 : -1; c >= 0; --c) {
      fColumns[AsciiLower(PQfname(fResult.get(), c))] = c;  // the first of equal names wins
    }
  }
  const auto it = fColumns.find(AsciiLower(pName));
  // Lookups ignore case, and -1 means there is no such column.
  return it == fColumns.end() ? -1 : it->second;
}

TField TResultSet::fieldByName(const std::string& pName) const {
  const int col = columnOf(pName);
  // An unknown name throws here, while hasField reports false for it.
  if (col < 0) throw EDatabaseError("Field '" + pName + "' not found");
  return valueAt(col);
}

int TResultSet::fieldIndex(const std::string& pName) const {
  const int col = columnOf(pName);
  if (col < 0) throw EDatabaseError("Field '" + pName + "' not found");
  return col;
}

TField TResultSet::field(int pIndex) const {
  const int n = fResult ? PQnfields(fResult.get()) : 0;
  // The index is checked against the result's column count, and a missing result has no columns.
  if (pIndex < 0 || pIndex >= n) {
    throw EDatabaseError("Field index " + std::to_string(pIndex) + " out of range");
  }
  return valueAt(pIndex);
}

TField TResultSet::valueAt(int pColumn) const {
  // A row of -1 marks an empty result, so a field read there gives empty text instead of indexing
  // a row that does not exist.
  return TField(fResult, recordCount() == 0 ? -1 : fRow, pColumn, fDateOrder);
}

TFieldView TResultSet::fieldView(int pIndex) const {
  const int n = fResult ? PQnfields(fResult.get()) : 0;
  if (pIndex < 0 || pIndex >= n) {
    throw EDatabaseError("Field index " + std::to_string(pIndex) + " out of range");
  }
  // The view holds only the raw pointer and stays valid only while this result set keeps its
  // result.
  return TFieldView(fResult.get(), recordCount() == 0 ? -1 : fRow, pIndex, fDateOrder);
}

bool TResultSet::hasField(const std::string& pName) const { return columnOf(pName) >= 0; }

std::vector<std::string> TResultSet::fieldNames() const {
  std::vector<std::string> names;
  const int n = fResult ? PQnfields(fResult.get()) : 0;
  for (int c = 0; c < n; ++c) names.emplace_back(PQfname(fResult.get(), c));
  return names;
}

}  // namespace dorv
