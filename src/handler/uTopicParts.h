#pragma once

#include <string>
#include <string_view>

namespace dorv {

// A request topic cut once, at the head of the chain, into the pieces of
// "/IoT/<serial>/<command>", so that each link can tell with a few comparisons
// whether its pattern may take the topic, and runs its pattern only then. The
// tests here are necessary conditions of the links' patterns, never sufficient
// ones: the pattern still decides. Like those patterns, they see a "$" anchor
// as the end of the topic or a line feed that ends it.
//
// The views point into the topic, which must outlive this value.
class TTopicParts {
 public:
  explicit TTopicParts(const std::string& pTopic);
  // The views would outlive a temporary topic.
  explicit TTopicParts(std::string&&) = delete;

  const std::string& topic() const { return *fTopic; }
  // The topic has the form "/IoT/<serial>/<command>" (either piece may be empty).
  bool isSplit() const { return fSplit; }
  // The level after "/IoT/", without "/"; empty when the topic is not split.
  std::string_view serial() const { return fSerial; }
  // Everything after the serial's "/", further levels included.
  std::string_view command() const { return fCommand; }

  // The command is pCommand, as an anchored pattern sees it.
  bool commandIs(std::string_view pCommand) const;
  // May SerialTopicPrefix + pCommand + "$" take the topic: a serial of 4 to 25
  // bytes and the command pCommand.
  bool isDeviceCommand(std::string_view pCommand) const;
  // A serial of 4 to 25 bytes and a command that begins with pStart.
  bool isDeviceCommandStart(std::string_view pStart) const;
  // The topic ends with pTail, as a pattern anchored at the end sees it.
  bool endsWith(std::string_view pTail) const;

 private:
  bool hasDeviceSerial() const;

  const std::string* fTopic;
  bool fSplit = false;
  std::string_view fSerial;
  std::string_view fCommand;
};

}  // namespace dorv
