#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace dorv {

// One exception type per kind of error the system names. Each carries the
// message text the system specifies.
struct EDorvError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct EArgumentError : EDorvError {
  using EDorvError::EDorvError;
};
struct EConvertError : EDorvError {
  using EDorvError::EDorvError;
};
// A database failure. sqlState() is the server's SQLSTATE (empty when the
// failure is the layer's own, such as an unknown field); connectionLost() tells
// a lost or refused session (class 08, or the connection found bad) from a bad
// statement, so callers can decide without reading the message.
class EDatabaseError : public EDorvError {
 public:
  explicit EDatabaseError(const std::string& pMessage, std::string pSqlState = {},
                          bool pConnectionLost = false)
      : EDorvError(pMessage), fSqlState(std::move(pSqlState)), fConnectionLost(pConnectionLost) {}
  const std::string& sqlState() const { return fSqlState; }
  bool connectionLost() const { return fConnectionLost; }

 private:
  std::string fSqlState;
  bool fConnectionLost;
};
// A failure of the broker connection or of a request to it. Code() is
// libmosquitto's return code (enum mosq_err_t, e.g. MOSQ_ERR_NO_CONN when not
// connected, MOSQ_ERR_INVAL for a bad topic); 0 when the error has none.
struct EMqttError : EDorvError {
  explicit EMqttError(const std::string& pMessage, int pCode = 0)
      : EDorvError(pMessage), fCode(pCode) {}
  int Code() const noexcept { return fCode; }

 private:
  int fCode;
};
struct EInOutError : EDorvError {
  using EDorvError::EDorvError;
};
// Calling an operation that a package does not implement.
struct EAbstractError : EDorvError {
  using EDorvError::EDorvError;
};

}  // namespace dorv
