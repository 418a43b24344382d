// Building a chain from a handler table, without servers.
#include "dispatch/uHandlerTable.h"

#include <gtest/gtest.h>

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

TEST(HandlerTable, OnlyTheStatelessRequestsAreShareable) {
  // Stateless requests: any unit may answer them. The others run once-per-platform
  // duties and must be subscribed by a single unit.
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : RequestHandlerTable()) got.emplace_back(e.name, e.shareable);
  const std::vector<std::pair<std::string, bool>> expected{
      {"TQ9HeartBeatHandle", false}, {"TGetPulsesHandler", true},      {"TReqDadosHandler", true},
      {"TErroScriptHandler", false}, {"TUpdateRequestHandler", false}, {"TLegacyHandler", false},
      {"TAppTokenHandler", false},   {"TSrvOnOffHandler", false},      {"TInfoV2Handler", false},
      {"TLastValuesHandler", true}};
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace dorv
