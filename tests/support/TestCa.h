#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace dorv::test {

class TempDir;
class ExitWatchdog;

// A throwaway certificate authority in a folder of its own, removed at destruction, that issues
// server and client certificates with openssl (EC P-256 keys, unencrypted, files readable by
// everyone so that a server running as another user can read them).
class TestCa {
 public:
  struct TIssued {
    std::filesystem::path cert;
    std::filesystem::path key;
  };

  explicit TestCa(const std::string& pName);  // the CA's common name
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::filesystem::path ca() const;
  // A certificate for pName. pAltNames ("DNS:localhost,IP:127.0.0.1"): a server's; empty: a
  // client's.
  TIssued issue(const std::string& pName, const std::string& pAltNames = "");
  // pIssued's key under pPassphrase, in a file of its own: PKCS#8 ("BEGIN ENCRYPTED PRIVATE
  // KEY"), or with pTraditional the older form ("Proc-Type: 4,ENCRYPTED").
  std::filesystem::path encryptedKey(const TIssued& pIssued, const std::string& pPassphrase,
                                     bool pTraditional);

 private:
  void run(const std::initializer_list<std::string>& pArgv);

  std::unique_ptr<TempDir> fDir;
  std::unique_ptr<ExitWatchdog> fWatchdog;
};

}  // namespace dorv::test
