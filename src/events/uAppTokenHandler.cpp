#include "events/uAppTokenHandler.h"

#include "common/uTextUtils.h"
#include "common/uUtf8.h"
#include "package/uDBConn.h"

namespace dorv {

const char* const TAppTokenHandler::kSelectSerialSql =
    "select * from token_serial where app_id = :APP_ID and serial_id = :SERIAL";
const char* const TAppTokenHandler::kInsertSerialSql =
    "insert into token_serial values (:APP_ID,:SERIAL)";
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

TAppTokenHandler::TAppTokenHandler(TDBConnection* pDBConn, std::vector<std::string> pMQTTTopic)
    : TSplitTopicHandler(pDBConn, std::move(pMQTTTopic)), fRXTopic("/IoT/TOKEN$"), fConn(pDBConn) {}

bool TAppTokenHandler::handleSplit(const TTopicParts& pTopic, const std::string& pPayload) {
  if (!pTopic.endsWith("/IoT/TOKEN") || !fRXTopic.matches(pTopic.topic()))
    return handleNext(pTopic, pPayload);
  const TAppTokenRequest request = ReadAppTokenRequest(Utf8WithReplacement(pPayload));
  // Without three fields the form cannot be told: the request is taken and ignored.
  if (!request.complete || request.appId.empty()) return true;

  if (request.operation == "ADD") {
    addSerial(request);
  } else if (request.operation == "DELETE") {
    deleteSerial(request);
  } else if (!request.token.empty() && request.token != "DELETE") {
    TQuery query(*fConn);
    query.setSql(kUpsertTokenSql);
    query.setParam("APP_ID", request.appId);
    query.setParam("TOKEN", request.token);
    query.execSql();
  }
  if (request.flag == "-1") {
    TQuery query(*fConn);
    query.setSql(kDeleteAllSerialsSql);
    query.setParam("APP_ID", request.appId);
    query.execSql();
  }
  purge();
  return true;
}

void TAppTokenHandler::addSerial(const TAppTokenRequest& pRequest) {
  bool followed = false;
  {
    TQuery query(*fConn);
    query.setSql(kSelectSerialSql);
    query.setParam("APP_ID", pRequest.appId);
    query.setParam("SERIAL", pRequest.serial);
    query.open();
    followed = !query.isEmpty();
  }
  if (!followed) {
    TQuery query(*fConn);
    query.setSql(kInsertSerialSql);
    query.setParam("APP_ID", pRequest.appId);
    query.setParam("SERIAL", pRequest.serial);
    query.execSql();
  }
  touch(pRequest.appId);
}

void TAppTokenHandler::deleteSerial(const TAppTokenRequest& pRequest) {
  TQuery query(*fConn);
  query.setSql(kDeleteSerialSql);
  query.setParam("APP_ID", pRequest.appId);
  query.setParam("SERIAL_ID", pRequest.serial);
  query.execSql();
  touch(pRequest.appId);
}

void TAppTokenHandler::touch(const std::string& pAppId) {
  TQuery query(*fConn);
  query.setSql(kTouchSql);
  query.setParam("ID", pAppId);
  query.execSql();
}

void TAppTokenHandler::purge() {
  const TDateTime cutoff = TwoMonthsBefore(TDateTime::now());
  for (const char* sql : {kPurgeSerialsSql, kPurgeTokensSql}) {
    TQuery query(*fConn);
    query.setSql(sql);
    query.setParam("DATA", cutoff);
    query.execSql();
  }
}

}  // namespace dorv
