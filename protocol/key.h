// Owning handles for OpenSSL objects, and the elliptic-curve key operations
// the protocol needs: P-256 key generation, PEM key parsing and encoding, the
// key's coordinates and scalar as fixed-size bytes, and ECDH.
//
// Every function reports failure as an error text and leaves OpenSSL's error
// queue of the calling thread empty.
#ifndef LANYARD_PROTOCOL_KEY_H_
#define LANYARD_PROTOCOL_KEY_H_

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace protocol {

struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};

// An OpenSSL key: public only, or a key pair.
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A fresh P-256 key pair from OpenSSL's random source.
std::expected<Key, std::string> GenerateP256Key();

// The bytes of the first PEM block (RFC 7468) of `text`, or an error when
// there is none. Text before the block is skipped; the label is not looked at.
std::expected<std::string, std::string> FirstPEMBlock(std::string_view text);

// An RFC 5915 (SEC 1) EC private key in DER.
std::expected<Key, std::string> ECPrivateKeyFromDER(std::string_view der);

// The public key of the first PEM block of `pem`, a DER SubjectPublicKeyInfo
// of any kind. Text before the block is skipped; its label is not looked at.
std::expected<Key, std::string> PublicKeyFromPEM(std::string_view pem);

// As PublicKeyFromPEM, but a key that is not an elliptic-curve key is an error.
std::expected<Key, std::string> ECPublicKeyFromPEM(std::string_view publicKeyPEM);

// The key pair in the first PEM block of `privateKeyPEM`, an RFC 5915 (SEC 1)
// EC private key in DER. The label is not looked at.
std::expected<Key, std::string> ECPrivateKeyFromPEM(std::string_view privateKeyPEM);

// A P-256 key pair as an "EC PRIVATE KEY" PEM text (RFC 5915 DER with the
// named curve and the public point: 121 bytes, 227 characters of PEM). Keys
// on other curves are refused.
std::expected<std::string, std::string> EncodePrivateKey(const Key& key);

// Any EC key pair as an "EC PRIVATE KEY" PEM block; any other kind of key is
// the error "pemBlockForKey: not ecdsa private key".
std::expected<std::string, std::string> PEMBlockForKey(const Key& key);

bool IsECKey(const Key& key);
bool IsP256Key(const Key& key);

// The OpenSSL NID of an EC key's named curve; NID_undef for any other key.
int CurveNID(const Key& key);

// The public point of a P-256 key in uncompressed form: 04 || x || y, each
// coordinate 32 bytes big-endian (65 bytes).
std::expected<std::string, std::string> P256PublicPoint(const Key& key);

// The private scalar, big-endian, with leading zero bytes removed.
std::expected<std::string, std::string> PrivateScalar(const Key& key);

// A device key's identifier: the standard Base64 (with padding) of the
// SHA-256 of its P-256 public point in uncompressed form (65 bytes), as a Mac
// computes it. Keys on other curves are refused.
std::expected<std::string, std::string> DeviceKeyID(const Key& key);

// A P-256 public key from an uncompressed point (exactly 65 bytes, 04 || x ||
// y) that lies on the curve.
std::expected<Key, std::string> P256KeyFromPoint(std::string_view point);

// ECDH: the x coordinate of private × peer, as many bytes as the curve's
// field (32 for P-256). Both keys must be on the same curve.
std::expected<std::string, std::string> DeriveSharedSecret(const Key& privateKey,
                                                           const Key& peer);

}  // namespace protocol

#endif  // LANYARD_PROTOCOL_KEY_H_
