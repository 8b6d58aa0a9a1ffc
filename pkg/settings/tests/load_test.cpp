/*
 * Runs Load against small maps in place of the process's environment, so no test depends on
 * variables set on the machine or changes them. The tests cover the defaults, the path derived for
 * the encryption key, values that are accepted, the exact refusal lines, and the admin port 0. A
 * changed default, range or wording in the loader has to be changed here too.
 */
#include "pkg/settings/load.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace settings {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

std::expected<Settings, Refusal> LoadFrom(const Variables& variables) {
  // The map is captured by reference, which holds because Load uses the function only while it
  // runs and the Settings it returns keeps none of it.
  return Load([&variables](std::string_view name) -> std::optional<std::string> {
    // The map's std::less<> lets find take a string_view directly, without building a string. An
    // entry with empty text is returned as set, which keeps the difference from an absent one.
    if (auto it = variables.find(name); it != variables.end()) return it->second;
    return std::nullopt;
  });
}

TEST(LoadSettings, AbsentVariablesTakeTheDefaults) {
  auto s = LoadFrom({});
  // The refusal's line is printed on failure, so the log names the variable at fault. Stopping
  // here also matters because the checks below read through `s`, which holds no Settings after a
  // refusal.
  ASSERT_TRUE(s) << s.error().line;
  EXPECT_EQ(s->issuer, "");
  EXPECT_EQ(s->listener.address, ":443");
  EXPECT_TRUE(s->listener.use_tls);
  EXPECT_EQ(s->listener.max_connections, 10000u);
  // Without the variable the optional holds nothing, not a number, so whoever uses it can tell
  // that no limit was given.
  EXPECT_FALSE(s->listener.max_connections_per_client);
  EXPECT_EQ(s->listener.handler_threads, 256u);
  EXPECT_EQ(s->records.signing_key_file, "/var/psso/jwks.json");
  EXPECT_EQ(s->records.devices, "/var/psso/devices");
  EXPECT_EQ(s->endpoints.token, "/token");
  EXPECT_EQ(s->endpoints.apple_site_association, "/.well-known/apple-app-site-association");
  // LANYARD_LDAP_URI without quotes is the build's macro, the same one Load starts from, so this
  // holds for any build whose default passes the URI check.
  EXPECT_EQ(s->directory.uri, LANYARD_LDAP_URI);
  EXPECT_EQ(s->directory.checks, 32u);
  EXPECT_EQ(s->directory.tls_identity, "LDAP Client");
  EXPECT_EQ(s->sign_in.provider, "https://accounts.google.com");
  EXPECT_EQ(s->sign_in.scope, "openid, profile");
  EXPECT_FALSE(s->sign_in.token_auth);
  EXPECT_EQ(s->sign_in.threads, 16u);
  EXPECT_EQ(s->nonces.rate, 50u);
  EXPECT_EQ(s->nonces.burst, 500u);
  EXPECT_EQ(s->nonces.records, 100000u);
  EXPECT_EQ(s->nonces.sweep_interval, std::chrono::seconds(60));
  EXPECT_EQ(s->listener.drain, std::chrono::seconds(0));
  EXPECT_FALSE(s->enrollment.sign_in);
  EXPECT_EQ(s->enrollment.auth_url_path, "/auth");
  EXPECT_EQ(s->admin.address, "");
  EXPECT_EQ(s->store.database, "");
  EXPECT_EQ(s->store.connections, 8u);
  EXPECT_TRUE(s->nonces.check);
  EXPECT_EQ(s->refresh.lifetime, std::chrono::seconds(60000));
  EXPECT_EQ(s->refresh.family_lifetime, std::chrono::seconds(1209600));
  EXPECT_EQ(s->directory.groups_attribute, "");
  EXPECT_FALSE(s->encrypted_password.on);
  EXPECT_EQ(s->encrypted_password.apv_prefix, "APPLEEMBEDDED");
  EXPECT_EQ(s->encrypted_password.audience, "");
  // No default for this path is written in settings.h: it comes from the directory of the default
  // signing key, "/var/psso/jwks.json".
  EXPECT_EQ(s->records.encryption_key_file, "/var/psso/encryption_key.json");
  EXPECT_EQ(s->clock_skew, std::chrono::seconds(60));
}

