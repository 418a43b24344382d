/*
 * Runs openssl in a private temporary folder to make a self-signed EC CA, then certificates and
 * keys signed by it. The constructor creates the folder, hands an ExitWatchdog a command that
 * deletes it, and writes ca.key and ca.pem. issue() and encryptedKey() then add files beside them.
 * Every openssl call runs with the folder as its working directory, so relative names such as
 * ca.pem resolve there, and a nonzero exit throws with the command's output.
 */
#include "TestCa.h"

#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "ProcessUtil.h"
#include "TestEnv.h"

namespace dorv::test {

TestCa::TestCa(const std::string& pName) : fDir(std::make_unique<TempDir>("dorv-ca")) {
  fWatchdog = std::make_unique<ExitWatchdog>("rm -rf '" + fDir->path().string() + "'");
  ::chmod(fDir->path().c_str(), 0755);
  // -nodes leaves ca.key unencrypted, so issue() can sign with it without a passphrase.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650", "-subj", "/CN=" + pName});
  ::chmod(ca().c_str(), 0644);
}

// The folder is removed first, and only then is the watchdog disarmed.
TestCa::~TestCa() {
  fDir.reset();
  fWatchdog->disarm();
}

std::filesystem::path TestCa::ca() const { return fDir->path() / "ca.pem"; }

TestCa::TIssued TestCa::issue(const std::string& pName, const std::string& pAltNames) {
  const std::string ext = pName + ".ext";
  // An empty pAltNames gives a client certificate: clientAuth and no subjectAltName. Otherwise the
  // certificate is a server's; "DNS:localhost" gives serverAuth plus subjectAltName=DNS:localhost.
  writeFile(
      fDir->path() / ext,
      "basicConstraints=CA:FALSE\n"
      "keyUsage=digitalSignature,keyEncipherment\n" +
          (pAltNames.empty() ? std::string("extendedKeyUsage=clientAuth\n")
                             : "extendedKeyUsage=serverAuth\nsubjectAltName=" + pAltNames + "\n"));
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", pName + ".key", "-out", pName + ".csr", "-subj", "/CN=" + pName});
  // -CAcreateserial creates a serial file beside ca.pem on the first issue and reuses it
  // afterwards, so each certificate gets its own serial.
  run({"openssl", "x509", "-req", "-in", pName + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
       "-CAcreateserial", "-out", pName + ".pem", "-days", "3650", "-extfile", ext});
  // Both paths are under fDir, so they stay valid only while this TestCa lives.
  TIssued issued{fDir->path() / (pName + ".pem"), fDir->path() / (pName + ".key")};
  ::chmod(issued.cert.c_str(), 0644);
  ::chmod(issued.key.c_str(), 0644);
  return issued;
}

std::filesystem::path TestCa::encryptedKey(const TIssued& pIssued, const std::string& pPassphrase,
                                           bool pTraditional) {
  // For bob.key the output is bob-enc.key, or bob-enc-trad.key with pTraditional, so both forms
  // can exist side by side.
  const std::filesystem::path out =
      pIssued.key.parent_path() /
      (pIssued.key.stem().string() + (pTraditional ? "-enc-trad.key" : "-enc.key"));
  std::vector<std::string> argv{"openssl",
                                "pkey",
                                "-in",
                                pIssued.key.string(),
                                "-aes256",
                                "-passout",
                                "pass:" + pPassphrase,
                                "-out",
                                out.string()};
  if (pTraditional) argv.push_back("-traditional");
  std::string output;
  if (runCommandIn(argv, fDir->path(), &output) != 0)
    throw std::runtime_error("openssl pkey failed: " + output);
  ::chmod(out.c_str(), 0600);
  return out;
}

void TestCa::run(const std::initializer_list<std::string>& pArgv) {
  std::string output;
  // The message names only the program, e.g. "openssl failed: <its output>".
  if (runCommandIn(std::vector<std::string>(pArgv), fDir->path(), &output) != 0)
    throw std::runtime_error(*pArgv.begin() + " failed: " + output);
}

}  // namespace dorv::test
