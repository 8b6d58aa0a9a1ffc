/*
 * Opens an encrypted login assertion in stages, the cheap checks before any decryption. Size and
 * header come first, then the header's kid selects a key, then the apv must carry the expected
 * prefix and that key's own point; only after that is the JWE opened and its JSON read into
 * claims. A failure at any stage ends the call with an error text.
 */
#include "protocol/embedded_assertion.h"

#include "pkg/base/json.h"
#include "protocol/base64.h"
#include "protocol/jwe.h"

#include <openssl/crypto.h>

#include <optional>
#include <vector>

namespace protocol {
namespace {

std::unexpected<std::string> Refused(std::string_view why) {
  return std::unexpected("embedded assertion: " + std::string(why));
}

// The members of the protected header that are checked before opening.
struct Header {
  std::string typ, alg, enc, kid, apv, zip;
  std::vector<std::string> crit;
};

// Takes a 32-bit length and that many bytes off the front of `bytes`.
std::optional<std::string_view> TakeWithLength(std::string_view& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::size_t n = 0;
  // The bytes are read high byte first, so 00 00 00 05 gives 5. The cast to unsigned char keeps
  // bytes of 0x80 and above from being sign-extended into the sum.
  for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  bytes.remove_prefix(4);
  // A length beyond the remaining bytes is refused, but the four length bytes are already gone
  // from `bytes` by then. A length of 0 is valid and yields an empty view, not nullopt.
  if (n > bytes.size()) return std::nullopt;
  const std::string_view taken = bytes.substr(0, n);
  bytes.remove_prefix(n);
  return taken;
}

std::expected<AssertionClaims, std::string> ReadClaims(std::string_view text) {
  AssertionClaims c;
  const base::JSONField fields[] = {
      {"aud", &c.Aud},   {"iat", &c.Iat},           {"exp", &c.Exp},           {"iss", &c.Iss},
      {"sub", &c.Sub},   {"nonce", &c.Nonce},       {"scope", &c.Scope},       {"password", &c.Password},
      {"request_nonce", &c.RequestNonce},
  };
  if (auto read = base::ReadJSONObject(text, fields, base::KeyMatch::kExact); !read) {
    return std::unexpected(read.error());
  }
  return c;
}

}  // namespace

std::expected<OpenedAssertion, std::string> OpenEmbeddedAssertion(std::string_view jwe,
                                                                  std::span<const AssertionKey> keys,
                                                                  std::string_view apv_prefix) {
  if (jwe.size() > kMaxEmbeddedAssertion) return Refused("longer than " + std::to_string(kMaxEmbeddedAssertion) + " bytes");
  const std::size_t dot = jwe.find('.');
  // Just the part before the first dot is decoded here; the remaining parts are left to
  // OpenCompactJWE.
  std::optional<std::string> header_text =
      dot == std::string_view::npos ? std::nullopt : DecodeBase64URL(jwe.substr(0, dot));
  if (!header_text) return Refused("not a compact JWE");
  Header h;
  const base::JSONField fields[] = {
      {"typ", &h.typ}, {"alg", &h.alg}, {"enc", &h.enc}, {"kid", &h.kid},
      {"apv", &h.apv}, {"zip", &h.zip}, {"crit", &h.crit},
  };
  if (auto read = base::ReadJSONObject(*header_text, fields, base::KeyMatch::kExact); !read) {
    return Refused("header: " + read.error());
  }
  if (h.typ != kEmbeddedAssertionType) return Refused("typ is not " + std::string(kEmbeddedAssertionType));
  if (h.alg != "ECDH-ES" || h.enc != "A256GCM") return Refused("not ECDH-ES with A256GCM");
  if (!h.zip.empty()) return Refused("compressed (zip) assertions are refused");
  if (!h.crit.empty()) return Refused("crit names extensions this server does not know");

  // An empty kid selects no key, even if an entry in `keys` has an empty kid too. The loop does
  // not stop at a match, so of two entries with the same kid the last one is used.
  const AssertionKey* recipient = nullptr;
  for (const AssertionKey& key : keys) {
    if (!h.kid.empty() && key.kid == h.kid) recipient = &key;
  }
  // A kid is 44 characters; a longer one is not repeated in the log.
  if (recipient == nullptr) return Refused("no encryption key of kid " + (h.kid.size() <= 64 ? h.kid : "(longer than 64)"));

  // `prefix`, `point` and `nonce` below are views into this string, so it has to stay alive and
  // unchanged until the end of the function.
  const std::optional<std::string> apv = DecodeBase64URL(h.apv);
  if (!apv) return Refused("apv is not base64url");
  std::string_view rest = *apv;
  const auto prefix = TakeWithLength(rest);
  const auto point = TakeWithLength(rest);
  const auto nonce = TakeWithLength(rest);
  // The three fields must fill the apv exactly. With a 13-byte prefix, a 65-byte point and a
  // 1-byte nonce that is 17 + 69 + 5 = 91 bytes; one more byte is refused.
  if (!prefix || !point || !nonce || !rest.empty()) return Refused("apv is not prefix, point and nonce");
  if (*prefix != apv_prefix) return Refused("apv prefix is not " + std::string(apv_prefix));
  auto ours = P256PublicPoint(*recipient->key);
  if (!ours) return std::unexpected(ours.error());
  if (*point != *ours) return Refused("apv names another key than kid " + h.kid);

  // No PartyVInfo is passed, so the header's own apv is used, the one just checked.
  auto opened = OpenCompactJWE(jwe, *recipient->key);
  if (!opened) return Refused("does not open: " + opened.error());
  auto claims = ReadClaims(opened->plaintext);
  // The plaintext holds the password, so it is wiped before the result of the read is examined,
  // which covers both outcomes. OPENSSL_cleanse is used because a compiler may drop a plain memset
  // on memory that is not read again.
  OPENSSL_cleanse(opened->plaintext.data(), opened->plaintext.size());
  if (!claims) return Refused("claims: " + claims.error());
  // The nonce is copied because its view would dangle once `apv` is destroyed.
  return OpenedAssertion{*std::move(claims), std::string(*nonce)};
}

}  // namespace protocol
