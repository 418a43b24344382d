#pragma once

#include <string>
#include <vector>

#include "handler/uMQTTReqHandler.h"

namespace dorv::test {

// The last link of a chain under test: records the topic of every request that reaches it, in
// order, and answers pTaken for each, so that a test sees both what was passed on and what the
// handler in front of it returns for a request nobody takes (false) or one that was taken (true).
// Created with MakeHandler, like every handler.
class TChainEnd : public TMQTTReqHandler {
 public:
  explicit TChainEnd(bool pTaken = false) : TMQTTReqHandler(nullptr, {}), fTaken(pTaken) {}

  bool handle(const std::string& pTopic, const std::string&) override {
    topics.push_back(pTopic);
    return fTaken;
  }

  std::vector<std::string> topics;

 private:
  bool fTaken;
};

}  // namespace dorv::test
