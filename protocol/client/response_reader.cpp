#include "protocol/client/response_reader.h"

#include <boost/json.hpp>

#include <vector>

#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "protocol/jwe.h"

namespace protocol::client {
namespace {

namespace json = boost::json;

std::unexpected<std::string> Error(std::string_view text) {
  return std::unexpected("jwe: " + std::string(text));
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == text.npos) return parts;
    start = end + 1;
  }
}

// The base64url text member `key` of `object`, decoded; absent gives no bytes.
std::optional<std::string> Bytes(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return std::nullopt;
  return DecodeBase64URL(v->get_string());
}

bool HasText(const json::object& object, std::string_view key, std::string_view want) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() && v->get_string() == want;
}

}  // namespace

std::expected<OpenedResponse, std::string> OpenResponse(std::string_view jwe,
                                                        const Key& deviceEncryptionKey,
                                                        std::optional<std::string_view> partyVInfo) {
  const std::vector<std::string_view> parts = Split(jwe, '.');
  if (parts.size() != 5) return Error("compact form must have five parts");
  if (!parts[1].empty()) return Error("encrypted key must be empty for ECDH-ES");
  auto header_text = DecodeBase64URL(parts[0]);
  if (!header_text) return Error("header is not base64url");
  boost::system::error_code ec;
  json::value header = json::parse(*header_text, ec);
  if (ec || !header.is_object()) return Error("header is not a JSON object");
  const json::object& h = header.get_object();
  if (!HasText(h, "alg", "ECDH-ES") || !HasText(h, "enc", "A256GCM")) {
    return Error("header must say ECDH-ES and A256GCM");
  }
  const json::value* epk = h.if_contains("epk");
  if (epk == nullptr || !epk->is_object() || !HasText(epk->get_object(), "kty", "EC") ||
      !HasText(epk->get_object(), "crv", "P-256")) {
    return Error("epk must be a P-256 key");
  }
  auto x = Bytes(epk->get_object(), "x");
  auto y = Bytes(epk->get_object(), "y");
  if (!x || !y || x->size() != 32 || y->size() != 32) return Error("epk coordinates must be 32 bytes");
  auto ephemeral = P256KeyFromPoint("\x04" + *x + *y);
  if (!ephemeral) return std::unexpected(ephemeral.error());

  auto apu = Bytes(h, "apu");
  std::optional<std::string> apv = partyVInfo ? std::optional<std::string>(*partyVInfo) : Bytes(h, "apv");
  if (!apu || !apv) return Error("apu and apv must be base64url");

  auto z = DeriveSharedSecret(deviceEncryptionKey, *ephemeral);
  if (!z) return std::unexpected(z.error());
  auto key = ConcatKDF(*z, *apu, *apv);
  if (!key) return std::unexpected(key.error());

  auto iv = DecodeBase64URL(parts[2]);
  auto ciphertext = DecodeBase64URL(parts[3]);
  auto tag = DecodeBase64URL(parts[4]);
  if (!iv || !ciphertext || !tag || tag->size() != kGCMTagSize) {
    return Error("iv, ciphertext and tag must be base64url, the tag 16 bytes");
  }
  auto plaintext = OpenAESGCM(*key, *iv, *ciphertext + *tag, parts[0]);
  if (!plaintext) return std::unexpected(plaintext.error());
  return OpenedResponse{std::move(*header_text), std::move(*plaintext)};
}

}  // namespace protocol::client
