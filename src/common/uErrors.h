#pragma once

#include <stdexcept>
#include <string>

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
struct EDatabaseError : EDorvError {
  using EDorvError::EDorvError;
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
