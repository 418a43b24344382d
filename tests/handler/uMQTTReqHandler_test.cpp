/*
 * Tests a chain of MQTT request handlers built from TMQTTReqHandler, using two test handlers: one
 * takes the topics its regex matches, the other always passes a publish on through handleNext.
 * Handlers are created by MakeHandler, which runs init once after the constructor and lets init's
 * errors reach the caller. setNext links handlers, and getTopicsArray gathers their filters
 * starting from the tail. handle walks the chain until one handler returns true, and releasing the
 * head frees every link it alone owns, even in a chain of 200000. The last test checks the serial
 * group of SerialTopicPrefix.
 */
#include "handler/uMQTTReqHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/uErrors.h"
#include "text/uRegex.h"

namespace dorv {
namespace {

// A handler that takes the topics its pattern matches and records what it saw.
class TPatternHandler : public TMQTTReqHandler {
 public:
  // pDestroyed is an optional counter that the destructor increments, so tests can see exactly
  // when a handler is freed; the base class gets a null first argument and this handler's topic
  // filters.
  TPatternHandler(std::vector<std::string> pTopics, std::string pPattern, int* pDestroyed = nullptr)
      : TMQTTReqHandler(nullptr, std::move(pTopics)),
        fPatternText(std::move(pPattern)),
        fDestroyed(pDestroyed) {}
  ~TPatternHandler() override {
    if (fDestroyed) ++*fDestroyed;
  }

  void init() override {
    ++fInitCalls;
    // The regex is compiled here rather than in the constructor, which works because fPatternText
    // is already set by then; a malformed pattern throws EArgumentError out of MakeHandler.
    fPattern = std::make_unique<TRegexPattern>(fPatternText);
  }

  bool handle(const std::string& pTopic, const std::string& pPayload) override {
    // A topic that does not match goes to the successor; with no successor, handle returns false.
    if (!fPattern->matches(pTopic)) return handleNext(pTopic, pPayload);
    // Records "topic=payload" so tests can tell which handler took a publish and compare the
    // payload byte for byte.
    fTaken.push_back(pTopic + "=" + pPayload);
    return true;
  }

  int fInitCalls = 0;
  std::vector<std::string> fTaken;

 private:
  std::string fPatternText;
  std::unique_ptr<TRegexPattern> fPattern;
  int* fDestroyed;
};

// A handler that never takes anything; counts its destruction.
class TPassHandler : public TMQTTReqHandler {
 public:
  explicit TPassHandler(int* pDestroyed) : TMQTTReqHandler(nullptr, {}), fDestroyed(pDestroyed) {}
  ~TPassHandler() override { ++*fDestroyed; }
  bool handle(const std::string& pTopic, const std::string& pPayload) override {
    return handleNext(pTopic, pPayload);
  }

