/*
 * Splits a request topic once into serial and command views and answers cheap prefilter questions
 * about them; each test treats one trailing line feed as an end-anchored pattern does.
 */
#include "handler/uTopicParts.h"

namespace dorv {

namespace {

constexpr std::string_view kPrefix = "/IoT/";
// The serial lengths SerialTopicPrefix accepts (word characters, one byte each).
constexpr size_t kMinSerial = 4;
constexpr size_t kMaxSerial = 25;

// pText is pExpected, or pExpected and the one final line feed a "$" also accepts.
bool anchoredEquals(std::string_view pText, std::string_view pExpected) {
  // Example: "cfg\n" against "cfg" drops the feed and matches, while "cfg\n\n" keeps one feed and
  // fails.
  if (pText.size() == pExpected.size() + 1 && pText.back() == '\n') pText.remove_suffix(1);
  return pText == pExpected;
}

}  // namespace

TTopicParts::TTopicParts(const std::string& pTopic) : fTopic(&pTopic) {
  const std::string_view topic(pTopic);
  if (!topic.starts_with(kPrefix)) return;
  // The search starts after the prefix: "/IoT/ABCD/get/x" gives serial "ABCD" and command "get/x",
  // while "/IoT/ABCD" has no second slash and stays unsplit.
  const size_t slash = topic.find('/', kPrefix.size());
  if (slash == std::string_view::npos) return;
  fSplit = true;
  fSerial = topic.substr(kPrefix.size(), slash - kPrefix.size());
  fCommand = topic.substr(slash + 1);
}

bool TTopicParts::commandIs(std::string_view pCommand) const {
  return fSplit && anchoredEquals(fCommand, pCommand);
}

bool TTopicParts::hasDeviceSerial() const {
  return fSplit && fSerial.size() >= kMinSerial && fSerial.size() <= kMaxSerial;
}

bool TTopicParts::isDeviceCommand(std::string_view pCommand) const {
  return hasDeviceSerial() && anchoredEquals(fCommand, pCommand);
}

bool TTopicParts::isDeviceCommandStart(std::string_view pStart) const {
  return hasDeviceSerial() && fCommand.starts_with(pStart);
}

bool TTopicParts::endsWith(std::string_view pTail) const {
  std::string_view topic(*fTopic);
  // The feed may belong to pTail itself, so the full topic is tried before the feed is dropped.
  if (!topic.empty() && topic.back() == '\n') {
    if (topic.ends_with(pTail)) return true;
    topic.remove_suffix(1);
  }
  return topic.ends_with(pTail);
}

}  // namespace dorv
