/*
 * Keeps one process-wide copy of the command line behind a mutex, with the program path first.
 * Until a SetCommandLine overload stores one, the first reader fills it from /proc/self/cmdline.
 * Every query works on a copy taken under the lock, so no caller holds the lock while it reads.
 */
#include "base/uCommandLine.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace dorv {

namespace {

struct TCommandLine {
  std::mutex lock;
  std::optional<std::vector<std::string>> args;  // [0] = program path
};

TCommandLine& commandLine() {
  // A function-local static exists on first use, even when it is called before main.
  static TCommandLine state;
  return state;
}

std::vector<std::string> readProcCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The file holds each argument followed by a NUL byte.
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // A last argument with no trailing NUL is still kept; one that ended in NUL was already pushed.
  if (!current.empty()) args.push_back(current);
  return args;
}

std::vector<std::string> snapshot() {
  TCommandLine& state = commandLine();
  std::lock_guard<std::mutex> guard(state.lock);
  // Filled once. The result, even an empty list when the file cannot be read, is kept until
  // SetCommandLine replaces it.
  if (!state.args) state.args = readProcCmdline();
  return *state.args;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds only ASCII A–Z, so any other byte, including UTF-8 sequences, must match exactly.
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A null argv entry becomes an empty parameter, so the count stays argc.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  TCommandLine& state = commandLine();
  std::lock_guard<std::mutex> guard(state.lock);
  state.args = std::move(args);
}

void SetCommandLine(const std::vector<std::string>& pParams) {
  std::vector<std::string> args;
  args.reserve(pParams.size() + 1);
  {
    // The copy is taken before locking below, because snapshot locks the same non-recursive mutex.
    std::vector<std::string> current = snapshot();
    args.push_back(current.empty() ? std::string() : current.front());
  }
  args.insert(args.end(), pParams.begin(), pParams.end());
  TCommandLine& state = commandLine();
  std::lock_guard<std::mutex> guard(state.lock);
  state.args = std::move(args);
}

int ParamCount() {
  std::vector<std::string> args = snapshot();
  // The program path is not counted, and an empty list gives 0 rather than -1.
  return args.empty() ? 0 : static_cast<int>(args.size()) - 1;
}

std::string ParamStr(int pIndex) {
  std::vector<std::string> args = snapshot();
  if (pIndex < 0 || pIndex >= static_cast<int>(args.size())) return {};
  return args[static_cast<size_t>(pIndex)];
}

bool HasParam(const std::string& pWord) {
  std::vector<std::string> args = snapshot();
  // Starting at 1 keeps the program path from ever matching.
  for (size_t i = 1; i < args.size(); ++i)
    if (equalsIgnoringCase(args[i], pWord)) return true;
  return false;
}

}  // namespace dorv
