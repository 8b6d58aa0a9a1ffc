#include "protocol/key.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "protocol/base64.h"
#include "pkg/base/error_text.h"
#include "protocol/openssl_util.h"

namespace protocol {

using openssl::BIOPtr;
using openssl::Bytes;

void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

constexpr std::size_t kP256FieldBytes = 32;

struct SecretBNFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using SecretBN = std::unique_ptr<BIGNUM, SecretBNFree>;

// The RFC 5915 ECPrivateKey of a P-256 key with the named curve and the
// public point has one layout, 121 bytes of DER:
//   SEQUENCE { INTEGER 1, OCTET STRING (32-byte scalar),
//              [0] OID prime256v1, [1] BIT STRING (65-byte point) }
// Writing and reading that layout directly spares OpenSSL's generic encoder
// and decoder set-up, which costs more than the key's own arithmetic.
constexpr std::string_view kSEC1P256Head("\x30\x77\x02\x01\x01\x04\x20", 7);
constexpr std::string_view kSEC1P256Middle(
    "\xa0\x0a\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\xa1\x44\x03\x42\x00", 17);
constexpr std::size_t kSEC1P256Size = 7 + 32 + 17 + 65;

// Likewise the SubjectPublicKeyInfo of a P-256 key, 91 bytes of DER:
//   SEQUENCE { SEQUENCE { OID id-ecPublicKey, OID prime256v1 },
//              BIT STRING (65-byte uncompressed point) }
constexpr std::string_view kSPKIP256Head(
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
    "\x03\x42\x00",
    26);

// A P-256 key from its uncompressed point and, when given, its scalar.
std::expected<Key, std::string> P256KeyFromParts(std::string_view point, std::string_view scalar) {
  std::string pub(point);
  char group[] = SN_X9_62_prime256v1;
  SecretBN priv(scalar.empty() ? nullptr
                               : BN_bin2bn(Bytes(scalar), static_cast<int>(scalar.size()), nullptr));
  OSSL_PARAM params[4] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end(),
      OSSL_PARAM_construct_end(),
  };
  // OSSL_PARAM carries BIGNUMs as native-endian integers.
  std::string native(32, '\0');
  if (priv) {
    if (BN_bn2nativepad(priv.get(), Bytes(native), static_cast<int>(native.size())) < 0) {
      return std::unexpected(std::string("x509: invalid EC private key"));
    }
    params[2] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, Bytes(native), native.size());
  }
  openssl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  const bool made = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                    EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                      params) == 1;
  OPENSSL_cleanse(native.data(), native.size());
  if (!made) return std::unexpected(base::OpenSSLError("point is not on the P-256 curve"));
  return Key(raw);
}

namespace {

// A public P-256 key made once, whose curve new keys share.
const Key& P256Template() {
  static const Key kTemplate = [] {
    Key generated(EVP_EC_gen("P-256"));
    auto point = P256PublicPoint(generated);
    auto key = point ? P256KeyFromParts(*point, "") : std::unexpected(point.error());
    return key ? *std::move(key) : Key();
  }();
  return kTemplate;
}

}  // namespace

std::string PEMEncode(std::string_view label, std::string_view der) {
  const std::string body = Base64Std(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    pem.append(body, i, 64);
    pem += '\n';
  }
  pem += "-----END " + std::string(label) + "-----\n";
  return pem;
}

}  // namespace

int CurveNID(const Key& key) {
  if (!IsECKey(key)) return NID_undef;
  char name[64];
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return NID_undef;
  }
  const int nid = OBJ_sn2nid(name);
  return nid != NID_undef ? nid : EC_curve_nist2nid(name);
}

