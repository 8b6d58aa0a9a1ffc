/*
 * Turns a JSON Web Key Set into OpenSSL public keys and checks JWS signatures with them.
 * ParseKeySet sends each usable entry to RSAKey or ECKey, which decode the members and let
 * FromParams build the key; a null key means the entry is dropped. VerifySignature splits the
 * algorithm name into family and digest, then checks that the key fits before any signature is
 * computed against it. The curve table serves both directions, sizing coordinates on the way in
 * and signatures on the way out.
 */
#include "pkg/oidc/jwk.h"

#include "protocol/base64.h"
#include "protocol/ecdsa.h"
#include "protocol/openssl_util.h"

#include <boost/json.hpp>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace oidc {
namespace {

namespace json = boost::json;

// Compared with the bits of the modulus itself, so leading zero bytes in "n" do not count towards
// it.
constexpr int kMinRSABits = 2048;

using protocol::openssl::BNPtr;
using protocol::openssl::Bytes;
using protocol::openssl::MDCtxPtr;
using protocol::openssl::ParamBldPtr;
using protocol::openssl::ParamPtr;
using protocol::openssl::PKeyCtxPtr;

// Missing and wrongly typed members both read as the empty text, so a "use" that is a number
// counts as no "use".
std::string Member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<std::string> DecodedMember(const json::object& object, std::string_view key) {
  const std::string text = Member(object, key);
  if (text.empty()) return std::nullopt;
  return protocol::DecodeBase64URL(text);
}

// The caller keeps ownership of `bld`; the returned key is null when a step fails.
protocol::Key FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  // The order matters: each test guards the next, so the context is known to exist before it is
  // initialized, and is initialized before it is given the parameters.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    key = nullptr;
  }
  return protocol::Key(key);
}

protocol::Key RSAKey(const json::object& jwk) {
  const auto n = DecodedMember(jwk, "n");
  const auto e = DecodedMember(jwk, "e");
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  // BN_bin2bn reads the bytes as an unsigned big-endian number, the form in which a JWK carries
  // "n" and "e".
  BNPtr bn_n(BN_bin2bn(Bytes(*n), static_cast<int>(n->size()), nullptr));
  BNPtr bn_e(BN_bin2bn(Bytes(*e), static_cast<int>(e->size()), nullptr));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || BN_num_bits(bn_n.get()) < kMinRSABits ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return nullptr;
  }
  // The builder refers to the pushed numbers until FromParams converts it, so bn_n and bn_e must
  // still be alive here.
  return FromParams("RSA", bld.get());
}

// Ties the JWK curve name to OpenSSL's group name and NID. `size` is also the length of each half
// of a raw ECDSA signature.
struct Curve {
  std::string_view jose;
  const char* group;
  std::size_t size;  // bytes of a coordinate
  int nid;
};
// VerifySignature picks entries by index, so the order must stay 256, 384, 521. A 521-bit
// coordinate needs 66 bytes, as 65 hold only 520 bits.
constexpr Curve kCurves[] = {
    {"P-256", SN_X9_62_prime256v1, 32, NID_X9_62_prime256v1},
    {"P-384", SN_secp384r1, 48, NID_secp384r1},
    {"P-521", SN_secp521r1, 66, NID_secp521r1},
};

protocol::Key ECKey(const json::object& jwk) {
  const std::string crv = Member(jwk, "crv");
  for (const Curve& curve : kCurves) {
    if (crv != curve.jose) continue;
    const auto x = DecodedMember(jwk, "x");
    const auto y = DecodedMember(jwk, "y");
    // Coordinates must have their full width: a P-256 "x" of 31 bytes, its leading zero dropped,
    // is refused.
    if (!x || !y || x->size() != curve.size || y->size() != curve.size) return nullptr;
    // An uncompressed point is the byte 4, then x, then y: 65 bytes for P-256. Like the RSA
    // numbers, it must outlive the builder's conversion.
    const std::string point = "\x04" + *x + *y;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      return nullptr;
    }
    return FromParams("EC", bld.get());
  }
  return nullptr;
}

const EVP_MD* Digest(std::string_view bits) {
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

bool VerifyRSA(const protocol::Key& key, const EVP_MD* digest, bool pss, std::string_view input,
               std::string_view signature) {
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
  MDCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // `pctx` belongs to `ctx` and is set by EVP_DigestVerifyInit, so the padding can only be chosen
  // after it. For PSS, the salt is as long as the digest and MGF1 uses the same digest, as the PS
  // algorithms demand.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, digest, nullptr, key.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
                  (!pss || (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
                            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest) == 1)) &&
                  EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(input), input.size()) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue, which later calls could
  // take for their own.
  ERR_clear_error();
  return ok;
}

}  // namespace

std::expected<std::vector<JSONWebKey>, std::string> ParseKeySet(std::string_view document) {
  boost::system::error_code ec;
  const json::value value = json::parse(document, ec);
  const json::value* keys = !ec && value.is_object() ? value.get_object().if_contains("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return std::unexpected("key set: not a JSON Web Key Set");
  std::vector<JSONWebKey> out;
  for (const json::value& entry : keys->get_array()) {
    // An unusable entry is skipped so that it does not cost the provider's other keys. If none is
    // usable, the result is an empty list, not an error.
    if (!entry.is_object()) continue;
    const json::object& jwk = entry.get_object();
    if (const std::string use = Member(jwk, "use"); !use.empty() && use != "sig") continue;
    const std::string kty = Member(jwk, "kty");
    protocol::Key key = kty == "RSA" ? RSAKey(jwk) : kty == "EC" ? ECKey(jwk) : nullptr;
    ERR_clear_error();
    if (key) out.push_back({Member(jwk, "kid"), std::move(key)});
  }
  return out;
}

bool VerifySignature(std::string_view algorithm, const protocol::Key& key, std::string_view input,
                     std::string_view signature) {
  // With five characters both substr calls stay in range: "PS384" gives the family "PS" and the
  // digest "384".
  if (algorithm.size() != 5) return false;
  const EVP_MD* digest = Digest(algorithm.substr(2));
  const std::string_view family = algorithm.substr(0, 2);
  if (digest == nullptr || !key) return false;
  if (family == "RS" || family == "PS") return VerifyRSA(key, digest, family == "PS", input, signature);
  if (family != "ES") return false;
  // Digest has already refused everything but 256, 384 and 512, so the last case is 512.
  const std::size_t index = algorithm.substr(2) == "256" ? 0 : algorithm.substr(2) == "384" ? 1 : 2;
  const Curve& curve = kCurves[index];
  // The algorithm fixes the curve: ES256 with a P-384 key stops here. The signature is r and s
  // side by side, 64 bytes for ES256 and 132 for ES512.
  if (protocol::CurveNID(key) != curve.nid || signature.size() != 2 * curve.size) return false;
  return protocol::VerifyRawECDSA(key, digest, input, signature);
}

}  // namespace oidc
