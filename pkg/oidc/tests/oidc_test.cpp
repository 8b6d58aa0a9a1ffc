// The OpenID Connect client in-process: the authorization URL with its PKCE
// challenge, the caching rules, signatures of all nine algorithms, the
// ID-token checks, the key set's refetch (also for unknown key ids) and
// single flight, the client authentication's choice and its one token
// request, and the https rule for discovered endpoints, with the provider's
// discovery document, key set and token endpoint served by an in-process
// server.
#include "pkg/httpd/router.h"
#include "pkg/httpd/server.h"
#include "pkg/oidc/discovery.h"
#include "pkg/oidc/fetch.h"
#include "pkg/oidc/id_token.h"
#include "pkg/oidc/jwk.h"
#include "pkg/oidc/key_set.h"
#include "pkg/oidc/oauth2.h"
#include "protocol/base64.h"
#include "protocol/ecdsa.h"
#include "pkg/base/json.h"
#include "tests/support/gate.h"
#include "tests/support/served_router.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// ---- keys and tokens made with OpenSSL directly

protocol::Key Generate(const char* type, const char* curve_or_null) {
  // EVP_PKEY_Q_keygen is variadic: it reads a curve name for "EC" but a size_t bit count for
  // "RSA". The cast on 2048 is needed, because a plain int passed this way would be read with the
  // wrong width.
  EVP_PKEY* key = curve_or_null ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve_or_null)
                                : EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(2048));
  return protocol::Key(key);
}

// With `bn` null, OpenSSL allocates the number and the caller frees it. BN_num_bytes is the
// shortest length, so the big-endian result has no leading zero bytes, the form a JWK wants for
// "n" and "e": 65537 comes out as the three bytes 01 00 01.
std::string BN(const protocol::Key& key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key.get(), name, &bn);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return bytes;
}

// A private key together with the name and algorithm it goes by: JWK() publishes the public half,
// Sign() uses the private one. An empty `curve` marks an RSA key.
struct TestKey {
  std::string kid;
  std::string alg;
  protocol::Key key;
  std::string curve;  // JOSE name for EC keys
  // The bytes of one EC coordinate, which is also the width of each half of a raw ECDSA signature;
  // stays 0 for RSA.
  std::size_t half = 0;

  std::string JWK() const {
    base::JSONWriter w;
    w.BeginObject();
    // An empty key id is left out altogether, so that a set can hold a key without a name.
    if (!kid.empty()) w.Key("kid").String(kid);
    w.Key("use").String("sig");
    if (curve.empty()) {
      w.Key("kty").String("RSA").Key("n").String(protocol::Base64URL(BN(key, OSSL_PKEY_PARAM_RSA_N)));
      w.Key("e").String(protocol::Base64URL(BN(key, OSSL_PKEY_PARAM_RSA_E)));
    } else {
      // The point comes uncompressed: one format byte, then x and y at full width. The longest,
      // P-521, takes 1 + 2 * 66 = 133 bytes, so 200 are enough.
      unsigned char point[200];
      std::size_t len = 0;
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
      // Drops the format byte, so that x and y are the two halves of `p`. For P-256 `len` is 65,
      // `p` holds 64 bytes and the cut falls at 32.
      const std::string p(reinterpret_cast<char*>(point) + 1, len - 1);
      w.Key("kty").String("EC").Key("crv").String(curve);
      w.Key("x").String(protocol::Base64URL(p.substr(0, half))).Key("y").String(protocol::Base64URL(p.substr(half)));
    }
    return w.EndObject().Take();
  }

  // The end of the algorithm's name picks the digest and its start the scheme: "PS384" is SHA-384
  // with PSS padding, "ES512" falls through to SHA-512 with ECDSA. A non-empty `as_alg` takes the
  // place of the key's own algorithm.
  std::string Sign(std::string_view input, std::string_view as_alg = {}) const {
    const std::string a(as_alg.empty() ? alg : as_alg);
    const EVP_MD* md = a.ends_with("256") ? EVP_sha256() : a.ends_with("384") ? EVP_sha384() : EVP_sha512();
    // JOSE wants the two ECDSA numbers side by side at a fixed width, whereas EVP_DigestSign would
    // give them in DER; hence the separate path, which is told the width by `half`.
    if (a.starts_with("ES")) return *protocol::SignRawECDSA(key, md, half, input);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // `pctx` belongs to `ctx` and goes with it, so it is not freed on its own. PKCS #1 v1.5 is the
    // default padding, which is why RS algorithms need no further setting.
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.get());
    if (a.starts_with("PS")) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      // JWA fixes the PSS salt at the length of the digest, for instance 32 bytes for PS256. Both
      // settings must follow the init call, which creates `pctx`, and come before signing.
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    std::size_t len = 0;
    // With no buffer the call only reports the largest possible length. The second call signs and
    // sets `len` to the real one, to which the string is then cut.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }
};

