/*
 * Builds three answers for a device: the ID token of a login, a new certificate with its sealed
 * private key, and an ECDH secret. A key request seals the new private key under
 * contextSymmetricKey and hands it out as key_context. A key exchange gets that text back in its
 * request, opens it with the same symmetric key and combines the private key with the peer's
 * point. Each answer is encrypted to the device's key with the apv of its request.
 */
#include "protocol/responses.h"

#include <openssl/crypto.h>

#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/certificate.h"
#include "pkg/base/clock.h"
#include "protocol/jwe.h"
#include "protocol/jws.h"
#include "pkg/base/print.h"

namespace protocol {
namespace {

constexpr std::int64_t kIDTokenLifetime = 3600;
constexpr std::int64_t kKeyResponseLifetime = 300;

// Wipes a text that held key material when it goes out of scope.
struct Wipe {
  // A reference, so the owner's own buffer is wiped and not a copy. The owner must be declared
  // before the Wipe, to be still alive when the destructor runs.
  std::string& text;
  ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The body with the issue time now and the expiry 300 seconds after.
std::expected<std::string, std::string> EncryptKeyResponse(KeyResponseBody body,
                                                           const KeyRequestBody& requestClaims,
                                                           const Key& devicePublicKey) {
  body.IssuedAt = base::Now();
  body.Expires = base::Now() + kKeyResponseLifetime;
  return EncryptTokenWithA256GCM(ToJSON(body), devicePublicKey, requestClaims.JWECrypto.Apv);
}

}  // namespace

std::expected<std::string, std::string> CreateIDTokenResponse(const IDTokenInputs& in) {
  // With the clock at 10000 and a backdate of 60, exp is 13600 and iat is 9940: backdating moves
  // the issue time only.
  const std::int64_t expires = base::Now() + kIDTokenLifetime;
  const IDTokenClaims claims{
      .Exp = expires,
      .Iss = std::string(in.issuer),
      .Aud = in.request.ClientID,
      .Iat = base::Now() - in.backdate,
      .Nonce = in.request.Nonce,
      .Groups = in.subject.groups,
      .Subject = in.subject.shortname,
      .UPN = in.subject.upn,
      .Name = in.subject.fullname,
      .Email = in.subject.email,
  };
  auto token = SignClaims(in.service_key, in.service_key_id, claims);
  if (!token) return std::unexpected(token.error());
  const IDTokenResponseBody body{
      .IDToken = std::move(*token),
      .RefreshToken = std::string(in.refresh_token),
      .RefreshTokenExpires = in.refresh_token_expires_in,
      .TokenType = "Bearer",
  };
  return EncryptTokenWithA256GCM(ToJSON(body), in.device_key, in.request.JWECrypto.Apv);
}

std::expected<std::string, std::string> CreateKeyRequestResponseClaims(
    const KeyRequestBody& requestClaims, const Key& devicePublicKey,
    std::string_view contextSymmetricKey) {
  auto cert = GenerateCertificate(requestClaims.Username);
  if (!cert) return std::unexpected(cert.error());
  // Placed right after the check, so each return below wipes the PEM text, errors included.
  Wipe wipe{cert->keyPEM};
  auto nonce = RandomBytes(kGCMNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = SealAESGCM(contextSymmetricKey, *nonce, cert->keyPEM, "");
  if (!sealed) return std::unexpected(sealed.error());
  KeyResponseBody body;
  body.Certificate = Base64URL(cert->certificateDER);
  // The nonce goes in front of the sealed bytes because a key exchange needs it to open them, and
  // cuts it off by its fixed length.
  body.KeyContext = Base64URL(*nonce + *sealed);
  return EncryptKeyResponse(std::move(body), requestClaims, devicePublicKey);
}

std::expected<std::string, std::string> CreateKeyExchangeResponseClaims(
    const KeyRequestBody& requestClaims, const Key& devicePublicKey,
    std::string_view contextSymmetricKey) {
  auto sealed = DecodeBase64URL(requestClaims.KeyContext);
  if (!sealed) return std::unexpected(std::string("key context is not base64url"));
  // substr throws when its start lies past the end, so a context shorter than a nonce must be
  // turned away first.
  if (sealed->size() < kGCMNonceSize) {
    return std::unexpected(std::string("cipher: message authentication failed"));
  }
  const std::string_view nonce = std::string_view(*sealed).substr(0, kGCMNonceSize);
  auto opened = OpenAESGCM(contextSymmetricKey, nonce, std::string_view(*sealed).substr(kGCMNonceSize), "");
  if (!opened) return std::unexpected(opened.error());
  Wipe wipe_opened{*opened};

  auto der = FirstPEMBlock(*opened);
  if (!der) return std::unexpected(std::string("CreateKeyExchangeResponseClaims: pem error"));
  Wipe wipe_der{*der};
  auto key = ECPrivateKeyFromDER(*der);
  if (!key) {
    base::Println("error rehydrating the device private key");
    return std::unexpected(key.error());
  }

  auto point = DecodeBase64Std(requestClaims.OtherPublicKey);
  if (!point) return std::unexpected(std::string("other_publickey is not standard base64"));
  auto peer = P256KeyFromPoint(*point);
  if (!peer) return std::unexpected(peer.error());
  // The peer is on P-256 by construction and ECDH needs both keys on one curve, so the private key
  // is checked before deriving.
  if (!IsP256Key(*key)) return std::unexpected(std::string("key context holds no P-256 key"));
  auto z = DeriveSharedSecret(*key, *peer);
  if (!z) return std::unexpected(z.error());
  Wipe wipe_z{*z};

  KeyResponseBody body;
  // The context is returned as it came, not sealed again under a new nonce.
  body.KeyContext = requestClaims.KeyContext;
  body.Key = Base64Std(*z);
  return EncryptKeyResponse(std::move(body), requestClaims, devicePublicKey);
}

}  // namespace protocol
