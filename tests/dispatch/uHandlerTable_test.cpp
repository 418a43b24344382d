// Building a chain from a handler table, without servers.
#include "dispatch/uHandlerTable.h"

#include <gtest/gtest.h>

#include "RecordingPublisher.h"
#include "base/uErrors.h"
#include "dispatch/uMekRequisicoes.h"

namespace dorv {
namespace {

// Takes nothing; it only carries the filters it was given.
class TFilterHandler : public TMQTTReqHandler {
 public:
  explicit TFilterHandler(std::vector<std::string> pTopics)
      : TMQTTReqHandler(nullptr, std::move(pTopics)) {}
  bool handle(const std::string& pTopic, const std::string& pPayload) override {
    return handleNext(pTopic, pPayload);
  }
};

THandlerEntry entry(const char* pName, std::vector<std::string> pTopics, TEntryRole pRole) {
  return {pName, std::move(pTopics),
          [](const THandlerContext&, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
            return MakeHandler<TFilterHandler>(std::move(t));
          },
          pRole};
}

constexpr TEntryRole kShared = TEntryRole::Shareable;
constexpr TEntryRole kLed = TEntryRole::Led;

TEST(HandlerTable, OnlyShareableFiltersTakeTheUnitsPrefix) {
  const std::vector<THandlerEntry> table = {
      entry("A", {"/IoT/+/Q9DATAHORA"}, kLed),
      entry("B", {"/IoT/+/GETRESUMO", "/IoT/+/GETALARME"}, kShared),
      entry("C", {"/IoT/TOKEN"}, kLed),
      entry("D", {"/IoT/+/LAST_VALUES/GET"}, kShared),
  };
  IMQTTReqHandlerPtr head;
  BuildRequestChain(THandlerContext{}, head, "$share/requisicoes/", table);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->getTopicsArray(),
            (std::vector<std::string>{"$share/requisicoes//IoT/+/LAST_VALUES/GET", "/IoT/TOKEN",
                                      "$share/requisicoes//IoT/+/GETRESUMO",
                                      "$share/requisicoes//IoT/+/GETALARME", "/IoT/+/Q9DATAHORA"}));
  BuildRequestChain(THandlerContext{}, head, "", table);
  EXPECT_EQ(head->getTopicsArray(),
            (std::vector<std::string>{"/IoT/+/LAST_VALUES/GET", "/IoT/TOKEN", "/IoT/+/GETRESUMO",
                                      "/IoT/+/GETALARME", "/IoT/+/Q9DATAHORA"}));
}

TEST(HandlerTable, WhatIsSharedAndWhatIsLed) {
  // Shareable: any unit of any process may take the message. Led: a duty of one
  // instance on the whole platform, run on the leader's led connection. The
  // heartbeats feed the cache of every process (on its first unit), and the
  // report watch is there in shared processes only.
  std::vector<std::pair<std::string, TEntryRole>> got;
  for (const auto& e : RequestHandlerTable()) got.emplace_back(e.name, e.role);
  const std::vector<std::pair<std::string, TEntryRole>> expected{
      {"TQ9HeartBeatHandle", TEntryRole::HeartBeats},
      {"TPowerOffWatch", TEntryRole::ReportWatch},
      {"TGetPulsesHandler", kShared},
      {"TReqDadosHandler", kShared},
      {"TErroScriptHandler", kLed},
      {"TUpdateRequestHandler", kLed},
      {"TLegacyHandler", kLed},
      {"TAppTokenHandler", kLed},
      {"TSrvOnOffHandler", kLed},
      {"TInfoV2Handler", kLed},
      {"TLastValuesHandler", kShared}};
  EXPECT_EQ(got, expected);
}

// The handlers that run their statements on the unit's pool cannot be made without one.
TEST(HandlerTable, TheDataRequestHandlersRequireTheDatabasePool) {
  THandlerContext context;
  test::RecordingPublisher publisher;
  context.publisher = &publisher;
  size_t checked = 0;
  for (const auto& e : RequestHandlerTable()) {
    const std::string name = e.name;
    if (name != "TReqDadosHandler" && name != "TLastValuesHandler") continue;
    ++checked;
    try {
      e.make(context, e.topics);
      ADD_FAILURE() << name << " made without a pool";
    } catch (const EArgumentError& error) {
      EXPECT_STREQ(error.what(), "uMekRequisicoes: no database pool") << name;
    }
  }
  EXPECT_EQ(checked, 2u);
}

// The chains of a shared process split the table: the shareable entries with
// the group's prefix on every unit, the heartbeats and the report watch as they
// stand on the first unit too, the led entries on the led connection; each in
// table order. A process alone holds everything but the report watch.
TEST(HandlerTable, TheChainsOfASharedProcessSplitTheTable) {
  const std::vector<THandlerEntry> table = {
      entry("A", {"/IoT/+/Q9DATAHORA"}, TEntryRole::HeartBeats),
      entry("W", {"/IoT/+/Q9"}, TEntryRole::ReportWatch),
      entry("B", {"/IoT/+/GETRESUMO"}, kShared),
      entry("C", {"/IoT/TOKEN"}, kLed),
      entry("D", {"/IoT/+/LAST_VALUES/GET"}, kShared),
  };
  const struct {
    TChainPart part;
    std::vector<std::string> filters;
  } kCases[] = {
      {TChainPart::All,
       {"/IoT/+/LAST_VALUES/GET", "/IoT/TOKEN", "/IoT/+/GETRESUMO", "/IoT/+/Q9DATAHORA"}},
      {TChainPart::Shareable, {"$share/g//IoT/+/LAST_VALUES/GET", "$share/g//IoT/+/GETRESUMO"}},
      {TChainPart::First,
       {"$share/g//IoT/+/LAST_VALUES/GET", "$share/g//IoT/+/GETRESUMO", "/IoT/+/Q9",
        "/IoT/+/Q9DATAHORA"}},
      {TChainPart::Led, {"/IoT/TOKEN"}},
  };
  for (const auto& c : kCases) {
    IMQTTReqHandlerPtr head;
    BuildRequestChain(THandlerContext{}, head, c.part == TChainPart::All ? "" : "$share/g/", table,
                      c.part);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->getTopicsArray(), c.filters) << static_cast<int>(c.part);
  }
}

}  // namespace
}  // namespace dorv