TEST(LoadSettings, EncryptionKeyLiesBesideTheSigningKeyUnlessNamed) {
  // Only the directory is taken over; the file name "keys.json" plays no part in the result.
  auto beside = LoadFrom({{"PSSO_JWKSFILEPATH", "/srv/psso/keys.json"}});
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->records.encryption_key_file, "/srv/psso/encryption_key.json");
  // With no slash in the signing key's path there is no directory to copy, so the result is a bare
  // file name too.
  auto here = LoadFrom({{"PSSO_JWKSFILEPATH", "jwks.json"}});
  ASSERT_TRUE(here);
  EXPECT_EQ(here->records.encryption_key_file, "encryption_key.json");
  // The variable is read after the path is derived and replaces it whole, directory included.
  auto named = LoadFrom({{"LANYARD_ENCRYPTION_KEY_PATH", "/etc/psso/enc.json"}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->records.encryption_key_file, "/etc/psso/enc.json");
}

TEST(LoadSettings, SetVariablesAreTakenAsTyped) {
  // Several values sit on the edge of their range and must still pass: 86400 for the sweep, 300
  // for the drain, 315360000 for the refresh family and 0 for the clock skew. The admin port 9100
  // differs from the public 8443, as it must.
  auto s = LoadFrom({
      {"PSSO_ISSUER", "idp.example.com"},
      {"USE_HTTPS", "false"},
      {"PSSO_ADDRESS", "127.0.0.1:8443"},
      {"PSSO_SCOPE", ""},  // set, though empty
      {"PSSO_KEYPATH", "/srv/keys"},
      {"PSSO_ENDPOINTREGISTER", "/enroll"},
      {"LANYARD_LDAP_URI", "ldaps://ldap.example.com:6360"},
      {"LANYARD_MAX_CONNECTIONS_PER_CLIENT", "7"},
      {"LANYARD_NONCE_SWEEP_SECONDS", "86400"},
      {"LANYARD_SHUTDOWN_DRAIN_SECONDS", "300"},
      {"LANYARD_OIDC_TOKEN_AUTH", "client_secret_post"},
      {"LANYARD_ENROLLMENT_SIGN_IN", "true"},
      {"LANYARD_ADMIN_ADDRESS", "127.0.0.1:9100"},
      {"LANYARD_SIGN_IN_BURST", "3"},
      {"LANYARD_STORE", "host=db.example.com dbname=lanyard"},
      {"LANYARD_STORE_CONNECTIONS", "20"},
      {"LANYARD_NONCE_CHECK", "false"},
      {"LANYARD_REFRESH_SECONDS", "30"},
      {"LANYARD_REFRESH_FAMILY_SECONDS", "315360000"},
      {"LANYARD_LDAP_GROUPS_ATTRIBUTE", "memberOf"},
      {"LANYARD_ENCRYPTED_PASSWORD", "true"},
      {"LANYARD_ASSERTION_APV_PREFIX", "OTHERPREFIX"},
      {"LANYARD_ASSERTION_AUDIENCE", "060798FF-814E-4C38-97F8-28C954B7E058"},
      {"LANYARD_CLOCK_SKEW_SECONDS", "0"},
  });
  ASSERT_TRUE(s) << s.error().line;
  EXPECT_EQ(s->issuer, "idp.example.com");
  EXPECT_FALSE(s->listener.use_tls);
  EXPECT_EQ(s->listener.address, "127.0.0.1:8443");
  // The default "openid, profile" is gone: a text variable that is set but empty counts as a
  // value.
  EXPECT_EQ(s->sign_in.scope, "");
  EXPECT_EQ(s->records.keys, "/srv/keys");
  EXPECT_EQ(s->endpoints.registration, "/enroll");
  EXPECT_EQ(s->directory.uri, "ldaps://ldap.example.com:6360");
  // An optional equals a plain number only when it holds that number, so this also shows that a
  // value was stored.
  EXPECT_EQ(s->listener.max_connections_per_client, 7u);
  EXPECT_EQ(s->nonces.sweep_interval, std::chrono::seconds(86400));
  EXPECT_EQ(s->listener.drain, std::chrono::seconds(300));
  EXPECT_EQ(s->sign_in.token_auth, oidc::TokenAuth::kPost);
  EXPECT_TRUE(s->enrollment.sign_in);
  EXPECT_EQ(s->admin.address, "127.0.0.1:9100");
  EXPECT_EQ(s->sign_in.burst, 3u);
  // This text passes as a database because it contains '='; it does not start with a postgresql
  // scheme.
  EXPECT_EQ(s->store.database, "host=db.example.com dbname=lanyard");
  EXPECT_EQ(s->store.connections, 20u);
  EXPECT_FALSE(s->nonces.check);
  EXPECT_EQ(s->refresh.lifetime, std::chrono::seconds(30));
  EXPECT_EQ(s->refresh.family_lifetime, std::chrono::seconds(315360000));
  EXPECT_EQ(s->directory.groups_attribute, "memberOf");
  EXPECT_TRUE(s->encrypted_password.on);
  EXPECT_EQ(s->encrypted_password.apv_prefix, "OTHERPREFIX");
  EXPECT_EQ(s->encrypted_password.audience, "060798FF-814E-4C38-97F8-28C954B7E058");
  EXPECT_EQ(s->clock_skew, std::chrono::seconds(0));
}

