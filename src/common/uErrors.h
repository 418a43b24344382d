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
struct EMqttError : EDorvError {
  using EDorvError::EDorvError;
};
struct EInOutError : EDorvError {
  using EDorvError::EDorvError;
};
// Calling an operation that a package does not implement.
struct EAbstractError : EDorvError {
  using EDorvError::EDorvError;
};

}  // namespace dorv