// Made on first use and then shared by the RSA keys of all tests. Two RSA TestKeys therefore
// differ in id and algorithm but not in key material, so a test that needs a signer missing from
// the set must take an EC key.
const protocol::Key& SharedRSA() {
  static const protocol::Key key = Generate("RSA", nullptr);
  return key;
}

TestKey MakeKey(std::string kid, std::string alg) {
  // `alg` is copied rather than moved, since the lines below still read it.
  TestKey k{std::move(kid), alg, nullptr, "", 0};
  if (alg.starts_with("ES")) {
    const bool p256 = alg == "ES256", p384 = alg == "ES384";
    k.key = Generate("EC", p256 ? "P-256" : p384 ? "P-384" : "P-521");
    k.curve = p256 ? "P-256" : p384 ? "P-384" : "P-521";
    // The coordinate size is the curve's bits rounded up to whole bytes: 521 bits need 66, not 64.
    k.half = p256 ? 32 : p384 ? 48 : 66;
  } else {
    // reset() takes over one reference, so the shared key gets an extra one first. Without it, the
    // first RSA TestKey to go would free the key under SharedRSA() and all the others.
    EVP_PKEY_up_ref(SharedRSA().get());
    k.key.reset(SharedRSA().get());
  }
  return k;
}

std::string KeySet(const std::vector<const TestKey*>& keys) {
  std::string out = R"({"keys":[)";
  for (const TestKey* k : keys) out += (k == keys.front() ? "" : ",") + k->JWK();
  return out + "]}";
}

constexpr char kIssuer[] = "https://op.lanyard.test";
constexpr char kClient[] = "lanyard-client";

// `aud_json` is raw JSON, so a caller can pass a text with its quotes or a list. `extra` is
// spliced in before the closing brace and must bring its own leading comma. "iat" lies 300 seconds
// before `exp`: Claims(now + 300) is a token issued just now.
std::string Claims(std::time_t exp, std::string aud_json = R"("lanyard-client")", std::string extra = "") {
  return R"({"iss":")" + std::string(kIssuer) + R"(","sub":"alice","aud":)" + aud_json +
         R"(,"exp":)" + std::to_string(exp) + R"(,"iat":)" + std::to_string(exp - 300) + R"(,"nonce":"n-1")" + extra +
         "}";
}

// `claims` with member `key` set to the JSON `value`, or taken out when
// `value` is empty.
std::string Edited(const std::string& claims, const char* key, std::string_view value) {
  boost::json::object object = boost::json::parse(claims).as_object();
  // Empty here means no JSON at all. To set a member to the empty text, pass the two quote
  // characters, as the "empty sub" case does where "no sub" passes nothing.
  if (value.empty()) {
    object.erase(key);
  } else {
    object[key] = boost::json::parse(value);
  }
  return boost::json::serialize(object);
}

// Builds the compact form. The signature covers the encoded header and claims with the dot between
// them. A `header` given by the caller replaces the one made from the key but does not change how
// the key signs, so a token can claim a key id or algorithm that is not its signer's.
std::string Token(const TestKey& key, std::string_view claims, std::string header = "") {
  if (header.empty()) {
    header = R"({"alg":")" + key.alg + (key.kid.empty() ? "\"" : R"(","kid":")" + key.kid + "\"") + "}";
  }
  const std::string input = protocol::Base64URL(header) + "." + protocol::Base64URL(claims);
  return input + "." + protocol::Base64URL(key.Sign(input));
}

// ---- the provider's side served in-process

