/*
 * Implements the error recorder. AddItem pushes reports onto a bounded thread-safe list. Execute,
 * on the recorder's own thread, wakes once per spacing, reports any drops, then inserts only the
 * oldest report into TErro with one reused query. Each report leaves the queue after a single
 * attempt.
 */
#include "events/uThRegistrosErros.h"

#include "log/uLogText.h"
#include "log/uRegisterLog.h"
#include "log/uThLog.h"
#include "metrics/uMetrics.h"
#include "package/uDBConn.h"
#include "text/uDateTime.h"
#include "text/uTextUtils.h"

namespace dorv {

// For example, it's becomes 'it''s', and an empty text becomes ''.
std::string QuotedReport(const std::string& pText) {
  std::string out = "'";
  for (char c : pText) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

THProcessarRegistrosErros::THProcessarRegistrosErros(std::unique_ptr<TDBConnection> AConnection,
                                                     std::shared_ptr<TThLog> pLog,
                                                     std::chrono::milliseconds pSpacing,
                                                     std::size_t pCapacity)
    : TThread("THProcessarRegistrosErros"),
      fCapacity(pCapacity),
      FSafeList(pCapacity),
      FConn(std::move(AConnection)),
      fLog(std::move(pLog)),
      fSpacing(pSpacing) {
  // Called last in the body, after every field is initialised, since Execute may begin at once.
  Start();
}

THProcessarRegistrosErros::~THProcessarRegistrosErros() { Stop(); }

void THProcessarRegistrosErros::AddItem(const std::string& ATopic, const std::string& AData) {
  // After termination is requested, new reports are ignored without being counted as dropped.
  if (Terminated()) return;
  try {
    if (TrimControls(ATopic).empty() || TrimControls(AData).empty()) return;
    if (FSafeList.AddSafe(TDadosSafeList::CreateDadosCustom(ATopic, AData, ""))) {
      metrics::ErrorReportQueued();
    } else {
      fDropped.Dropped();
      metrics::ErrorReportDropped(true);
    }
  } catch (const std::exception& e) {
    // A failure of the logging itself is swallowed too, so AddItem never throws into the handler.
    try {
      TRegisterLog::Log(kLogSender, std::string("[THProcessarRegistrosErros.AddItem] ") + e.what(),
                        true);
    } catch (...) {
    }
  }
}

void THProcessarRegistrosErros::Execute() {
  const bool processLog = !fLog;
  std::shared_ptr<TThLog> log = processLog ? TThLog::instancia() : fLog;
  // Without a consumer the queue would drop every message: the recorder's
  // database errors go to the service's log file.
  log->setLogProc([](const std::string& aMsg) { TRegisterLog::Log(kLogSender, aMsg, true); });
  {
    TQuery query(*FConn);
    while (!Terminated()) {
      // Sleeps before each write. A true return means termination came during the wait, and the
      // loop ends without writing again.
      if (SleepUnlessTerminated(fSpacing)) break;
      ReportDropped(*log);
      WriteOldest(query, *log);
    }
  }
  // The process-wide log is freed; a given queue is terminated and joined instead, so either way
  // it stops with the recorder.
  if (processLog) {
    TThLog::FreeInstance();
  } else {
    log->Terminate();
    log->WaitFor();
  }
}

void THProcessarRegistrosErros::ReportDropped(TThLog& pLog) {
  // Zero means nothing to report, and no line is written.
  if (const std::uint64_t dropped = fDropped.TakeDue())
    pLog.Log("[THProcessarRegistrosErros.AddItem] Fila cheia com " + std::to_string(fCapacity) +
             " relatórios: " + std::to_string(dropped) + " descartados");
}

void THProcessarRegistrosErros::WriteOldest(TQuery& pQuery, TThLog& pLog) {
  // Only this thread removes items, so the oldest stays valid until removed here.
  const TDadosSafeList* item = FSafeList.GetItemSafe(0);
  if (!item) return;
  const TDadosCustom& report = item->DadosCustom();
  // Blank items are logged and removed without an insert, so they cannot hold up the queue.
  if (TrimControls(report.Topic).empty() || TrimControls(report.Dados).empty()) {
    pLog.Log("[THProcessarRegistrosErros.Execute] Dados inválidos no ponteiro.");
    FSafeList.DeleteSafe(0);
    return;
  }
  try {
    pQuery.close();
    pQuery.setSql(kInsertSql);
    pQuery.setParam("Tdata_hora", TDateTime::now());
    pQuery.setParam("TSerial", SerialOfTopic(report.Topic));
    pQuery.setParam("TErroStr", QuotedReport(report.Dados));
    pQuery.execSql();
    metrics::ErrorReportWritten();
  } catch (const std::exception& e) {
    metrics::ErrorReportDropped(false);
    // A report comes from any publisher: the line shows its start as one line of text.
    pLog.Log("[THProcessarRegistrosErros.Execute] TOPICO: " + PayloadText(report.Topic) + "; " +
             "DADOS: " + PayloadText(report.Dados) + "; " + "ERRO: " + PayloadText(e.what()));
  }
  // Removed after a success and after a failed insert alike, so there is no retry.
  FSafeList.DeleteSafe(0);
}

}  // namespace dorv
