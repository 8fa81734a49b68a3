#pragma once
// A listener's TLS settings, as each listener plugin's section has them: with
// both set the listener speaks TLS only.

#include <string>

namespace halvec::net {

struct TlsSettings {
  std::string CertFile;  // PEM: the certificate, then its chain
  std::string KeyFile;   // PEM: the private key, unencrypted
  bool Enabled() const { return !CertFile.empty() || !KeyFile.empty(); }
};

}  // namespace halvec::net