class Provider {
 public:
  Provider() {
    httpd::Router router;
    (void)router.Handle("/jwks", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      // Counted before the gate, so a request that is being held already shows in the count.
      ++fetches_;
      // The gate comes before the lock. The other way round, a held request would keep `mu_` and
      // block Serve(). It also means that a held request answers with the set served at the time
      // it is let go.
      if (hold_) gate_.Pass();
      std::lock_guard lock(mu_);
      if (!cache_control_.empty()) w.Header().set("Cache-Control", cache_control_);
      w.Write(jwks_);
    });
    (void)router.Handle("/token", [this](httpd::ResponseWriter& w, const httpd::Request& r) {
      ++token_requests_;
      const bool basic = r.header[http::field::authorization].starts_with("Basic ");
      auto form = r.Form();
      const std::string posted_id = form ? httpd::FormValue(*form, "client_id") : "";
      // Exactly one way must be used: a provider for Basic refuses a client id that is also
      // posted, and one for form fields refuses a Basic header. A client sending both would fail
      // at either.
      const bool ok = only_basic_ ? basic && posted_id.empty() : !basic && posted_id == kClient;
      // Recorded before the answer is decided, so that a refused request can be inspected too. No
      // lock covers these two fields; tests read them after Exchange() has returned.
      last_authorization_ = std::string(r.header[http::field::authorization]);
      last_verifier_ = form ? httpd::FormValue(*form, "code_verifier") : "";
      w.Header().set(http::field::content_type, "application/json");
      if (!ok || httpd::FormValue(*form, "code") != "good") {
        w.WriteHeader(http::status::unauthorized);
        w.Write(R"({"error":"invalid_client"})");
        return;
      }
      w.Write(R"({"access_token":"at","token_type":"Bearer","id_token":"the-token"})");
    }, {.max_body = 64 << 10});
    (void)router.Handle("/.well-known/openid-configuration", [this](httpd::ResponseWriter& w, const httpd::Request&) {
      std::lock_guard lock(mu_);
      w.Write(discovery_);
    });
    served_ = std::make_unique<testing_support::ServedRouter>(std::move(router));
  }
  ~Provider() {
    // Opened first, so that a handler still held in the gate can leave. The server then goes while
    // the fields its handlers use still exist.
    gate_.Open();
    served_.reset();
  }

  std::string url(std::string_view path) const { return served_->url(path); }
  void ServeDiscovery(std::string document) {
    std::lock_guard lock(mu_);
    discovery_ = std::move(document);
  }
  // Sets the body and its caching header under one lock, so that a request gets both old or both
  // new. An empty `cache_control` sends no such header.
  void Serve(std::string jwks, std::string cache_control = "") {
    std::lock_guard lock(mu_);
    jwks_ = std::move(jwks);
    cache_control_ = std::move(cache_control);
  }

  std::atomic<int> fetches_{0};
  std::atomic<int> token_requests_{0};
  std::atomic<bool> hold_{false};
  // True accepts Basic alone, false accepts form fields alone. Not atomic, so it is set before the
  // first request.
  bool only_basic_ = true;
  std::string last_authorization_;
  std::string last_verifier_;
  testing_support::Gate gate_;

 private:
  std::mutex mu_;
  std::string jwks_ = R"({"keys":[]})";
  std::string cache_control_;
  std::string discovery_;
  std::unique_ptr<testing_support::ServedRouter> served_;
};

// ---- tests

// The code verifier and challenge of RFC 7636, appendix B.
constexpr char kVerifier[] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// A macro and not a constant, so that it joins the neighbouring string literals. The challenge is
// written out rather than computed with CodeChallenge(), which keeps the expected URL independent
// of the code under test.
#define LANYARD_PKCE "code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"

// The doubled "+" in the scopes comes from the split: "openid, profile" gives "openid" and "
// profile", and joining them with a blank makes two. "openid,,email" gets there through its empty
// middle piece. An empty scope text still sends "scope=", while an empty state or redirect drops
// its parameter.
TEST(AuthCodeURL, FormEncodedSortedParameters) {
  struct Case {
    std::string endpoint, redirect, scope, state, want;
  } cases[] = {
      {"https://op/auth", "https://sso/register", "openid, profile", "s1",
       "https://op/auth?client_id=c+1&" LANYARD_PKCE "&nonce=n%2F1&redirect_uri=https%3A%2F%2Fsso%2Fregister"
       "&response_type=code&scope=openid++profile&state=s1"},
      {"https://op/auth?tenant=x", "", "", "s1",
       "https://op/auth?tenant=x&client_id=c+1&" LANYARD_PKCE "&nonce=n%2F1&response_type=code&scope=&state=s1"},
      {"https://op/auth", "", "openid,,email", "",
       "https://op/auth?client_id=c+1&" LANYARD_PKCE "&nonce=n%2F1&response_type=code&scope=openid++email"},
  };
  for (const Case& c : cases) {
    oidc::OAuth2Client client({"c 1", "secret", c.endpoint, "https://op/token", c.redirect, oidc::SplitScopes(c.scope)});
    EXPECT_EQ(client.AuthCodeURL(c.state, "n/1", kVerifier), c.want);
  }
}

