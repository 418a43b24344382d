#pragma once

#include <string>
#include <vector>

namespace dorv {

// The process's command-line parameters (without the program name). Until
// SetCommandLine is called they are read from /proc/self/cmdline, so code that
// runs before main has stored them still sees the real ones. Thread-safe.
void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(const std::vector<std::string>& pParams);

int ParamCount();
// Parameter pIndex, 1-based; 0 is the program path; empty text when out of range.
std::string ParamStr(int pIndex);

// True when a whole parameter equals pWord, letter case ignored. No switch
// character is stripped: "/cfg" and "-cfg" do not match "cfg".
bool HasParam(const std::string& pWord);

}  // namespace dorv
