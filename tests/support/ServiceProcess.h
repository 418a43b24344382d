#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace dorv::test {

// The built service executable running as a process with its own home folder; killed at
// destruction if it is still running. Its stderr goes to <home>/stderr.txt; a sanitizer report
// there (sanitizer builds) fails the test when the process ends or is destroyed.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::filesystem::path& pHome,
                          const std::vector<std::string>& pArgs = {});
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess();

  // Sends the signal and waits up to pTimeout for the exit; returns the exit status (128 + the
  // signal for a killed process) or -1 when it did not end in time.
  int stop(int pSignal, std::chrono::milliseconds pTimeout);
  bool running() const;
  pid_t pid() const { return fPid; }
  std::string stderrText() const;

  // Read from /proc: threads, open descriptors, resident and peak resident memory (KiB).
  int threadCount() const;
  int descriptorCount() const;
  long residentKiB() const;
  long peakResidentKiB() const;

 private:
  long statusField(const char* pName) const;
  void expectNoSanitizerReport();

  pid_t fPid = -1;
  bool fSanitizerChecked = false;
  std::filesystem::path fStderr;
};

// Writes <pHome>/Config/conf.json for a plain broker on 127.0.0.1:pBrokerPort and the database
// pDb of the shared throwaway PostgreSQL.
void writeServiceConfig(const std::filesystem::path& pHome, int pBrokerPort,
                        const std::string& pDb);

}  // namespace dorv::test
