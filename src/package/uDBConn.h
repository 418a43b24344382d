#pragma once

// Thin RAII layer over libpq: one connection, short-lived queries with :name
// parameters bound as text, results read by column name.

#include <libpq-fe.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/uErrors.h"
#include "text/uDateTime.h"

namespace dorv {

class TDBCfgFormData;  // settings/uFormData.h

struct TDBConnParams {
  std::string server = "localhost";
  int port = 5432;
  std::string userName, password, database;
  // Statements with parameters are prepared on their second use (setting
  // "database.prepared_statements"); off for poolers that do not keep them.
  bool preparedStatements = true;
  // TLS, as libpq's sslmode, sslrootcert, sslcert and sslkey; empty: libpq's default.
  std::string sslMode, sslRootCert, sslCert, sslKey;
};

// The connection settings of the "database" member.
TDBConnParams DbConnParams(const TDBCfgFormData& pDb);

// SQL with its :name parameters replaced by $1, $2, ... Each distinct name
// (letter case ignored) gets one number, in order of first appearance.
struct TTranslatedSql {
  std::string text;
  std::vector<std::string> names;  // names[i] is bound to $(i + 1), as first written
};

// Leaves "::" casts, '...', E'...', "..." and dollar-quoted text and comments alone.
TTranslatedSql translateNamedParams(std::string_view pSql);

// The order of day and month in the dates the server writes as text, from its
// DateStyle setting ("ISO, MDY", "SQL, DMY", "Postgres, MDY", "German, DMY").
enum class TDateOrder { MonthFirst, DayFirst };
TDateOrder dateOrderOf(std::string_view pDateStyle);

// A date, timestamp, timestamptz or time value as the server writes it in any
// DateStyle (ISO, SQL, Postgres, German); a time zone is dropped, the value is
// taken as written; a time alone is a time of day 0. Dates before Christ and
// infinities raise EConvertError.
TDateTime parseServerDateTime(std::string_view pText, TDateOrder pOrder);

// A parameter value as sent to the server: text, or NULL.
class TParamValue {
 public:
  TParamValue(std::nullptr_t) {}
  TParamValue(std::string pText) : fText(std::move(pText)) {}
  TParamValue(const char* pText) : fText(std::string(pText)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) TParamValue(T pValue)
      : fText(std::to_string(pValue)) {}
  TParamValue(const TDateTime& pValue) : fText(pValue.toSqlText()) {}

  const std::optional<std::string>& text() const { return fText; }

