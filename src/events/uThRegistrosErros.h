#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/uDropCounter.h"
#include "base/uGenericSafeList.h"
#include "base/uThread.h"

namespace dorv {

class TDBConnection;
class TQuery;
class TThLog;

// The error recorder: a worker that stores the script errors devices report
// in TErro, oldest first and at most one per spacing (a second in service), so
// that receiving a report never waits for the database. A report whose insert
// fails is logged and dropped, never retried; reports still queued when the
// recorder stops are lost.
//
// The queue holds at most a capacity of reports (10000 in service): a flood of
// reports is written at one a second, so beyond that the newest are dropped,
// and a line at most every second says how many.
//
// The recorder has a database connection of its own, used only by its thread.
// Its messages go through the log queue thread, whose deliveries it writes to
// the service's log file (sender TMekRequisicoes, as errors).
class THProcessarRegistrosErros final : public TThread {
 public:
  static constexpr const char* kLogSender = "TMekRequisicoes";
  static constexpr std::size_t kDefaultCapacity = 10000;
  static constexpr const char* kInsertSql =
      "INSERT INTO TErro (TErro_Data, TErro_Serial, TErro_Detalhes) VALUES (:Tdata_hora, "
      ":TSerial, :TErroStr )";

  // Starts the thread at once. AConnection is the recorder's own (opened on
  // first use). pLog is the log queue to use, or null for the process-wide one
  // (TThLog::instancia); either way the recorder stops it when its loop ends.
  // pCapacity bounds the queue.
  explicit THProcessarRegistrosErros(
      std::unique_ptr<TDBConnection> AConnection, std::shared_ptr<TThLog> pLog = nullptr,
      std::chrono::milliseconds pSpacing = std::chrono::milliseconds(1000),
      std::size_t pCapacity = kDefaultCapacity);
  THProcessarRegistrosErros(const THProcessarRegistrosErros&) = delete;
  THProcessarRegistrosErros& operator=(const THProcessarRegistrosErros&) = delete;
  // Terminates and waits for the thread; queued reports are discarded.
  ~THProcessarRegistrosErros() override;

  // Queues a report (the texts as given) when neither is blank and the recorder
  // has not been told to stop; a report that finds the queue full is dropped
  // and counted. Called by the error report handler.
  void AddItem(const std::string& ATopic, const std::string& AData);

  int Pending() const { return FSafeList.CountSafe(); }

 private:
  void Execute() override;
  // Writes the oldest queued report, if any, and removes it.
  void WriteOldest(TQuery& pQuery, TThLog& pLog);
  // Says how many reports found the queue full, when any did, at most once a second.
  void ReportDropped(TThLog& pLog);

  const std::size_t fCapacity;
  TGenericSafeList FSafeList;
  TDropCounter fDropped;
  std::unique_ptr<TDBConnection> FConn;
  std::shared_ptr<TThLog> fLog;
  const std::chrono::milliseconds fSpacing;
};

// A report as stored: in single quotes, every single quote inside doubled.
std::string QuotedReport(const std::string& pText);

}  // namespace dorv
