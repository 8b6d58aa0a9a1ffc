// The certificates made for PSSO version 2.0 key requests.
#ifndef LANYARD_PROTOCOL_CERTIFICATE_H_
#define LANYARD_PROTOCOL_CERTIFICATE_H_

#include <expected>
#include <string>
#include <string_view>

namespace protocol {

struct GeneratedCertificate {
  std::string keyPEM;          // the new private key as an "EC PRIVATE KEY" block
  std::string certificateDER;  // the self-signed certificate
};

// A new P-256 key and its self-signed X.509 v3 certificate: serial 1, subject
// and issuer O=`user`, valid from now for 365 days, key usage
// digitalSignature and keyEncipherment (critical), extended key usage
// serverAuth, basic constraints cA false (critical), ECDSA with SHA-256.
std::expected<GeneratedCertificate, std::string> GenerateCertificate(std::string_view user);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_CERTIFICATE_H_
