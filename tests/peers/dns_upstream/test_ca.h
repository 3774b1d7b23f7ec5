// A certificate authority made at start and a server certificate it signs,
// for the names dns.test and 127.0.0.1. The clients under test trust the CA
// through its PEM file.
#pragma once

#include <gnutls/gnutls.h>

#include <string>

namespace ostrel::peers::dns {

struct TestCa {
  std::string caPem;
  gnutls_certificate_credentials_t server = nullptr;  // the leaf and its key
};

// Exits the program when GnuTLS refuses (a test peer has nobody to tell).
TestCa makeTestCa();

}  // namespace ostrel::peers::dns
