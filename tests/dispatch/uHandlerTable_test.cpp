// Building a chain from a handler table, without servers.
#include "dispatch/uHandlerTable.h"

#include <gtest/gtest.h>

#include "RecordingPublisher.h"
#include "common/uErrors.h"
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

THandlerEntry entry(const char* pName, std::vector<std::string> pTopics, bool pShareable) {
  return {pName, std::move(pTopics),
          [](const THandlerContext&, std::vector<std::string> t) -> IMQTTReqHandlerPtr {
            return MakeHandler<TFilterHandler>(std::move(t));
          },
          pShareable};
}

TEST(HandlerTable, OnlyShareableFiltersTakeTheUnitsPrefix) {
  const std::vector<THandlerEntry> table = {
      entry("A", {"/IoT/+/Q9DATAHORA"}, false),
      entry("B", {"/IoT/+/GETRESUMO", "/IoT/+/GETALARME"}, true),
      entry("C", {"/IoT/TOKEN"}, false),
      entry("D", {"/IoT/+/LAST_VALUES/GET"}, true),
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
  // instance on the whole platform, subscribed by the leader's first unit only.
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : RequestHandlerTable()) got.emplace_back(e.name, e.shareable);
  const std::vector<std::pair<std::string, bool>> expected{
      {"TQ9HeartBeatHandle", false}, {"TGetPulsesHandler", true},      {"TReqDadosHandler", true},
      {"TErroScriptHandler", false}, {"TUpdateRequestHandler", false}, {"TLegacyHandler", false},
      {"TAppTokenHandler", false},   {"TSrvOnOffHandler", false},      {"TInfoV2Handler", false},
      {"TLastValuesHandler", true}};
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

// The two parts of a shared process's chains split the table: the shareable one
// with the group's prefix, the led one as the filters stand, each in table order.
TEST(HandlerTable, TheShareableAndLedPartsSplitTheTable) {
  const std::vector<THandlerEntry> table = {
      entry("A", {"/IoT/+/Q9DATAHORA"}, false),
      entry("B", {"/IoT/+/GETRESUMO"}, true),
      entry("C", {"/IoT/TOKEN"}, false),
      entry("D", {"/IoT/+/LAST_VALUES/GET"}, true),
  };
  const struct {
    TChainPart part;
    std::vector<std::string> filters;
  } kCases[] = {
      {TChainPart::All,
       {"/IoT/+/LAST_VALUES/GET", "/IoT/TOKEN", "/IoT/+/GETRESUMO", "/IoT/+/Q9DATAHORA"}},
      {TChainPart::Shareable, {"/IoT/+/LAST_VALUES/GET", "/IoT/+/GETRESUMO"}},
      {TChainPart::Led, {"/IoT/TOKEN", "/IoT/+/Q9DATAHORA"}},
  };
  for (const auto& c : kCases) {
    IMQTTReqHandlerPtr head;
    BuildRequestChain(THandlerContext{}, head, "", table, c.part);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->getTopicsArray(), c.filters) << static_cast<int>(c.part);
  }
  IMQTTReqHandlerPtr head;
  BuildRequestChain(THandlerContext{}, head, "$share/g/", table, TChainPart::Shareable);
  EXPECT_EQ(head->getTopicsArray(), (std::vector<std::string>{"$share/g//IoT/+/LAST_VALUES/GET",
                                                              "$share/g//IoT/+/GETRESUMO"}));
}

}  // namespace
}  // namespace dorv
