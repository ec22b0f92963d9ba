/*
 * Builds a small certificate tree in a fresh temporary folder by running openssl through the
 * shell, once per process on first use. trust_test_ca triggers that work if nothing has yet, then
 * points the environment at the CA file.
 */
#include "test_certificates.hpp"

#include <cstdlib>
#include <stdexcept>

namespace tolvane::testing {
namespace {

void run(const std::string& command) {
  // Output is discarded, so the exception carries the whole command for rerunning by hand.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

TestCertificates make() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-certs-XXXXXX").string();
  TestCertificates c;
  c.dir = ::mkdtemp(pattern.data());
  c.ca = c.dir / "ca.pem";
  c.server_cert = c.dir / "server.pem";
  c.server_key = c.dir / "server.key";
  c.rogue_cert = c.dir / "rogue.pem";
  c.rogue_key = c.dir / "rogue.key";
  const std::string d = c.dir.string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  run("openssl req -x509 -days 2" + ec + " -keyout " + d + "/ca.key -out " + c.ca.string() +
      " -subj '/CN=Tolvane Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  run("openssl req" + ec + " -keyout " + c.server_key.string() + " -out " + d + "/server.csr -subj /CN=localhost");
  // The names go in through an extension file at signing time, because the request made above
  // carries only the subject.
  run("printf '" + san + "\\n' > " + d + "/san.ext");
  run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + c.ca.string() + " -CAkey " + d +
      "/ca.key -CAcreateserial -out " + c.server_cert.string() + " -extfile " + d + "/san.ext");
  // Same names as the server certificate but its own issuer, so a refusal can only come from the
  // missing chain to the CA.
  run("openssl req -x509 -days 2" + ec + " -keyout " + c.rogue_key.string() + " -out " + c.rogue_cert.string() +
      " -subj /CN=localhost -addext " + san);
  return c;
}

}  // namespace

const TestCertificates& test_certificates() {
  static const TestCertificates certificates = make();
  return certificates;
}

void trust_test_ca() {
  ::setenv("SSL_CERT_FILE", test_certificates().ca.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace tolvane::testing
