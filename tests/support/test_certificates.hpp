// A certificate authority and server certificates made at test time with the openssl command.
#pragma once

#include <filesystem>
#include <string>

namespace tolvane::testing {

struct TestCertificates {
  std::filesystem::path dir;
  std::filesystem::path ca;           // trusted by the bridge through SSL_CERT_FILE
  std::filesystem::path server_cert;  // for localhost and 127.0.0.1, signed by `ca`
  std::filesystem::path server_key;
  std::filesystem::path rogue_cert;   // self-signed for the same names: must be refused
  std::filesystem::path rogue_key;
};

// Made once per test process.
const TestCertificates& test_certificates();

// Points OpenSSL's default trust store at the test CA for the rest of the process.
void trust_test_ca();

}  // namespace tolvane::testing
