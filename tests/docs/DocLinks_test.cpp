// The links of the Markdown documents (README.md, bench/README.md, docs/**.md) must lead
// somewhere: a relative link names a file of the repository, and a link with an anchor names a
// heading of its document, spelt as the repository's web view spells heading anchors. The
// documents link into each other's sections, so a heading renamed or a section moved to another
// file breaks links that nothing else would notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The anchor of a heading's text: lower case, every character but letters, digits, spaces, '-'
// and '_' dropped, spaces turned into '-'. Bytes of non-ASCII characters are kept as they are
// (among those, the documents' headings hold only letters, which the web view keeps too).
std::string AnchorOf(const std::string& pHeading) {
  std::string anchor;
  for (const char c : pHeading) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) || c == '-' || c == '_')
      anchor += static_cast<char>(u < 0x80 ? std::tolower(u) : u);
    else if (c == ' ')
      anchor += '-';
  }
  return anchor;
}

// The lines of pText outside fenced code blocks.
std::vector<std::string> ProseLines(const std::string& pText) {
  std::vector<std::string> lines;
  std::istringstream in(pText);
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) lines.push_back(line);
  }
  return lines;
}

// The anchors of a document's headings; a heading text met again gets "-1", "-2", ...
std::set<std::string> AnchorsOf(const std::string& pText) {
  static const std::regex heading("^#{1,6}[ \t]+(.*?)[ \t#]*$");
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  for (const std::string& line : ProseLines(pText)) {
    std::smatch m;
    if (!std::regex_match(line, m, heading)) continue;
    const std::string base = AnchorOf(m[1]);
    const int n = seen[base]++;
    anchors.insert(n == 0 ? base : base + "-" + std::to_string(n));
  }
  return anchors;
}

// Link targets of a document: "](target)" outside code blocks and code spans.
std::vector<std::string> LinksOf(const std::string& pText) {
  static const std::regex codeSpan("`+[^`]*`+");
  static const std::regex link(R"(\]\(([^()\s]+)(?:\s+"[^"]*")?\))");
  std::vector<std::string> links;
  for (const std::string& line : ProseLines(pText)) {
    const std::string prose = std::regex_replace(line, codeSpan, "");
    for (auto it = std::sregex_iterator(prose.begin(), prose.end(), link);
         it != std::sregex_iterator(); ++it)
      links.push_back((*it)[1]);
  }
  return links;
}

// Documents by path relative to the repository (generic form, '/' separated).
using TDocs = std::map<std::string, std::string>;

// One line per link of pDocs that leads nowhere. pExists says whether a path of the repository
// that is not a document exists (an image, a source file).
template <class F>
std::vector<std::string> BrokenLinks(const TDocs& pDocs, F pExists) {
  std::vector<std::string> broken;
  for (const auto& [path, text] : pDocs) {
    for (const std::string& target : LinksOf(text)) {
      if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
      const size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
      const std::string resolved =
          file.empty() ? path
                       : (fs::path(path).parent_path() / file).lexically_normal().generic_string();
      const auto doc = pDocs.find(resolved);
      if (doc == pDocs.end()) {
        if (!pExists(resolved))
          broken.push_back(path + ": " + target + ": no file " + resolved);
        else if (!anchor.empty())
          broken.push_back(path + ": " + target + ": an anchor into a file that is no document");
        continue;
      }
      if (!anchor.empty() && !AnchorsOf(doc->second).contains(anchor))
        broken.push_back(path + ": " + target + ": " + resolved + " has no heading #" + anchor);
    }
  }
  return broken;
}

std::string ReadFile(const fs::path& pPath) {
  std::ifstream in(pPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DocLinksTest, AnchorsAreSpeltAsTheWebViewSpellsThem) {
  const struct {
    const char* heading;
    const char* anchor;
  } cases[] = {
      {"Configuration (`Config/conf.json`)", "configuration-configconfjson"},
      {"Health check (`check`)", "health-check-check"},
      {"The database on the loop", "the-database-on-the-loop"},
      {"One request's road: from broker to reply", "one-requests-road-from-broker-to-reply"},
      {"Configuração do serviço", "configuração-do-serviço"},
      {"snake_case and-dashes", "snake_case-and-dashes"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnchorOf(c.heading), c.anchor) << c.heading;
}

TEST(DocLinksTest, FindsLinksThatLeadNowhere) {
  const TDocs docs = {
      {"README.md",
       "# Title\n## Usage\nSee [usage](#usage), [ops](docs/ops.md#metrics), "
       "[x](docs/ops.md#gone),\n"
       "[y](#nowhere), [z](docs/missing.md), ![pic](docs/pic.png), [src](src/a.h#x).\n"
       "`[code](#not-a-link)`\n```\n[fenced](#not-a-link-either)\n```\n"},
      {"docs/ops.md",
       "# Ops\n## Metrics\n## Metrics\n```sh\n# not a heading\n```\n"
       "[back](../README.md#usage) [dup](#metrics-1) [comment](#not-a-heading)\n"},
  };
  const auto exists = [](const std::string& p) { return p == "docs/pic.png" || p == "src/a.h"; };
  const std::vector<std::string> want = {
      "README.md: docs/ops.md#gone: docs/ops.md has no heading #gone",
      "README.md: #nowhere: README.md has no heading #nowhere",
      "README.md: docs/missing.md: no file docs/missing.md",
      "README.md: src/a.h#x: an anchor into a file that is no document",
      "docs/ops.md: #not-a-heading: docs/ops.md has no heading #not-a-heading",
  };
  EXPECT_EQ(BrokenLinks(docs, exists), want);
}

TEST(DocLinksTest, EveryLinkOfTheRepositorysDocumentsLeadsSomewhere) {
  const fs::path root(DORV_SOURCE_DIR);
  TDocs docs;
  for (const char* file : {"README.md", "bench/README.md"}) docs[file] = ReadFile(root / file);
  for (const auto& entry : fs::recursive_directory_iterator(root / "docs"))
    if (entry.is_regular_file() && entry.path().extension() == ".md")
      docs[entry.path().lexically_relative(root).generic_string()] = ReadFile(entry.path());
  ASSERT_TRUE(docs.contains("docs/protocol.md"));

  size_t links = 0;
  for (const auto& [path, text] : docs) links += LinksOf(text).size();
  EXPECT_GT(links, 0u) << "no link found: the link pattern no longer matches the documents";

  const auto exists = [&](const std::string& p) { return fs::exists(root / p); };
  const std::vector<std::string> broken = BrokenLinks(docs, exists);
  std::string report;
  for (const std::string& line : broken) report += line + "\n";
  EXPECT_TRUE(broken.empty()) << report;
}

}  // namespace
