#include "events/uAppTokenHandler.h"

#include "handler/uRequestTask.h"
#include "package/uDbPool.h"
#include "text/uTextUtils.h"
#include "text/uUtf8.h"

namespace dorv {

// One statement, so that a follow sent again after a lost session, or repeated
// by the app, is stored once. No column list: the platform's table has exactly
// these two columns, in this order. The values are compared first (the WITH
// part), so that the server gives them the columns' types; in the select list
// alone they would be taken as text, which the comparison with a varchar
// column then contradicts.
const char* const TAppTokenHandler::kInsertSerialSql =
    "with seguido as (select 1 from token_serial where app_id = :APP_ID and serial_id = :SERIAL) "
    "insert into token_serial select :APP_ID, :SERIAL where not exists (select 1 from seguido)";
const char* const TAppTokenHandler::kTouchSql =
    "update app_token set data = current_timestamp where id = :ID";
const char* const TAppTokenHandler::kDeleteSerialSql =
    "delete from token_serial \n"
    "where app_id=:APP_ID and serial_id=:SERIAL_ID ";
const char* const TAppTokenHandler::kUpsertTokenSql =
    "insert into \n"
    "app_token(id,token) \n"
    "values (:APP_ID,:TOKEN) \n"
    "on conflict (id) do \n"
    "update set token=:TOKEN, \n"
    "data = current_timestamp ";
const char* const TAppTokenHandler::kDeleteAllSerialsSql =
    "delete from token_serial \n"
    "where app_id=:APP_ID ";
const char* const TAppTokenHandler::kPurgeSerialsSql =
    "delete from token_serial ts using app_token at where at.id = ts.app_id and at.data < :DATA ";
const char* const TAppTokenHandler::kPurgeTokensSql = "delete from app_token where data < :DATA";

TAppTokenRequest ReadAppTokenRequest(const std::string& pPayload) {
  TAppTokenRequest request;
  const std::vector<std::string> fields = SplitFields(pPayload);
  if (fields.size() < 3) return request;
  request.complete = true;
  request.appId = fields[1];
  const bool tokenForm = fields[2] == "-1" || fields[2] == "0";
  (tokenForm ? request.token : request.operation) = fields[0];
  if (!tokenForm) request.serial = fields[2];
  // The operation form carries no flag: it counts as "0".
  request.flag = tokenForm ? fields[2] : std::string(1, '0');
  return request;
}

TDateTime TwoMonthsBefore(TDateTime pNow) {
  const TDateTime::Fields f = pNow.decode();
  int year = f.year;
  int month = f.month - 2;
  if (month < 1) {
    month += 12;
    --year;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int lastDay = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return TDateTime::encode(year, month, f.day > lastDay ? lastDay : f.day, f.hour, f.minute,
                           f.second, f.ms);
}

namespace {

// Every write here may be sent again after a lost session (the pool's default):
// the insert adds only what is missing, the deletes and the purge remove what is
// there, the upsert and the touch set values. A repeat leaves the tables as one
// run does, the timestamps moved to the repeat's time at most.
template <class... A>
TDbPool::TAwaiter Gravar(TDbPool* pDb, const TSqlText& pSql, const A&... pValues) {
  return pDb->Statement(TDbLane::Ordered, /*pResendable=*/true, pSql, TDbPool::Values(pValues...));
}

TTask<void> Touch(TDbPool* pDb, std::string pAppId) {
  static const TSqlText kSql(TAppTokenHandler::kTouchSql);
  co_await Gravar(pDb, kSql, pAppId);
}

TTask<void> AddSerial(TDbPool* pDb, std::string pAppId, std::string pSerial) {
  static const TSqlText kSql(TAppTokenHandler::kInsertSerialSql);
  co_await Gravar(pDb, kSql, pAppId, pSerial);
  co_await Touch(pDb, pAppId);
}

TTask<void> DeleteSerial(TDbPool* pDb, std::string pAppId, std::string pSerial) {
  static const TSqlText kSql(TAppTokenHandler::kDeleteSerialSql);
  co_await Gravar(pDb, kSql, pAppId, pSerial);
  co_await Touch(pDb, pAppId);
}

TTask<void> Purge(TDbPool* pDb) {
  static const TSqlText kSerials(TAppTokenHandler::kPurgeSerialsSql);
  static const TSqlText kTokens(TAppTokenHandler::kPurgeTokensSql);
  const TDateTime cutoff = TwoMonthsBefore(TDateTime::now());
  co_await Gravar(pDb, kSerials, cutoff);
  co_await Gravar(pDb, kTokens, cutoff);
}

TTask<void> AppTokenRequest(TDbPool* pDb, TAppTokenRequest pRequest) {
  static const TSqlText kUpsertToken(TAppTokenHandler::kUpsertTokenSql);
  static const TSqlText kDeleteAllSerials(TAppTokenHandler::kDeleteAllSerialsSql);
  if (pRequest.operation == "ADD") {
    co_await AddSerial(pDb, pRequest.appId, pRequest.serial);
  } else if (pRequest.operation == "DELETE") {
    co_await DeleteSerial(pDb, pRequest.appId, pRequest.serial);
  } else if (!pRequest.token.empty() && pRequest.token != "DELETE") {
    co_await Gravar(pDb, kUpsertToken, pRequest.appId, pRequest.token);
  }
  if (pRequest.flag == "-1") {
    co_await Gravar(pDb, kDeleteAllSerials, pRequest.appId);
  }
  co_await Purge(pDb);
}

}  // namespace

TAppTokenHandler::TAppTokenHandler(TDbPool* pDb, TTaskSequence* pOrdered,
                                   IMqttPublisher* pPublisher, std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(nullptr, std::move(pMQTTTopic)),
      fRXTopic("/IoT/TOKEN$"),
      fDb(pDb),
      fOrdered(pOrdered),
      fPublisher(pPublisher) {}

bool TAppTokenHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  if (!pTopic.endsWith("/IoT/TOKEN") || !fRXTopic.matches(pTopic.topic()))
    return handleNext(pTopic, pPayload);
  TAppTokenRequest request = ReadAppTokenRequest(Utf8WithReplacement(pPayload));
  // Without three fields the form cannot be told: the request is taken and ignored.
  if (!request.complete || request.appId.empty()) return true;
  RunRequest([db = fDb, request = std::move(request)](
                 IMqttPublisher&) { return AppTokenRequest(db, request); },
             *fPublisher, pTopic.topic(), pPayload, fOrdered);
  return true;
}

}  // namespace dorv
