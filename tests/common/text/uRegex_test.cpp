/*
 * Tests TRegexPattern, whose match gives the whole match at index 0 and then one string per
 * capture group, or nothing when there is no match, while matches only answers yes or no. The
 * cases fix its rules: the search runs anywhere in the subject unless the pattern anchors, empty
 * matches are refused, letters are case sensitive, and a dot is one UTF-8 character. Subjects that
 * are not UTF-8 never match, and bad or non-UTF-8 patterns raise EArgumentError when constructed.
 */
#include "text/uRegex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/uErrors.h"

namespace dorv {
namespace {

TEST(RegexPattern, ReturnsWholeMatchAndGroups) {
  TRegexPattern pattern("^/IoT/(.+)/LAST_VALUES/GET$");
  auto groups = pattern.match("/IoT/AB/CD/LAST_VALUES/GET");
  ASSERT_TRUE(groups);
  // Two entries for one capture group, because groupCount counts the captures only and leaves out
  // the whole match at index 0.
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ(groups->at(0), "/IoT/AB/CD/LAST_VALUES/GET");
  EXPECT_EQ(groups->at(1), "AB/CD");
  EXPECT_EQ(pattern.groupCount(), 1);
}

TEST(RegexPattern, GroupThatTookNoPartIsEmpty) {
  TRegexPattern pattern("^(a)?(b)(c)?$");
  auto groups = pattern.match("b");
  ASSERT_TRUE(groups);
  // Groups that took no part still get a slot, as an empty string, so the indexes stay fixed: four
  // slots for three groups.
  EXPECT_EQ(*groups, (std::vector<std::string>{"b", "", "b", ""}));
}

TEST(RegexPattern, AnchoringIsWhatThePatternSays) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  for (const Case& c :
       {Case{"GET$", "/IoT/X/GET", true}, Case{"GET$", "/IoT/X/GET/Y", false},
        Case{"^/IoT/", "/IoT/X", true}, Case{"^/IoT/", "x/IoT/X", false},
        Case{"IoT", "x/IoT/x", true}, Case{"^GET$", "GETX", false}, Case{"^GET$", "GET", true}}) {
    EXPECT_EQ(TRegexPattern(c.pattern).matches(c.subject), c.matches)
        << c.pattern << " on " << c.subject;
  }
}

TEST(RegexPattern, FindsTheFirstMatchInsideTheSubject) {
  TRegexPattern pattern("[0-9]+");
  auto groups = pattern.match("ab12cd345");
  ASSERT_TRUE(groups);
  // The leftmost run, "12", is returned, although "345" is longer.
  EXPECT_EQ(groups->at(0), "12");
}

TEST(RegexPattern, EmptyMatchesAreRejected) {
  // Without NOTEMPTY these would match every subject with an empty string.
  EXPECT_FALSE(TRegexPattern("x*").matches(""));
  EXPECT_FALSE(TRegexPattern("^$").matches(""));
  EXPECT_FALSE(TRegexPattern("^(.*)$").matches(""));
  // A non-empty match is still found, even after an empty candidate at the start.
  auto groups = TRegexPattern("x*").match("abxx");
  ASSERT_TRUE(groups);
  // The empty match at offset 0 is refused, so the search moves on until it finds "xx" at offset
  // 2.
  EXPECT_EQ(groups->at(0), "xx");
}

TEST(RegexPattern, IsCaseSensitive) {
  EXPECT_FALSE(TRegexPattern("^/IoT/GET$").matches("/iot/get"));
  EXPECT_TRUE(TRegexPattern("^/IoT/GET$").matches("/IoT/GET"));
}

TEST(RegexPattern, WorksOnUtf8Characters) {
  // In UTF mode a dot is one character, not one byte.
  EXPECT_TRUE(TRegexPattern("^.{3}$").matches("\xc3\xa7\xc3\xa3o"));  // "ção"
  EXPECT_FALSE(TRegexPattern("^.{3}$").matches("abcd"));
  auto groups = TRegexPattern("^(\xc3\xa7)").match("\xc3\xa7\xc3\xa3o");
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->at(1), "\xc3\xa7");
}

TEST(RegexPattern, SubjectThatIsNotUtf8DoesNotMatch) {
  EXPECT_FALSE(TRegexPattern("^.*$").matches(std::string("ab\xff", 3)));
  EXPECT_FALSE(TRegexPattern("a").matches(std::string("a\xc3", 2)));
}

TEST(RegexPattern, SubjectMayContainNulBytes) {
  auto groups = TRegexPattern("^a(.)b$").match(std::string("a\0b", 3));
  ASSERT_TRUE(groups);
  // The dot takes the NUL byte, so the subject is read by its length and not up to a terminator.
  EXPECT_EQ(groups->at(1), std::string(1, '\0'));
}

TEST(RegexPattern, BadPatternRaisesArgumentErrorWithMessageAndOffset) {
  try {
    TRegexPattern pattern("^/IoT/(abc");
    FAIL() << "no error";
  } catch (const EArgumentError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("^/IoT/(abc"), std::string::npos) << text;
    EXPECT_NE(text.find("missing closing parenthesis"), std::string::npos) << text;
    // Offset 10 is the length of the pattern: the error is found at its end, where the group is
    // still open.
    EXPECT_NE(text.find("offset 10"), std::string::npos) << text;
  }
  EXPECT_THROW(TRegexPattern("[a-"), EArgumentError);
  EXPECT_THROW(TRegexPattern("a{2,1}"), EArgumentError);
}

TEST(RegexPattern, PatternThatIsNotUtf8IsRejected) {
  EXPECT_THROW(TRegexPattern(std::string("a\xff", 2)), EArgumentError);
}

TEST(RegexPattern, OnePatternMatchesFromSeveralThreads) {
  const TRegexPattern pattern("^/IoT/([\\w\\d]{4,25})/GET$");
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string serial = "S" + std::to_string(t) + "_" + std::to_string(i);
        auto groups = pattern.match("/IoT/" + serial + "/GET");
        // Only a capture equal to this thread's own serial counts, so a result mixed up with
        // another thread's would show as a missing hit.
        if (groups && groups->at(1) == serial) ++hits[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(hits, (std::vector<int>{2000, 2000, 2000, 2000}));
}

}  // namespace
}  // namespace dorv
