#include "protocol/tests/test_support.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <fstream>
#include <sstream>

#include "protocol/base64.h"
#include "protocol/openssl_util.h"

namespace protocol::testing {

const boost::json::object& VendorExample() {
  static const boost::json::object example = [] {
    std::ifstream in(LANYARD_PROTOCOL_TEST_DATA "/platform-login-example.json");
    std::stringstream text;
    text << in.rdbuf();
    return boost::json::parse(text.str()).as_object();
  }();
  return example;
}

std::string ExampleText(std::string_view path) {
  const boost::json::value* v = nullptr;
  const boost::json::object* object = &VendorExample();
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    v = &object->at(path.substr(start, dot - start));
    if (dot == path.npos) break;
    object = &v->as_object();
    start = dot + 1;
  }
  return std::string(v->as_string());
}

std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

Key KeyFromJWK(std::string_view x, std::string_view y, std::string_view d) {
  std::string point = "\x04" + *DecodeBase64URL(x) + *DecodeBase64URL(y);
  if (d.empty()) return std::move(*P256KeyFromPoint(point));
  const std::string scalar = *DecodeBase64URL(d);
  openssl::BNPtr priv(BN_bin2bn(openssl::Bytes(scalar), static_cast<int>(scalar.size()), nullptr));
  char group[] = "prime256v1";
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  openssl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Key(key);
}

Key ExampleKey(std::string_view name, bool with_private_part) {
  const std::string base = "login_example." + std::string(name) + ".";
  return KeyFromJWK(ExampleText(base + "x"), ExampleText(base + "y"),
                    with_private_part ? ExampleText(base + "d") : "");
}

Key NewKey(const char* curve) { return Key(EVP_EC_gen(curve)); }

}  // namespace protocol::testing