 private:
  std::optional<std::string> fText;
};

struct TPGconnDeleter {
  void operator()(PGconn* p) const { PQfinish(p); }
};
struct TPGresultDeleter {
  void operator()(PGresult* p) const { PQclear(p); }
};
using TPGconnPtr = std::unique_ptr<PGconn, TPGconnDeleter>;
using TPGresultPtr = std::unique_ptr<PGresult, TPGresultDeleter>;

// What the synchronous connection and the pool on the loop share of libpq.
namespace pg {
// The connection keywords and values of pParams for PQconnectdbParams or
// PQconnectStartParams. pHostAddr: the addresses the host name resolved to,
// comma separated ("" lets libpq resolve it); libpq wants the host name once
// for each of them. Keys() and Values() are the null-terminated arrays libpq
// takes; they point into this object.
struct TConnectKeywords {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<const char*> Keys() const;
  std::vector<const char*> Values() const;
};
TConnectKeywords ConnectKeywords(const TDBConnParams& pParams, const std::string& pHostAddr = {},
                                 int pConnectTimeoutS = 10);
// The TLS keywords of pParams that are set, added to pPairs: every session, whatever
// else it asks of libpq, connects with the same TLS.
void AddTlsKeywords(std::vector<std::pair<std::string, std::string>>& pPairs,
                    const TDBConnParams& pParams);
// Errors of a session that cannot be opened, and of a failed statement.
EDatabaseError ConnectError(const PGconn* pConn);
EDatabaseError ResultError(const PGresult* pRes, const PGconn* pConn);
std::string ResultMessage(const PGresult* pRes, const PGconn* pConn);
std::string_view SqlStateOf(const PGresult* pRes);
bool Succeeded(const PGresult* pRes);
// The server (or a pooler) does not keep named statements (26000, 42P05).
bool StatementsNotKept(const PGresult* pRes);
// A prepared statement the server cannot run any more as it was planned.
bool PlanOutdated(const PGresult* pRes);
// The same text gets the same name prefix in every process.
uint64_t TextHash(std::string_view pText);
std::string StatementName(uint64_t pTextHash, uint64_t pCounter);
int64_t AffectedRows(const PGresult* pRes);
// Refuses a value libpq would cut short (a NUL byte), naming the parameter.
void CheckStorable(const std::string& pName, const std::optional<std::string>& pValue);
// The line logged once when a session stops preparing statements.
std::string StopPreparingLine(const PGresult* pAnswer, const PGconn* pConn);
}  // namespace pg

// One libpq connection, used by one thread at a time.
//
// Planning costs more than executing the service's statements, so each session
// keeps the statements it runs often prepared: a text with parameters is
// prepared on its second use, under a name of its own, in a cache keyed by the
// translated text and bounded to kStatementCacheCapacity (the least recently
// used statement is deallocated). Parameters stay untyped, so the server infers
// their types at PREPARE exactly as it does at each parse, and each distinct
// text (the summary templates with their replacements too) is planned once.
// A reset or a new session forgets the statements (the server dropped them);
// texts already used twice are prepared again at their next use.
//
// Poolers in transaction mode (PgBouncer before 1.21) do not keep named
// statements: when the server answers that a statement does not exist or
// already exists, the statement runs unprepared, the connection runs every
// later statement unprepared, and this is logged once.
class TDBConnection {
 public:
  static constexpr size_t kStatementCacheCapacity = 128;

  TDBConnection();
  explicit TDBConnection(const TDBConnParams& p);
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;
  ~TDBConnection();

  // Parameter lines "Name=Value": DriverName, DriverID, Server, Port, User_Name,
  // Password, Database, PreparedStatements ("true"/"false"), SSLMode, SSLRootCert,
  // SSLCert, SSLKey (names in any letter case). Other names are ignored.
  void clearParams();
  void addParam(const std::string& pLine);
  void setParams(const TDBConnParams& p);
  TDBConnParams params() const;

  void open();  // throws EDatabaseError with libpq's message
  void close();
  bool connected() const;

  // Statement without rows; returns the affected row count. Text without
  // parameters may hold several statements.
  int64_t execute(const std::string& pSql);
  // The same with :name parameters bound, in order of first appearance, to pValues.
  int64_t execute(const std::string& pSql, const std::vector<TParamValue>& pValues);
  // First column of the first row as text ("" when no row or NULL).
  std::string executeScalar(const std::string& pSql);

  // A new, closed connection with the same parameters (for worker threads).
  std::unique_ptr<TDBConnection> cloneParams() const;

  // Runs pSql with the given $n values and returns a successful result. Opens
  // the connection when closed; a connection found broken is reset and the
  // statement sent once more before the error is raised.
  TPGresultPtr run(const std::string& pSql, const std::vector<std::optional<std::string>>& pValues);

  // False once the connection fell back to unprepared statements for good (or
  // when the setting is off).
  bool preparing() const { return fParams.preparedStatements && !fPreparedUnsupported; }
  // The day and month order of the session's dates (its DateStyle as the server
  // or a pooler reported it).
  TDateOrder dateOrder() const;
  // Where the one fallback line goes; the service log by default.
  void setLog(std::function<void(const std::string&)> pLog) { fLog = std::move(pLog); }
  // Bounds for a connection that a loop waits on (the start-up check): a login
  // given up after pConnectS seconds, and a statement not answered within
  // pStatement raising EDatabaseError 57014 and closing the connection (it is
  // opened again at the next statement). Zero: libpq's wait, unbounded.
  void setBounds(int pConnectS, std::chrono::milliseconds pStatement) {
    fConnectTimeoutS = pConnectS;
    fStatementTimeout = pStatement;
  }

