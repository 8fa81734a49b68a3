#pragma once
// Certificates for the tests of TLS listeners: a self-signed certificate and
// its key written as PEM files, made in the process (no openssl command).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace halvec::testing {

struct TlsFiles {
  std::string Cert;
  std::string Key;
};

// Writes dir/name.crt and dir/name.key: a P-256 key and a certificate for
// "localhost" with the given serial, valid for an hour. With passphrase the
// key is written encrypted.
inline TlsFiles MakeSelfSigned(const std::string& dir, const std::string& name, long serial,
                               const std::string& passphrase = {}) {
  TlsFiles f{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_sign(x, key, EVP_sha256());
  if (std::FILE* out = std::fopen(f.Cert.c_str(), "w")) {
    PEM_write_X509(out, x);
    std::fclose(out);
  }
  if (std::FILE* out = std::fopen(f.Key.c_str(), "w")) {
    if (passphrase.empty()) {
      PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>(passphrase.c_str()));
    }
    std::fclose(out);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return f;
}

}  // namespace halvec::testing
