// A throwaway certificate authority for HTTPS tests.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace zarkel::testing {

// PEM files of a test authority and a server certificate it signed.
struct TestCA {
  std::string ca_file;    // the authority's certificate, to trust
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key
};

// Writes ca.pem, cert.pem and key.pem into dir (which must exist): a
// self-signed authority and a server certificate for 127.0.0.1 and
// localhost, both EC P-256 and valid for one day.
base::Result<TestCA> MakeTestCA(const std::string& dir);

}  // namespace zarkel::testing