namespace {

std::expected<std::string, std::string> SEC1PrivateKeyPEM(const Key& key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(
      key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  std::unique_ptr<OSSL_ENCODER_CTX, openssl::Deleter<OSSL_ENCODER_CTX_free>> owner(ctx);
  unsigned char* out = nullptr;
  std::size_t len = 0;
  if (ctx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0 ||
      OSSL_ENCODER_to_data(ctx, &out, &len) != 1) {
    return std::unexpected(base::OpenSSLError("x509: failed to marshal EC private key"));
  }
  std::string pem(reinterpret_cast<const char*>(out), len);
  OPENSSL_clear_free(out, len);
  return pem;
}

}  // namespace

std::expected<std::string, std::string> FirstPEMBlock(std::string_view text) {
  BIOPtr bio = openssl::MemoryBIO(text);
  if (!bio) return std::unexpected(base::OpenSSLError("pem"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return std::unexpected(base::OpenSSLError("pem: no PEM block found"));
  }
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  return der;
}

std::expected<Key, std::string> GenerateP256Key() {
  // Generating from a ready key's parameters spares looking up the curve by
  // name for every key; the key itself is as fresh.
  const Key& p256 = P256Template();
  openssl::PKeyCtxPtr ctx(p256 ? EVP_PKEY_CTX_new_from_pkey(nullptr, p256.get(), nullptr) : nullptr);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return std::unexpected(base::OpenSSLError("ecdsa: key generation failed"));
  }
  return Key(raw);
}

std::expected<Key, std::string> PublicKeyFromPEM(std::string_view pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return std::unexpected(der.error());
  if (der->size() == kSPKIP256Head.size() + 65 && der->starts_with(kSPKIP256Head)) {
    return P256KeyFromPoint(std::string_view(*der).substr(kSPKIP256Head.size()));
  }
  const unsigned char* p = Bytes(*der);
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return std::unexpected(base::OpenSSLError("x509: failed to parse public key"));
  if (p != Bytes(*der) + der->size()) {
    return std::unexpected(std::string("x509: trailing data after ASN.1 of public-key"));
  }
  return key;
}

std::expected<Key, std::string> ECPublicKeyFromPEM(std::string_view publicKeyPEM) {
  auto key = PublicKeyFromPEM(publicKeyPEM);
  if (key && !IsECKey(*key)) return std::unexpected(std::string("public key is not an EC key"));
  return key;
}

std::expected<Key, std::string> ECPrivateKeyFromDER(std::string_view der) {
  if (der.size() == kSEC1P256Size && der.starts_with(kSEC1P256Head) &&
      der.substr(kSEC1P256Head.size() + 32, kSEC1P256Middle.size()) == kSEC1P256Middle) {
    return P256KeyFromParts(der.substr(kSEC1P256Size - 65), der.substr(kSEC1P256Head.size(), 32));
  }
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  std::unique_ptr<OSSL_DECODER_CTX, openssl::Deleter<OSSL_DECODER_CTX_free>> owner(ctx);
  const unsigned char* p = Bytes(der);
  std::size_t left = der.size();
  const bool decoded = ctx != nullptr && OSSL_DECODER_from_data(ctx, &p, &left) == 1;
  Key key(raw);
  if (!decoded || !key) return std::unexpected(base::OpenSSLError("x509: failed to parse EC private key"));
  return key;
}

std::expected<Key, std::string> ECPrivateKeyFromPEM(std::string_view privateKeyPEM) {
  auto der = FirstPEMBlock(privateKeyPEM);
  if (!der) return std::unexpected(der.error());
  auto key = ECPrivateKeyFromDER(*der);
  OPENSSL_cleanse(der->data(), der->size());
  return key;
}

// The key's type number, unlike EVP_PKEY_is_a, is read without a look-up of
// its name; SM2 keys, EC keys in structure, have a number of their own.
bool IsECKey(const Key& key) { return key && EVP_PKEY_get_id(key.get()) == EVP_PKEY_EC; }

bool IsP256Key(const Key& key) { return IsECKey(key) && CurveNID(key) == NID_X9_62_prime256v1; }

std::expected<std::string, std::string> EncodePrivateKey(const Key& key) {
  if (!IsP256Key(key)) return std::unexpected(std::string("x509: unknown elliptic curve"));
  auto point = P256PublicPoint(key);
  if (!point) return std::unexpected(point.error());
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return std::unexpected(base::OpenSSLError("key has no private scalar"));
  }
  SecretBN scalar(raw);
  std::string der(kSEC1P256Head);
  der.resize(der.size() + 32);
  if (BN_bn2binpad(scalar.get(), Bytes(der) + kSEC1P256Head.size(), 32) < 0) {
    return std::unexpected(std::string("x509: invalid EC private key"));
  }
  der += kSEC1P256Middle;
  der += *point;
  std::string pem = PEMEncode("EC PRIVATE KEY", der);
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

std::expected<std::string, std::string> PEMBlockForKey(const Key& key) {
  if (!IsECKey(key)) return std::unexpected(std::string("pemBlockForKey: not ecdsa private key"));
  return IsP256Key(key) ? EncodePrivateKey(key) : SEC1PrivateKeyPEM(key);
}

std::expected<std::string, std::string> P256PublicPoint(const Key& key) {
  if (!IsP256Key(key)) return std::unexpected(std::string("key is not a P-256 key"));
  std::string point(1 + 2 * kP256FieldBytes, '\x04');
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, Bytes(point),
                                      point.size(), &len) == 1 &&
      len == point.size() && point[0] == '\x04') {
    return point;
  }
  // A key kept in compressed form: its coordinates one by one.
  ERR_clear_error();
  point[0] = '\x04';
  const char* names[] = {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y};
  for (std::size_t i = 0; i < 2; ++i) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), names[i], &raw) != 1) {
      return std::unexpected(base::OpenSSLError("key has no public point"));
    }
    openssl::BNPtr coordinate(raw);
    if (BN_bn2binpad(coordinate.get(), Bytes(point) + 1 + i * kP256FieldBytes,
                     kP256FieldBytes) < 0) {
      return std::unexpected(base::OpenSSLError("public point coordinate too long"));
    }
  }
  return point;
}

