/*
 * Turns heartbeat values and codes into state names, and writes a state change as one
 * pipe-separated line with the date-time followed by the server's UTC offset at that moment.
 */
#include "events/Q9Interpreter.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace dorv {

std::string StateFromValue(const std::string& pValue) {
  if (pValue == "-1") return kStatePowerOff;
  if (pValue == "0") return kStateStop;
  // The platform stores machine states by name as well as by code.
  if (pValue == kStatePowerOff || pValue == kStateStop || pValue == kStateActive) return pValue;
  return kStateActive;
}

std::string StateFromCode(int pCode) {
  switch (pCode) {
    case 0:
      return kStateStop;
    case 1:
      return kStateActive;
    default:
      return kStatePowerOff;
  }
}

std::string LocalOffsetText(TDateTime pLocal) {
  const std::time_t instant = pLocal.toTimeT();
  std::tm tm{};
  // A moment that cannot be converted to local time falls back to "Z".
  if (instant == static_cast<std::time_t>(-1) || !localtime_r(&instant, &tm)) return "Z";
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return "Z";
  // Offsets are under a day: hours and minutes take two digits each.
  const int minutes = static_cast<int>((std::labs(offset) / 60) % (24 * 60));
  char text[8];
  // Example: a tm_gmtoff of -10800 gives 180 minutes, written as "-03:00"; with at most seven
  // characters the text fits the 8-byte buffer.
  std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

std::string ResumoRegToText(const TResumoReg& pReg) {
  return pReg.sensorId + "|" + pReg.dataHora.toIso8601() + LocalOffsetText(pReg.dataHora) + "|" +
         pReg.tag + "|" + pReg.tagId + "|" + pReg.valor + "|" +
         std::to_string(pReg.tempoAcumulado) + "|" + pReg.alterouEstado + "|" + pReg.valorAnterior;
}

}  // namespace dorv
