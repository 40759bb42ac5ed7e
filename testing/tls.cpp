/*
 * Builds a two-certificate chain in memory with OpenSSL and writes it out as PEM files. MakeTestCA
 * generates both keys, has NewCert make the self-signed authority and then the server certificate
 * signed by it, and passes each result to WritePEM. The authority must come first, because the
 * server certificate takes its issuer name and authority key identifier from it. OpenSSL objects
 * sit in owning pointers, so an early return frees them, and failures come back as errors built
 * from OpenSSL's error queue.
 */
#include "testing/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <initializer_list>
#include <memory>
#include <utility>

namespace zarkel::testing {
namespace {

template <class T, auto Free>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

// Counted from now, while the start is set 60 s back, so the whole window is 86400 + 60 = 86460 s.
constexpr long kValidSeconds = 24 * 60 * 60;

// The oldest queued OpenSSL error as text; the queue is left empty.
base::Error SSLError(std::string_view what) {
  // The default text stands when a call failed without queueing an error.
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return base::Errorf("testing: {}: {}", what, text);
}

using Extensions = std::initializer_list<std::pair<int, const char*>>;

// A certificate for key named cn, signed by issuer_key; issuer null makes it
// self-signed.
base::Result<CertPtr> NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer,
                              EVP_PKEY* issuer_key, Extensions extensions) {
  CertPtr cert(X509_new());
  if (!cert) return std::unexpected(SSLError("new certificate"));
  X509* c = cert.get();
  X509_NAME* name = X509_get_subject_name(c);
  // The chain stops at the first failure. The CN goes in before the issuer name is set, because a
  // self-signed certificate copies its own subject as issuer.
  bool ok =
      X509_set_version(c, X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1 &&
      // A minute back, for clocks that disagree by a little.
      X509_gmtime_adj(X509_getm_notBefore(c), -60) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(c), kValidSeconds) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1 &&
      X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1 &&
      X509_set_pubkey(c, key) == 1;
  if (!ok) return std::unexpected(SSLError("filling certificate"));
  for (const auto& [nid, value] : extensions) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // A self-signed certificate is its own issuer here. The "hash" and "keyid" values are computed
    // from these certificates, so the public key must already be set, and the issuer needs its
    // subject key identifier.
    X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    // X509_add_ext stores a copy, so ext still frees its own object.
    if (!ext || X509_add_ext(c, ext.get(), -1) != 1) {
      return std::unexpected(SSLError(std::string("certificate extension ") + value));
    }
  }
  // Signing comes last because the signature covers every field and extension; a later change
  // would invalidate it. Success returns the signature's size, not 1.
  if (X509_sign(c, issuer_key, EVP_sha256()) <= 0) {
    return std::unexpected(SSLError("signing certificate"));
  }
  return cert;
}

template <class Write>
base::Error WritePEM(const std::string& path, Write write) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  // The flush brings out buffered write errors while they can still be reported; freeing the BIO
  // would lose them.
  if (!bio || write(bio.get()) != 1 || BIO_flush(bio.get()) != 1) {
    return SSLError("writing " + path);
  }
  return {};
}

}  // namespace

base::Result<TestCA> MakeTestCA(const std::string& dir) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected(SSLError("generating key"));

  auto ca = NewCert(ca_key.get(), "zarkel test CA", 1, nullptr, ca_key.get(),
                    {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());
  auto server = NewCert(server_key.get(), "localhost", 2, ca->get(), ca_key.get(),
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                         {NID_subject_key_identifier, "hash"},
                         {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return std::unexpected(server.error());

  TestCA files{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  // A failure from here on leaves the files already written in dir.
  if (auto err =
          WritePEM(files.ca_file, [&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); })) {
    return std::unexpected(err);
  }
  if (auto err =
          WritePEM(files.cert_file, [&](BIO* b) { return PEM_write_bio_X509(b, server->get()); })) {
    return std::unexpected(err);
  }
  // No cipher or passphrase is given, so the key is stored unencrypted and a server can load it
  // without a prompt.
  if (auto err = WritePEM(files.key_file, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      })) {
    return std::unexpected(err);
  }
  ::chmod(files.key_file.c_str(), 0600);
  return files;
}

}  // namespace zarkel::testing
