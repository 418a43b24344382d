#pragma once

#include <cstdint>
#include <string>

#include "text/uDateTime.h"

namespace dorv {

// A state change of one tag of a machine, as the summary consumers read it.
struct TResumoReg {
  std::string sensorId;
  TDateTime dataHora;  // when the new state began
  std::string tag;
  std::string tagId;
  std::string valor;           // new state
  std::string valorAnterior;   // previous state
  std::string alterouEstado;   // "1" when valor differs from valorAnterior, else "0"
  int32_t tempoAcumulado = 0;  // seconds the previous state lasted
};

inline constexpr const char* kStatePowerOff = "POWER_OFF";
inline constexpr const char* kStateStop = "STOP";
inline constexpr const char* kStateActive = "ACTIVE";

// The state named by a machine-state value: "-1" is POWER_OFF, "0" STOP, a
// state name stands for itself, anything else (the empty text too) is ACTIVE.
std::string StateFromValue(const std::string& pValue);
// 0 is STOP, 1 ACTIVE, anything else POWER_OFF.
std::string StateFromCode(int pCode);

// The server's offset from UTC at a local wall-clock moment: "Z" for none,
// otherwise "+hh:mm" or "-hh:mm".
std::string LocalOffsetText(TDateTime pLocal);

// sensorId|dataHora|tag|tagId|valor|tempoAcumulado|alterouEstado|valorAnterior,
// the date-time as yyyy-mm-ddThh:nn:ss.zzz followed by the server's offset.
std::string ResumoRegToText(const TResumoReg& pReg);

}  // namespace dorv