 private:
  // A text seen before: prepared on the server under fName once fOnServer.
  struct TStatement {
    std::string sql;
    std::string name;
    bool onServer = false;
  };
  using TStatementList = std::list<TStatement>;  // most recently used first

  // run without its count of queries and errors.
  TPGresultPtr runCounted(const std::string& pSql,
                          const std::vector<std::optional<std::string>>& pValues);
  // The last result of what was sent, waited for until the statement bound.
  PGresult* awaitResult(bool pSent);
  PGresult* sendOnce(const std::string& pSql,
                     const std::vector<std::optional<std::string>>& pValues);
  PGresult* sendUnprepared(const std::string& pSql,
                           const std::vector<std::optional<std::string>>& pValues);
  PGresult* sendPrepared(TStatement& pStatement,
                         const std::vector<std::optional<std::string>>& pValues);
  // The cached statement for pSql when it is to run prepared now (its second
  // or later use); null for a first use, which is only remembered.
  TStatement* statementFor(const std::string& pSql);
  void forget(const std::string& pSql);
  void deallocate(const TStatement& pStatement);
  // The server does not keep named statements: unprepared from now on.
  void stopPreparing(const PGresult* pAnswer);
  void forgetServerStatements();
  void reset();

  TDBConnParams fParams;
  TPGconnPtr fConn;
  TStatementList fStatements;  // at most kStatementCacheCapacity
  std::unordered_map<std::string_view, TStatementList::iterator> fStatementsBySql;
  std::list<std::string> fSeenOnce;  // texts used once, most recent first, bounded likewise
  std::unordered_map<std::string_view, std::list<std::string>::iterator> fSeenOnceBySql;
  uint64_t fStatementCounter = 0;
  bool fPreparedUnsupported = false;
  int fConnectTimeoutS = 10;
  std::chrono::milliseconds fStatementTimeout{0};
  std::function<void(const std::string&)> fLog;
};

// A result shared by a query and the fields read from it.
using TPGresultShared = std::shared_ptr<const PGresult>;

// One value of a result row, read where libpq holds it: neither the column
// name nor the value is copied until a conversion asks for it. A view does not
// own its result: it is valid while the query that gave it keeps that result
// (until the query is closed, reopened or destroyed). Loops over many rows read
// through views; a TField keeps its result alive by itself.
class TFieldView {
 public:
  // Column pColumn of row pRow of pResult; a row of -1 reads as NULL.
  TFieldView(const PGresult* pResult, int pRow, int pColumn, TDateOrder pDateOrder)
      : fResult(pResult), fRow(pRow), fColumn(pColumn), fDateOrder(pDateOrder) {}

  std::string_view name() const { return PQfname(fResult, fColumn); }
  bool isNull() const { return fRow < 0 || PQgetisnull(fResult, fRow, fColumn); }
  // The value as the server wrote it ("" for NULL; char(n) padding trimmed).
  std::string_view text() const;
  std::string asString() const { return std::string(text()); }  // NULL -> ""
  int64_t asInteger() const;     // NULL -> 0; not a number -> EConvertError naming the field
  double asFloat() const;        // NULL -> 0
  TDateTime asDateTime() const;  // NULL -> TDateTime() (day 0)
  bool asBoolean() const;        // NULL -> false

 private:
  [[noreturn]] void invalid(const char* pWhat) const;

  const PGresult* fResult;
  int fRow;
  int fColumn;
  TDateOrder fDateOrder;
};

// A field that shares its result: it stays valid after the query moves on,
// reopens or is gone.
class TField : public TFieldView {
 public:
  // A field of its own one-row result (for tests and tools).
  TField(std::string pName, std::optional<std::string> pValue,
         TDateOrder pDateOrder = TDateOrder::MonthFirst);
  TField(TPGresultShared pResult, int pRow, int pColumn, TDateOrder pDateOrder);

 private:
  TPGresultShared fOwner;
};

// The rows of one result, read by column name or number: the read side of a
// query. Copies share the result.
class TResultSet {
 public:
  TResultSet() = default;
  TResultSet(TPGresultShared pResult, TDateOrder pDateOrder);

