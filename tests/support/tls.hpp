// A self-signed certificate for 127.0.0.1, made in the test with OpenSSL,
// so that the TLS tests never depend on an openssl program being there.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace varnolt::testing {

struct CertificateOptions {
  // subjectAltName IP:127.0.0.1, which a client that checks the host
  // wants; the subject's CN is 127.0.0.1 either way.
  bool ipSubjectAltName = true;
};

// Writes a P-256 key to `keyFile` and a certificate for it, valid for a
// day and signed by itself as its own authority, to `certFile` (both PEM).
// Throws when OpenSSL fails.
inline void WriteSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                       CertificateOptions options = {}) {
  auto fail = [](const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("cannot make a key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) fail("cannot make a certificate");
  X509_set_version(cert.get(), 2);  // v3, for the extensions
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  auto extend = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert.get(), ext, -1) != 1) fail("cannot add an extension");
    X509_EXTENSION_free(ext);
  };
  extend(NID_basic_constraints, "critical,CA:TRUE");
  extend(NID_subject_key_identifier, "hash");
  extend(NID_authority_key_identifier, "keyid:always");
  if (options.ipSubjectAltName) extend(NID_subject_alt_name, "IP:127.0.0.1");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("cannot sign");

  auto write = [&](const std::string& path, auto&& writer) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), std::fclose);
    if (!f || writer(f.get()) != 1) fail(("cannot write " + path).c_str());
  };
  write(keyFile, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  write(certFile, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
}

}  // namespace varnolt::testing