 private:
  int* fDestroyed;
};

std::shared_ptr<TPatternHandler> make(std::vector<std::string> pTopics, std::string pPattern,
                                      int* pDestroyed = nullptr) {
  return MakeHandler<TPatternHandler>(std::move(pTopics), std::move(pPattern), pDestroyed);
}

TEST(MQTTReqHandler, TopicsAreCollectedTailFirstKeepingEachHandlersOrder) {
  auto a = make({"a"}, "^a$");
  auto b = make({"b1", "b2"}, "^b$");
  auto c = make({"c"}, "^c$");
  a->setNext(b)->setNext(c);
  // The tail's "c" comes first, then b's "b1", "b2" in b's own order, then a's "a"; b's list omits
  // a because collection only runs toward the tail.
  EXPECT_EQ(a->getTopicsArray(), (std::vector<std::string>{"c", "b1", "b2", "a"}));
  EXPECT_EQ(b->getTopicsArray(), (std::vector<std::string>{"c", "b1", "b2"}));
}

TEST(MQTTReqHandler, DuplicateFiltersStayDuplicated) {
  auto a = make({"x", "y"}, "^a$");
  a->setNext(make({"x"}, "^b$"));
  // Filters are concatenated without removing duplicates: the successor's "x", then a's "x", "y".
  EXPECT_EQ(a->getTopicsArray(), (std::vector<std::string>{"x", "x", "y"}));
}

TEST(MQTTReqHandler, SetNextReturnsItsArgumentOrItselfWhenNone) {
  auto a = make({"a"}, "^a$");
  auto b = make({"b"}, "^b$");
  EXPECT_EQ(a->setNext(b), b);
  EXPECT_TRUE(a->handle("b", "p"));

  // Passing null unlinks the successor and returns the handler itself, so "b" then falls to a's
  // own pattern and fails.
  IMQTTReqHandlerPtr self = a->setNext(nullptr);
  EXPECT_EQ(self, a);
  EXPECT_FALSE(a->handle("b", "p")) << "the successor must be gone";
  EXPECT_EQ(a->getTopicsArray(), (std::vector<std::string>{"a"}));
}

TEST(MQTTReqHandler, SetNextReplacesAndReleasesTheEarlierSuccessor) {
  int destroyed = 0;
  auto a = make({"a"}, "^a$");
  a->setNext(make({"old"}, "^old$", &destroyed));
  a->setNext(make({"new"}, "^new$"));
  // Only a held the old successor, so replacing it destroys it at once.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(a->getTopicsArray(), (std::vector<std::string>{"new", "a"}));
}

TEST(MQTTReqHandler, SingleHandlerThatDoesNotMatchReturnsFalse) {
  auto a = make({"/IoT/+/GET"}, "^/IoT/[^/]+/GET$");
  // The pattern is anchored, so a longer last level such as GETRESUMO does not match GET.
  EXPECT_FALSE(a->handle("/IoT/ABCD/GETRESUMO", "x"));
  EXPECT_TRUE(a->fTaken.empty());
  EXPECT_TRUE(a->handle("/IoT/ABCD/GET", "x"));
}

TEST(MQTTReqHandler, WalkStopsAtTheFirstHandlerThatTakesThePublish) {
  auto a = make({"a"}, "^/a$");
  auto b = make({"b"}, "^/(a|b)$");
  auto c = make({"c"}, "^/(a|b|c)$");
  a->setNext(b)->setNext(c);

  // b would also match "/a", but "/a" is taken by a first; "/b" fails at a and is taken by b; "/d"
  // matches nothing, so it returns false.
  EXPECT_TRUE(a->handle("/b", "1"));
  EXPECT_TRUE(a->handle("/c", "2"));
  EXPECT_TRUE(a->handle("/a", "3"));
  EXPECT_FALSE(a->handle("/d", "4"));

  EXPECT_EQ(a->fTaken, (std::vector<std::string>{"/a=3"}));
  EXPECT_EQ(b->fTaken, (std::vector<std::string>{"/b=1"}));
  EXPECT_EQ(c->fTaken, (std::vector<std::string>{"/c=2"}));
}

TEST(MQTTReqHandler, HandlerWithoutFiltersAddsNoTopicButStillPassesOn) {
  auto a = make({"a"}, "^a$");
  auto silent = make({}, "^never$");
  auto c = make({"c"}, "^c$");
  // silent has no filters and adds no topic, yet it still forwards "c" to c.
  a->setNext(silent)->setNext(c);
  EXPECT_EQ(a->getTopicsArray(), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(a->handle("c", ""));
  EXPECT_EQ(c->fTaken.size(), 1u);
}

TEST(MQTTReqHandler, PayloadBytesReachTheHandlerUnchanged) {
  auto a = make({"a"}, "^a$");
  // The explicit length of 5 keeps the leading NUL, which would otherwise end the literal.
  const std::string payload("\x00\xff|\xc3\xa7", 5);
  EXPECT_TRUE(a->handle("a", payload));
  EXPECT_EQ(a->fTaken.at(0), "a=" + payload);
}

TEST(MQTTReqHandler, MakeHandlerRunsInitOnceAfterConstruction) {
  auto a = make({"a"}, "^a$");
  EXPECT_EQ(a->fInitCalls, 1);
  // init compiled the pattern from a field set by the derived constructor.
  EXPECT_TRUE(a->handle("a", ""));
}

TEST(MQTTReqHandler, AnErrorInInitReachesTheCreator) {
  EXPECT_THROW(make({"a"}, "(unclosed"), EArgumentError);
}

TEST(MQTTReqHandler, ReleasingTheHeadDestroysEveryHandler) {
  int destroyed = 0;
  {
    IMQTTReqHandlerPtr head = make({"0"}, "^0$", &destroyed);
    IMQTTReqHandlerPtr link = head;
    // setNext returns its argument, so link moves to each new tail; the new handlers stay alive
    // only through the links.
    for (int i = 1; i < 10; ++i) link = link->setNext(make({std::to_string(i)}, "^x$", &destroyed));
    link.reset();
    // Only a second reference to the tail was dropped, so nothing is freed yet.
    EXPECT_EQ(destroyed, 0);
    head.reset();
    EXPECT_EQ(destroyed, 10);
  }
  EXPECT_EQ(destroyed, 10);
}

TEST(MQTTReqHandler, HandlerHeldElsewhereOutlivesTheChainButItsTailDoesNot) {
  int destroyed = 0;
  IMQTTReqHandlerPtr head = make({"a"}, "^a$", &destroyed);
  auto middle = make({"b"}, "^b$", &destroyed);
  head->setNext(middle)->setNext(make({"c"}, "^c$", &destroyed));
  head.reset();
  // Only head is freed; middle is still held by its variable and keeps c alive, as the topics
  // show.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(middle->getTopicsArray(), (std::vector<std::string>{"c", "b"}));
  middle.reset();
  EXPECT_EQ(destroyed, 3);
}

TEST(MQTTReqHandler, VeryLongChainIsReleasedWithoutDeepRecursion) {
  int destroyed = 0;
  const int count = 200000;
  IMQTTReqHandlerPtr head = MakeHandler<TPassHandler>(&destroyed);
  IMQTTReqHandlerPtr link = head;
  // Each new handler is held only by its predecessor, so releasing the head must free all 200000
  // without recursing once per link.
  for (int i = 1; i < count; ++i) link = link->setNext(MakeHandler<TPassHandler>(&destroyed));
  link.reset();
  head.reset();
  EXPECT_EQ(destroyed, count);
}

TEST(SerialTopicPrefix, TakesTheSerialAsFirstGroup) {
  // Group 1 of the prefix captures the serial between "/IoT/" and the next level.
  TRegexPattern pattern(std::string(SerialTopicPrefix) + "GETRESUMO$");
  auto groups = pattern.match("/IoT/Q9_00AB12/GETRESUMO");
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->at(1), "Q9_00AB12");

  struct Case {
    const char* topic;
    bool matches;
  };
  // Cases show the serial must be 4 to 25 ASCII word characters, the topic must begin with "/IoT/"
  // in that case, and nothing may follow GETRESUMO.
  for (const Case& c :
       {Case{"/IoT/ABCD/GETRESUMO", true}, Case{"/IoT/ABC/GETRESUMO", false},  // 3 characters
        Case{"/IoT/ABCDEFGHIJKLMNOPQRSTUVWXY/GETRESUMO", true},                // 25
        Case{"/IoT/ABCDEFGHIJKLMNOPQRSTUVWXYZ/GETRESUMO", false},              // 26
        Case{"/IoT/AB-CD/GETRESUMO", false},                                   // not a word char
        Case{"/iot/ABCD/GETRESUMO", false},                                    // case matters
        Case{"/IoT/ABCD/GETRESUMO/x", false}, Case{"x/IoT/ABCD/GETRESUMO", false},
        Case{"/IoT/\xc3\x87"
             "ABCD/GETRESUMO",
             false}}) {  // letters are ASCII only
    EXPECT_EQ(pattern.matches(c.topic), c.matches) << c.topic;
  }
}

}  // namespace
}  // namespace dorv