TEST(LoadSettings, RefusalsNameTheVariable) {
  // Each entry pairs an environment with the whole line expected, so the wording is fixed as well
  // as the variable's name. The bad counts cover zero, a leading blank, empty text, a plus sign,
  // letters and a number past 64 bits. The seconds go one past each upper limit tried, as in 86401
  // and 301, and below the lower one. The admin cases meet the public port in three ways: the
  // default ":443", port 80 when the address is empty and TLS is off, and an explicit ":8443".
  const struct {
    Variables variables;
    const char* line;
  } cases[] = {
      {{{"LANYARD_OIDC_TOKEN_AUTH", "private_key_jwt"}},
       "LANYARD_OIDC_TOKEN_AUTH must be client_secret_basic or client_secret_post"},
      {{{"LANYARD_LDAP_URI", "ldap://plain.example.com"}},
       "Directory refused: LANYARD_LDAP_URI \"ldap://plain.example.com\": the scheme is not ldaps; give "
       "ldaps://host or ldaps://host:port"},
      {{{"LANYARD_ENROLLMENT_SIGN_IN", "TRUE"}}, "Setting refused: LANYARD_ENROLLMENT_SIGN_IN: want true or empty"},
      {{{"LANYARD_MAX_CONNECTIONS", "0"}}, "Setting refused: LANYARD_MAX_CONNECTIONS: want a whole number from 1 up"},
      {{{"LANYARD_MAX_CONNECTIONS_PER_CLIENT", " 5"}},
       "Setting refused: LANYARD_MAX_CONNECTIONS_PER_CLIENT: want a whole number from 1 up"},
      {{{"LANYARD_HANDLER_THREADS", ""}}, "Setting refused: LANYARD_HANDLER_THREADS: want a whole number from 1 up"},
      {{{"LANYARD_SIGN_IN_RATE", "+60"}}, "Setting refused: LANYARD_SIGN_IN_RATE: want a whole number from 1 up"},
      {{{"LANYARD_DIRECTORY_CHECKS", "many"}},
       "Setting refused: LANYARD_DIRECTORY_CHECKS: want a whole number from 1 up"},
      {{{"LANYARD_NONCE_RECORDS", "99999999999999999999999"}},
       "Setting refused: LANYARD_NONCE_RECORDS: want a whole number from 1 up"},
      {{{"LANYARD_NONCE_SWEEP_SECONDS", "86401"}},
       "Setting refused: LANYARD_NONCE_SWEEP_SECONDS: want a whole number of seconds from 1 to 86400"},
      {{{"LANYARD_NONCE_SWEEP_SECONDS", "1m"}},
       "Setting refused: LANYARD_NONCE_SWEEP_SECONDS: want a whole number of seconds from 1 to 86400"},
      {{{"LANYARD_SHUTDOWN_DRAIN_SECONDS", "301"}},
       "Setting refused: LANYARD_SHUTDOWN_DRAIN_SECONDS: want a whole number of seconds from 0 to 300"},
      {{{"LANYARD_SHUTDOWN_DRAIN_SECONDS", "-1"}},
       "Setting refused: LANYARD_SHUTDOWN_DRAIN_SECONDS: want a whole number of seconds from 0 to 300"},
      {{{"LANYARD_NONCE_SWEEP_SECONDS", "0"}},
       "Setting refused: LANYARD_NONCE_SWEEP_SECONDS: want a whole number of seconds from 1 to 86400"},
      {{{"LANYARD_NONCE_CHECK", ""}}, "Setting refused: LANYARD_NONCE_CHECK: want true or false"},
      {{{"LANYARD_NONCE_CHECK", "off"}}, "Setting refused: LANYARD_NONCE_CHECK: want true or false"},
      {{{"LANYARD_REFRESH_SECONDS", "0"}},
       "Setting refused: LANYARD_REFRESH_SECONDS: want a whole number of seconds from 1 to 315360000"},
      {{{"LANYARD_REFRESH_FAMILY_SECONDS", "99999999999999999999"}},
       "Setting refused: LANYARD_REFRESH_FAMILY_SECONDS: want a whole number of seconds from 1 to 315360000"},
      {{{"LANYARD_CLOCK_SKEW_SECONDS", "-1"}},
       "Setting refused: LANYARD_CLOCK_SKEW_SECONDS: want a whole number of seconds from 0 to 86400"},
      {{{"LANYARD_CLOCK_SKEW_SECONDS", "00"}},
       "Setting refused: LANYARD_CLOCK_SKEW_SECONDS: want a whole number of seconds from 0 to 86400"},
      {{{"LANYARD_ADMIN_ADDRESS", "127.0.0.1"}},
       "LANYARD_ADMIN_ADDRESS: \"127.0.0.1\" is not host:port with a port from 0 to 65535"},
      {{{"LANYARD_ADMIN_ADDRESS", "127.0.0.1:443"}}, "LANYARD_ADMIN_ADDRESS: port 443 is the public listener's"},
      {{{"LANYARD_ADMIN_ADDRESS", "127.0.0.1:80"}, {"PSSO_ADDRESS", ""}, {"USE_HTTPS", "no"}},
       "LANYARD_ADMIN_ADDRESS: port 80 is the public listener's"},
      {{{"LANYARD_ADMIN_ADDRESS", "[::1]:8443"}, {"PSSO_ADDRESS", ":8443"}},
       "LANYARD_ADMIN_ADDRESS: port 8443 is the public listener's"},
      // The text may hold a password: the line does not repeat it.
      {{{"LANYARD_STORE", "mysql://lanyard:secret@db"}},
       "Setting refused: LANYARD_STORE: want a postgresql:// URI, libpq key=value text, or empty"},
      {{{"LANYARD_STORE_CONNECTIONS", "0"}},
       "Setting refused: LANYARD_STORE_CONNECTIONS: want a whole number from 1 up"},
      {{{"LANYARD_LDAP_GROUPS_ATTRIBUTE", "-memberOf"}},
       "Setting refused: LANYARD_LDAP_GROUPS_ATTRIBUTE: want an attribute name: a letter, then letters, digits and '-'"},
      {{{"LANYARD_LDAP_GROUPS_ATTRIBUTE", "memberOf cn"}},
       "Setting refused: LANYARD_LDAP_GROUPS_ATTRIBUTE: want an attribute name: a letter, then letters, digits and '-'"},
      {{{"LANYARD_ENCRYPTED_PASSWORD", "1"}}, "Setting refused: LANYARD_ENCRYPTED_PASSWORD: want true or empty"},
      // The first refused value, in the order the loader checks them.
      {{{"LANYARD_NONCE_RATE", "x"}, {"LANYARD_MAX_CONNECTIONS", "x"}},
       "Setting refused: LANYARD_MAX_CONNECTIONS: want a whole number from 1 up"},
      {{{"LANYARD_ENROLLMENT_SIGN_IN", "yes"}, {"LANYARD_OIDC_TOKEN_AUTH", "none"}},
       "LANYARD_OIDC_TOKEN_AUTH must be client_secret_basic or client_secret_post"},
  };
  for (const auto& c : cases) {
    // The cases share the checks below, so the trace puts the expected line into a failure message
    // to show which case broke.
    SCOPED_TRACE(c.line);
    auto s = LoadFrom(c.variables);
    // Reading error() is valid only when there is no value, so the test must stop here if Load
    // accepted the case. The cases after it are then not run.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().line, c.line);
    // Load sets only the line of a Refusal, so the status is the struct's default.
    EXPECT_EQ(s.error().status, 255);
  }
}

TEST(LoadSettings, AnAdminPortOfZeroIsNeverThePublicOne) {
  // Both ports are 0 and so equal as numbers, yet the address is accepted: 0 asks the system for a
  // free port, and the comparison is skipped for it. Any other shared number, such as 443, is
  // refused.
  auto s = LoadFrom({{"LANYARD_ADMIN_ADDRESS", "127.0.0.1:0"}, {"PSSO_ADDRESS", ":0"}});
  ASSERT_TRUE(s) << s.error().line;
}

}  // namespace
}  // namespace settings