// The result has one piece more than the text has commas, so the empty text gives one empty piece
// and not an empty list.
TEST(SplitScopes, KeepsBlanksAndEmptyPieces) {
  EXPECT_EQ(oidc::SplitScopes("openid, profile"), (std::vector<std::string>{"openid", " profile"}));
  EXPECT_EQ(oidc::SplitScopes(""), (std::vector<std::string>{""}));
  EXPECT_EQ(oidc::SplitScopes("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
}

// Age is taken off max-age and the result stops at zero: 600 - 100 = 500, but 600 - 900 gives 0.
// "no-cache" and "no-store" win in any letter case. An unreadable max-age falls back to Expires,
// counted from Date or, without one, from `now`: 22:23:20 less 22:13:20 is 600. An Expires that is
// past or no date gives 0.
TEST(FreshnessLifetime, CachingHeaders) {
  const std::time_t now = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    const char *cache_control, *age, *expires, *date;
    long want;
  } cases[] = {
      {"", "", "", "", 0},
      {"public, max-age=600", "", "", "", 600},
      {"max-age=600", "100", "", "", 500},
      {"max-age=600", "900", "", "", 0},
      {"no-cache, max-age=600", "", "", "", 0},
      {"No-Store", "", "", "", 0},
      {"max-age=x", "", "Tue, 14 Nov 2023 23:13:20 GMT", "", 3600},
      {"", "", "Tue, 14 Nov 2023 22:23:20 GMT", "Tue, 14 Nov 2023 22:13:20 GMT", 600},
      {"", "", "Tue, 14 Nov 2023 22:23:20 GMT", "", 600},
      {"", "", "0", "", 0},
      {"", "", "Tue, 14 Nov 2023 22:03:20 GMT", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oidc::FreshnessLifetime(c.cache_control, c.age, c.expires, c.date, now).count(), c.want)
        << c.cache_control << " | " << c.age << " | " << c.expires << " | " << c.date;
  }
}

TEST(Signatures, NineAlgorithmsEachOnlyWithItsOwnKind) {
  for (std::string_view alg : oidc::kSupportedAlgorithms) {
    const TestKey k = MakeKey("k", std::string(alg));
    // The signatures are checked with the key as read back from its JWK, not with the generated
    // one, so the export and the parser are tested along the way.
    auto parsed = oidc::ParseKeySet(KeySet({&k}));
    ASSERT_TRUE(parsed) << alg;
    ASSERT_EQ(parsed->size(), 1u) << alg;
    const protocol::Key& key = parsed->front().key;
    const std::string sig = k.Sign("input");
    EXPECT_TRUE(oidc::VerifySignature(alg, key, "input", sig)) << alg;
    EXPECT_FALSE(oidc::VerifySignature(alg, key, "inpuT", sig)) << alg;
    std::string flipped = sig;
    // One bit changes and the length stays, so the refusal comes from the signature's content and
    // not from its size.
    flipped[flipped.size() / 2] ^= 1;
    EXPECT_FALSE(oidc::VerifySignature(alg, key, "input", flipped)) << alg;
    // The RSA algorithms all fit the same key, so here the padding and digest alone must tell them
    // apart: an RS256 signature has to fail as PS256 and as RS384.
    for (std::string_view other : oidc::kSupportedAlgorithms) {
      if (other == alg) continue;
      EXPECT_FALSE(oidc::VerifySignature(other, key, "input", sig)) << alg << " as " << other;
    }
  }
  EXPECT_FALSE(oidc::VerifySignature("HS256", MakeKey("k", "RS256").key, "input", "x"));
}

TEST(Signatures, KeySetLeavesOutWhatItCannotUse) {
  const TestKey rs = MakeKey("rs", "RS256");
  // After the good key come entries to be passed over: a symmetric key, an EC key with one-byte
  // coordinates, an RSA key meant for encryption, an RSA key with a three-byte modulus, and a
  // number in place of an object. None of them spoils the set, whereas a document without "keys"
  // or one that is not JSON fails as a whole.
  const std::string doc = R"({"keys":[)" + rs.JWK() +
                          R"(,{"kty":"oct","k":"AAAA"},{"kty":"EC","crv":"P-256","x":"AA","y":"AA"},)"
                          R"({"kty":"RSA","use":"enc","n":"AQAB","e":"AQAB"},)"
                          R"({"kty":"RSA","kid":"small","n":"AQAB","e":"AQAB"},7]})";
  auto keys = oidc::ParseKeySet(doc);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().kid, "rs");
  EXPECT_FALSE(oidc::ParseKeySet(R"({"nokeys":[]})"));
  EXPECT_FALSE(oidc::ParseKeySet("not json"));
}

class VerifierTest : public ::testing::Test {
 protected:
  oidc::Verifier MakeVerifier(std::vector<std::string> algs = {"RS256", "ES256", "PS256"},
                              std::string client = kClient) {
    // Each verifier gets a key set of its own, which starts with nothing kept and fetches at its
    // first use. The provider's fetch count runs on across the verifiers of one test.
    return oidc::Verifier(kIssuer, std::move(client), std::move(algs),
                          std::make_shared<oidc::RemoteKeySet>(provider_.url("/jwks")));
  }
  // Read once, so that the claims and the check use the same instant and the cases one second
  // beside a limit do not depend on the test's speed.
  const std::time_t now_ = std::time(nullptr);
  Provider provider_;
};

