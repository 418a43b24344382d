#pragma once

#include <string>

// Numbers as the platform writes them in replies.
namespace dorv {

// A number in its shortest general decimal form ("." separator, no trailing
// zeros, 15 significant digits).
std::string formatNumber(double pValue);

// Rounded to 2 decimal places; an exact half of the last place goes to the even digit.
double roundTo2(double pValue);

}  // namespace dorv