std::expected<std::string, std::string> PrivateScalar(const Key& key) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return std::unexpected(base::OpenSSLError("key has no private scalar"));
  }
  SecretBN scalar(raw);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(scalar.get())), '\0');
  BN_bn2bin(scalar.get(), Bytes(bytes));
  return bytes;
}

std::expected<std::string, std::string> DeviceKeyID(const Key& key) {
  auto point = P256PublicPoint(key);
  if (!point) return std::unexpected(point.error());
  auto digest = openssl::SHA256(*point);
  if (!digest) return std::unexpected(digest.error());
  return Base64Std(*digest);
}

std::expected<Key, std::string> P256KeyFromPoint(std::string_view point) {
  if (point.size() != 1 + 2 * kP256FieldBytes || point[0] != '\x04') {
    return std::unexpected(std::string("point is not an uncompressed P-256 point"));
  }
  // Copying a ready P-256 public key and replacing its point spares building
  // the curve anew for every key. OpenSSL checks that the point is on the curve.
  const Key& p256 = P256Template();
  Key key(p256 ? EVP_PKEY_dup(p256.get()) : nullptr);
  if (!key || EVP_PKEY_set_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                              Bytes(point), point.size()) != 1) {
    return std::unexpected(base::OpenSSLError("point is not on the P-256 curve"));
  }
  return key;
}

std::expected<std::string, std::string> DeriveSharedSecret(const Key& privateKey,
                                                           const Key& peer) {
  const int curve = CurveNID(privateKey);  // NID_undef for a key that is not an EC key
  if (curve == NID_undef || curve != CurveNID(peer)) {
    return std::unexpected(std::string("ecdh: keys are not on the same curve"));
  }
  // The peer's point must be a point of the curve other than infinity. On
  // P-256, a curve of cofactor 1, that is the whole check (the partial
  // validation of NIST SP 800-56A 5.6.2.3.4); OpenSSL's default check of the
  // peer adds a scalar multiplication by the group order that proves nothing
  // more there and costs as much as the ECDH itself.
  openssl::PKeyCtxPtr peer_ctx(EVP_PKEY_CTX_new(peer.get(), nullptr));
  if (!peer_ctx || EVP_PKEY_public_check_quick(peer_ctx.get()) != 1) {
    return std::unexpected(base::OpenSSLError("ecdh: invalid peer public key"));
  }
  const bool full_check = curve != NID_X9_62_prime256v1;
  openssl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(privateKey.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), full_check ? 1 : 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return std::unexpected(base::OpenSSLError("ecdh"));
  }
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), Bytes(secret), &len) != 1) {
    return std::unexpected(base::OpenSSLError("ecdh"));
  }
  secret.resize(len);
  return secret;
}

}  // namespace protocol