  void first();
  void next();
  bool eof() const { return fEof; }
  bool isEmpty() const { return recordCount() == 0; }
  int recordCount() const;
  // Rows a command changed (insert, update, delete), 0 otherwise.
  int64_t affectedRows() const;

  TField fieldByName(const std::string& pName) const;  // unknown -> EDatabaseError naming it
  TField field(int pIndex) const;                      // by column number, from 0
  // As views, for loops over many rows (valid while this result lives).
  TFieldView fieldView(int pIndex) const;
  int fieldIndex(const std::string& pName) const;  // unknown -> EDatabaseError naming it
  bool hasField(const std::string& pName) const;
  std::vector<std::string> fieldNames() const;
  TDateOrder dateOrder() const { return fDateOrder; }
  const TPGresultShared& result() const { return fResult; }

 private:
  int columnOf(const std::string& pName) const;  // -1 when absent
  TField valueAt(int pColumn) const;

  TPGresultShared fResult;
  TDateOrder fDateOrder = TDateOrder::MonthFirst;
  // lower-case name -> first column of that name, made at the first lookup by name
  mutable std::unordered_map<std::string, int> fColumns;
  mutable bool fColumnsMade = false;
  int fRow = 0;
  bool fEof = true;
};

// A statement on a connection; all rows are fetched when opened.
//
// Values go untyped, so the server gives each parameter the type of the first
// place it appears in: "where id = :id or :id is null" works, while ":id is
// null or id = :id" cannot be typed, and one name written into columns of two
// different types is refused. Add a cast (":id::int") or use two names there.
class TQuery {
 public:
  explicit TQuery(TDBConnection& pConn);
  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;

  void clearSql();
  void addLine(const std::string& pLine);  // lines joined with "\n"
  void setSql(const std::string& pSql);
  std::string sql() const;

  // Values are kept by name (letter case ignored) until clearParams, also when
  // the SQL text changes. A name that the current SQL lacks -> EDatabaseError.
  void setParam(const std::string& pName, const std::string& pText);
  void setParam(const std::string& pName, const char* pText);
  void setParam(const std::string& pName, int64_t pValue);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
           !std::same_as<T, int64_t>) void setParam(const std::string& pName, T pValue) {
    bindText(pName, std::to_string(pValue));
  }
  void setParam(const std::string& pName, const TDateTime& pValue);  // as SQL timestamp text
  void setParamNull(const std::string& pName);
  void clearParams();
  std::vector<std::string> paramNames() const;

  void open();  // runs, fetches all rows, cursor on the first row
  // Sets the SQL and binds pValues to its parameters in order of first appearance.
  void open(const std::string& pSql, const std::vector<TParamValue>& pValues);
  int64_t execSql();  // runs, returns affected rows
  void close();

  bool active() const { return fRows.result() != nullptr; }

  void first() { fRows.first(); }
  void next() { fRows.next(); }
  bool eof() const { return fRows.eof(); }
  bool isEmpty() const { return fRows.isEmpty(); }
  int recordCount() const { return fRows.recordCount(); }

  TField fieldByName(const std::string& pName) const { return fRows.fieldByName(pName); }
  TField field(int pIndex) const { return fRows.field(pIndex); }
  // The same as views, for loops over many rows (valid until close or reopen).
  TFieldView fieldView(int pIndex) const { return fRows.fieldView(pIndex); }
  // The column number of a field name, for loops that read many rows; unknown ->
  // EDatabaseError naming it.
  int fieldIndex(const std::string& pName) const { return fRows.fieldIndex(pName); }
  bool hasField(const std::string& pName) const { return fRows.hasField(pName); }
  std::vector<std::string> fieldNames() const { return fRows.fieldNames(); }
  // The rows of the last open, shared.
  const TResultSet& rows() const { return fRows; }

 private:
  const TTranslatedSql& translated() const;
  void bindText(const std::string& pName, std::optional<std::string> pValue);
  TPGresultPtr runStatement();

  TDBConnection& fConn;
  std::string fSql;
  mutable std::optional<TTranslatedSql> fTranslated;
  std::unordered_map<std::string, std::optional<std::string>> fValues;  // by lower-case name
  TResultSet fRows;
};

}  // namespace dorv