TEST_F(VerifierTest, AcceptsAndRefuses) {
  const TestKey rs = MakeKey("rs", "RS256"), es = MakeKey("es", "ES256"), ps = MakeKey("ps", "PS256");
  // `other` is never served. `nokid` is served without a key id and signs tokens without one, so
  // its key must be found by trying.
  const TestKey other = MakeKey("other", "ES256"), nokid = MakeKey("", "ES256");
  provider_.Serve(KeySet({&rs, &es, &ps, &nokid}));
  const oidc::Verifier verifier = MakeVerifier();
  const std::string good = Claims(now_ + 300);

  for (const TestKey* k : {&rs, &es, &ps, &nokid}) {
    auto token = verifier.Verify(Token(*k, good), now_);
    ASSERT_TRUE(token) << k->alg << " " << token.error();
    EXPECT_EQ(token->nonce, "n-1");
    EXPECT_EQ(token->subject, "alice");
  }
  const std::string several = Claims(now_ + 300, R"(["x","lanyard-client"])");
  // The cases at 59 seconds pair with those at 61 in the refused table and enclose the leeway for
  // "nbf" and "iat". "exp" gets none: a token one second past it is refused.
  struct Accepted {
    const char* what;
    std::string claims;
  } accepted[] = {
      {"several audiences, azp ours", Edited(several, "azp", R"("lanyard-client")")},
      {"one audience in a list, no azp", Claims(now_ + 300, R"(["lanyard-client"])")},
      {"one audience, azp ours", Edited(good, "azp", R"("lanyard-client")")},
      {"nbf within the leeway", Edited(good, "nbf", std::to_string(now_ + 59))},
      {"iat within the leeway", Edited(good, "iat", std::to_string(now_ + 59))},
  };
  for (const Accepted& a : accepted) {
    auto token = verifier.Verify(Token(es, a.claims), now_);
    EXPECT_TRUE(token) << a.what << ": " << token.error();
  }

  // Signed properly unless the case is about the signature, so that the claims decide. "kid of
  // another key" is signed by a served key but names a different one, and "other issuer" differs
  // by a trailing slash only, so the issuer must match exactly.
  struct Refused {
    const char* what;
    std::string token;
  } refused[] = {
      {"signed by a key not in the set", Token(other, good)},
      {"kid of another key", Token(es, good, R"({"alg":"ES256","kid":"rs"})")},
      {"algorithm not allowed", Token(MakeKey("es", "ES384"), good)},
      {"alg none", protocol::Base64URL(R"({"alg":"none"})") + "." + protocol::Base64URL(good) + "."},
      {"other issuer", Token(es, R"({"iss":"https://op.lanyard.test/","aud":"lanyard-client","exp":)" + std::to_string(now_ + 300) + "}")},
      {"wrong audience", Token(es, Claims(now_ + 300, R"("someone-else")"))},
      {"audience list without us", Token(es, Claims(now_ + 300, R"(["a","b"])"))},
      {"expired", Token(es, Claims(now_ - 1))},
      {"no exp", Token(es, R"({"iss":"https://op.lanyard.test","aud":"lanyard-client"})")},
      {"nbf beyond the leeway", Token(es, Claims(now_ + 300, R"("lanyard-client")", ",\"nbf\":" + std::to_string(now_ + 61)))},
      {"several audiences, no azp", Token(es, several)},
      {"several audiences, azp another", Token(es, Edited(several, "azp", R"("x")"))},
      {"one audience, azp another", Token(es, Edited(good, "azp", R"("x")"))},
      {"azp not a text", Token(es, Edited(good, "azp", "7"))},
      {"no iat", Token(es, Edited(good, "iat", ""))},
      {"iat beyond the leeway", Token(es, Edited(good, "iat", std::to_string(now_ + 61)))},
      {"iat not a number", Token(es, Edited(good, "iat", R"("0")"))},
      {"no sub", Token(es, Edited(good, "sub", ""))},
      {"empty sub", Token(es, Edited(good, "sub", R"("")"))},
      {"sub not a text", Token(es, Edited(good, "sub", "7"))},
      {"not compact", "{\"payload\":\"x\",\"signatures\":[]}"},
      {"two parts", "a.b"},
  };
  for (const Refused& r : refused) EXPECT_FALSE(verifier.Verify(r.token, now_)) << r.what;

  // The audience is the empty text as well, so a plain comparison would find the two equal; the
  // empty client id must be refused by itself.
  EXPECT_FALSE(MakeVerifier({"RS256", "ES256", "PS256"}, "").Verify(Token(es, Claims(now_ + 300, R"("")")), now_))
      << "an empty client id accepts nothing";
  EXPECT_FALSE(MakeVerifier({"RS256"}).Verify(Token(es, good), now_)) << "RS256 alone";
}

TEST_F(VerifierTest, RefetchesOnlyWhenNoKeptKeyVerifiesAndTheCopyIsStaleOrLacksTheKeyId) {
  const TestKey a = MakeKey("a", "ES256"), b = MakeKey("b", "ES256");
  provider_.Serve(KeySet({&a}), "max-age=3600");
  const oidc::Verifier verifier = MakeVerifier();
  const std::string claims = Claims(now_ + 300);

  EXPECT_TRUE(verifier.Verify(Token(a, claims), now_));
  EXPECT_TRUE(verifier.Verify(Token(a, claims), now_));
  EXPECT_EQ(provider_.fetches_, 1) << "fetched when first needed, then kept";

  // While the kept copy is fresh, only a key id it lacks fetches the set
  // again (the provider rolled its keys), and not twice within a minute.
  const TestKey c = MakeKey("c", "ES256"), unnamed = MakeKey("", "ES256");
  provider_.Serve(KeySet({&a, &b, &c, &unnamed}), "max-age=3600");
  // Signed by `c`, which the provider now serves, but naming `a`. The kept copy is fresh and has
  // an `a`, so nothing is fetched and the token fails.
  EXPECT_FALSE(verifier.Verify(Token(c, claims, R"({"alg":"ES256","kid":"a"})"), now_)) << "a kept key id";
  EXPECT_FALSE(verifier.Verify(Token(unnamed, claims), now_)) << "no key id";
  EXPECT_EQ(provider_.fetches_, 1);
  EXPECT_TRUE(verifier.Verify(Token(b, claims), now_)) << "an unknown key id";
  EXPECT_EQ(provider_.fetches_, 2);
  EXPECT_FALSE(verifier.Verify(Token(MakeKey("d", "ES256"), claims), now_)) << "another one, within the minute";
  EXPECT_EQ(provider_.fetches_, 2);

  // A stale copy (no-store) is fetched again once per failing verification.
  provider_.Serve(KeySet({&a, &b}), "no-store");
  // Starts without kept keys, hence the third fetch. Its copy is stale at once, but staleness
  // alone fetches nothing: a token that a kept key verifies is accepted without asking.
  const oidc::Verifier fresh = MakeVerifier();
  EXPECT_TRUE(fresh.Verify(Token(b, claims), now_));
  EXPECT_EQ(provider_.fetches_, 3);
  provider_.Serve(KeySet({&b}), "no-store");
  EXPECT_TRUE(fresh.Verify(Token(b, claims), now_)) << "kept keys first";
  EXPECT_EQ(provider_.fetches_, 3);
  EXPECT_FALSE(fresh.Verify(Token(MakeKey("e", "ES256"), claims), now_));
  EXPECT_EQ(provider_.fetches_, 4) << "one fetch for one verification";
  // The fetch for `e` replaced the kept keys with `b` alone, so `a` is gone although it was held
  // before. The copy is stale again, which costs the fifth fetch.
  EXPECT_FALSE(fresh.Verify(Token(a, claims), now_)) << "the refetched set no longer holds a";
  EXPECT_EQ(provider_.fetches_, 5);
}

TEST_F(VerifierTest, UnknownKeyIdsFetchAgainOncePerInterval) {
  const TestKey a = MakeKey("a", "ES256"), b = MakeKey("b", "ES256"), c = MakeKey("c", "ES256");
  provider_.Serve(KeySet({&a}), "max-age=3600");
  const oidc::Verifier verifier(kIssuer, kClient, {"ES256"},
                                std::make_shared<oidc::RemoteKeySet>(provider_.url("/jwks"), 1s));
  const std::string claims = Claims(now_ + 300);
  ASSERT_TRUE(verifier.Verify(Token(a, claims), now_));
  provider_.Serve(KeySet({&a, &b}), "max-age=3600");
  // The first load does not start the interval: the unknown id `b` fetches right after it. That
  // second fetch does, so `c` has to wait.
  EXPECT_TRUE(verifier.Verify(Token(b, claims), now_));
  EXPECT_EQ(provider_.fetches_, 2);
  provider_.Serve(KeySet({&a, &b, &c}), "max-age=3600");
  // Just over the interval of one second given to the key set above; a shorter sleep would leave
  // `c` refused without a fetch.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(verifier.Verify(Token(c, claims), now_)) << "the interval has passed";
  EXPECT_EQ(provider_.fetches_, 3);
}

TEST_F(VerifierTest, OneFetchAtATimeForConcurrentCallers) {
  const TestKey a = MakeKey("a", "ES256"), b = MakeKey("b", "ES256");
  // Served without a caching header, so the copy is stale as soon as it arrives and the second
  // round may fetch again.
  provider_.Serve(KeySet({&a}));
  const oidc::Verifier verifier = MakeVerifier();
  const std::string claims = Claims(now_ + 300);
  constexpr int kCallers = 8;

  // Holds the provider's answer while the callers pile up behind the first fetch, then lets it go
  // and expects each of them to succeed.
  auto concurrently = [&](const TestKey& signer) {
    provider_.hold_ = true;
    provider_.gate_.Close();
    std::vector<std::future<bool>> results;
    for (int i = 0; i < kCallers; ++i) {
      // launch::async gives each caller a thread. A deferred call would run only at get(), after
      // the gate has opened, and no request would ever wait there. Capturing by reference works
      // because the results are collected before the lambda returns.
      results.push_back(std::async(std::launch::async, [&] { return bool(verifier.Verify(Token(signer, claims), now_)); }));
    }
    EXPECT_TRUE(provider_.gate_.AwaitWaiting(1));
    std::this_thread::sleep_for(200ms);  // the other callers arrive and wait
    provider_.gate_.Open();
    for (auto& r : results) EXPECT_TRUE(r.get());
  };
  concurrently(a);
  EXPECT_EQ(provider_.fetches_, 1);
  provider_.Serve(KeySet({&a, &b}));
  concurrently(b);
  EXPECT_EQ(provider_.fetches_, 2);
}

TEST_F(VerifierTest, UnreachableKeySetFailsEveryWaiter) {
  // Relies on nothing listening at port 1 of the loopback address. The error must name the fetch,
  // which tells an unreachable provider from a bad signature.
  oidc::Verifier verifier(kIssuer, kClient, {"ES256"}, std::make_shared<oidc::RemoteKeySet>("http://127.0.0.1:1/jwks"));
  const TestKey a = MakeKey("a", "ES256");
  auto token = verifier.Verify(Token(a, Claims(now_ + 300)), now_);
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().find("fetching keys"), std::string::npos) << token.error();
}

// One token request per exchange, authenticated the configured way only,
// with the code verifier.
TEST(Exchange, OneRequestTheConfiguredWay) {
  struct Case {
    oidc::TokenAuth auth;
    bool provider_only_basic;
    bool ok;
  } cases[] = {
      {oidc::TokenAuth::kBasic, true, true},
      {oidc::TokenAuth::kPost, false, true},
      {oidc::TokenAuth::kBasic, false, false},
      {oidc::TokenAuth::kPost, true, false},
  };
  for (const Case& c : cases) {
    const bool basic = c.auth == oidc::TokenAuth::kBasic;
    SCOPED_TRACE(std::string(basic ? "basic" : "post") + " at a provider for " + (c.provider_only_basic ? "basic" : "post"));
    // A new provider for each case, so that the request count starts at zero.
    Provider provider;
    provider.only_basic_ = c.provider_only_basic;
    oidc::OAuth2Client client(
        {kClient, "s3cr:t", provider.url("/auth"), provider.url("/token"), "", {"openid"}, c.auth});
    auto token = client.Exchange("good", kVerifier);
    EXPECT_EQ(bool(token), c.ok);
    // Also 1 where the provider refuses the method, which shows that the client does not try the
    // other one.
    EXPECT_EQ(provider.token_requests_, 1);
    EXPECT_EQ(provider.last_verifier_, kVerifier);
    // The id and secret are form-encoded before they are joined, so the colon inside "s3cr:t"
    // becomes %3A and the one left over separates the two. With form fields the header must be
    // absent.
    EXPECT_EQ(provider.last_authorization_, basic ? "Basic " + protocol::Base64Std("lanyard-client:s3cr%3At") : "");
    if (c.ok) {
      EXPECT_EQ(token->access_token, "at");
      EXPECT_EQ(token->id_token, "the-token");
    }
    // A refused code costs exactly one more request, even where the client authentication was
    // accepted.
    EXPECT_FALSE(client.Exchange("bad", kVerifier));
    EXPECT_EQ(provider.token_requests_, 2);
  }
}

TEST(Exchange, TheMethodFromTheSettingOrTheProvider) {
  EXPECT_EQ(oidc::ParseTokenAuth("client_secret_basic"), oidc::TokenAuth::kBasic);
  EXPECT_EQ(oidc::ParseTokenAuth("client_secret_post"), oidc::TokenAuth::kPost);
  // The names match exactly: another letter case or a trailing blank gives nothing.
  for (const char* other : {"", "basic", "Client_Secret_Basic", "client_secret_jwt", "none", "client_secret_post "}) {
    EXPECT_EQ(oidc::ParseTokenAuth(other), std::nullopt) << other;
  }
  using List = std::optional<std::vector<std::string>>;
  // A missing list and an empty one differ: the first means Basic, the second form fields. The
  // empty one is spelled out as a vector so that the optional holds a value. Where both methods
  // are listed, Basic wins wherever it stands.
  struct Case {
    List supported;
    oidc::TokenAuth want;
  } cases[] = {
      {std::nullopt, oidc::TokenAuth::kBasic},
      {List({"private_key_jwt", "client_secret_basic", "client_secret_post"}), oidc::TokenAuth::kBasic},
      {List({"client_secret_post", "private_key_jwt"}), oidc::TokenAuth::kPost},
      {List(std::vector<std::string>()), oidc::TokenAuth::kPost},
  };
  for (const Case& c : cases) EXPECT_EQ(oidc::ChooseTokenAuth(c.supported), c.want);
}

TEST(Discovery, EndpointsMustBeHTTPSButOnLoopback) {
  struct Case {
    const char* url;
    bool secure;
  } cases[] = {
      {"https://op.example/token", true},
      {"HTTPS://op.example:8443/token?x=1", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://[::1]/token", true},
      {"http://localhost/token", true},
      {"http://LocalHost:9/token", true},
      {"http://op.example/token", false},
      {"http://127.0.0.2/token", false},
      {"http://10.0.0.1/token", false},
      {"http://localhost.example/token", false},
      {"http://127.0.0.1.example/token", false},
      {"http://127.0.0.1@op.example/token", false},
      {"http://op.example#@127.0.0.1/token", false},
      {"ftp://op.example/token", false},
      {"https:op.example/token", false},
      {"/token", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(oidc::IsSecureEndpoint(c.url), c.secure) << c.url;

  Provider provider;
  const std::string issuer = provider.url("");
  // `extra` goes in before the closing brace and brings its own leading comma.
  auto document = [&](std::string_view token_endpoint, std::string_view jwks_uri, std::string extra = "") {
    return R"({"issuer":")" + issuer + R"(","authorization_endpoint":"https://op.example/auth","token_endpoint":")" +
           std::string(token_endpoint) + R"(","jwks_uri":")" + std::string(jwks_uri) + "\"" + extra + "}";
  };
  provider.ServeDiscovery(document("https://op.example/token", issuer + "/jwks",
                                   R"(,"token_endpoint_auth_methods_supported":["client_secret_post",7])"));
  auto found = oidc::Discover(issuer);
  ASSERT_TRUE(found) << found.error();
  // The 7 in the list is dropped and the text beside it kept; an odd entry does not fail the
  // discovery.
  EXPECT_EQ(found->token_endpoint_auth_methods, (std::vector<std::string>{"client_secret_post"}));
  provider.ServeDiscovery(document("https://op.example/token", issuer + "/jwks"));
  found = oidc::Discover(issuer);
  ASSERT_TRUE(found) << found.error();
  // Nothing rather than an empty list, since ChooseTokenAuth() treats the two differently.
  EXPECT_EQ(found->token_endpoint_auth_methods, std::nullopt);

  // One plain http endpoint on a foreign host fails the whole discovery, and the error names the
  // member at fault.
  provider.ServeDiscovery(document("http://op.example/token", issuer + "/jwks"));
  found = oidc::Discover(issuer);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("\"token_endpoint\" is not an https address"), std::string::npos) << found.error();
  provider.ServeDiscovery(document("https://op.example/token", "http://op.example/jwks"));
  found = oidc::Discover(issuer);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("\"jwks_uri\" is not an https address"), std::string::npos) << found.error();
}

TEST(Fetch, BoundsTheAnswer) {
  Provider provider;
  // One byte over the limit. The key set route serves as the source because it sends back any text
  // it is given.
  provider.Serve(std::string(oidc::kMaxAnswerBody + 1, ' '));
  auto answer = oidc::Get(provider.url("/jwks"));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("larger than"), std::string::npos);
  EXPECT_FALSE(oidc::Get("file:///etc/passwd"));
  // Form encoding, not plain percent encoding: a blank becomes "+", so a real "+" must become %2B
  // to stay distinct, while "~" is left alone.
  EXPECT_EQ(oidc::FormEscape("a b+/~"), "a+b%2B%2F~");
}

}  // namespace
