// The server's settings as one value: every variable of the environment that
// the server reads, typed, each with its default written here once. Load
// (pkg/settings/load.h) fills it at start and checks every value; app hands
// each component the part it uses. Nothing else reads the environment.
#ifndef LANYARD_PKG_SETTINGS_SETTINGS_H_
#define LANYARD_PKG_SETTINGS_SETTINGS_H_

#include "pkg/oidc/oauth2.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace settings {

// The public listener.
struct Listener {
  std::string address = ":443";  // PSSO_ADDRESS: host:port
  bool use_tls = true;           // USE_HTTPS: "true" is on, anything else off
  std::string private_key_path = "/etc/psso/privkey.pem";           // PSSO_TLSPRIVATEKEYPATH
  std::string certificate_chain_path = "/etc/psso/fullchain.pem";  // PSSO_TLSCERTIFICATECHAINPATH
  std::size_t max_connections = 10000;  // LANYARD_MAX_CONNECTIONS, before the descriptor limit lowers it
  // LANYARD_MAX_CONNECTIONS_PER_CLIENT; nothing: half the connection limit.
  std::optional<std::size_t> max_connections_per_client;
  std::size_t handler_threads = 256;  // LANYARD_HANDLER_THREADS
  std::string port_file;              // LANYARD_PORT_FILE: where the bound port is written; empty, nowhere
  // LANYARD_SHUTDOWN_DRAIN_SECONDS, 0 to 300: how long after SIGINT the
  // server still accepts and serves, /healthz answering 503, before it
  // closes its listener; 0, at once.
  std::chrono::seconds drain{0};
};

// Where each route is served; every one a path.
struct Endpoints {
  std::string jwks = "/.well-known/jwks.json";                             // PSSO_ENDPOINTJWKS
  std::string apple_site_association = "/.well-known/apple-app-site-association";  // PSSO_ENDPOINTAPPLESITEASSOC
  std::string nonce = "/nonce";                  // PSSO_ENDPOINTNONCE
  std::string registration = "/register";       // PSSO_ENDPOINTREGISTER
  std::string token = "/token";                  // PSSO_ENDPOINTTOKEN
  std::string profile = "/profile";              // PSSO_ENDPOINTPROFILE
  std::string auth = "/auth";                    // PSSO_ENDPOINTAUTH
  std::string provider_login = "/login";         // PSSO_ENDPOINTPROVIDERLOGIN
};

// The records on disk.
struct Records {
  std::string signing_key_file = "/var/psso/jwks.json";  // PSSO_JWKSFILEPATH; staged and previous keys beside it
  std::string devices = "/var/psso/devices";             // PSSO_DEVICEFILEPATH
  std::string keys = "/var/psso/keys";                   // PSSO_KEYPATH
  std::string nonces = "/var/psso/nonce";                // PSSO_NONCEPATH
  // LANYARD_ENCRYPTION_KEY_PATH: the server's encryption key record, staged
  // and previous keys beside it; unset, "encryption_key.json" in the
  // directory of signing_key_file.
  std::string encryption_key_file;
};

// Where the records live: the record files above, or a PostgreSQL database
// that several servers share.
struct Store {
  // LANYARD_STORE: empty, the record files; a postgresql:// URI or libpq
  // key=value text, that database. Holds a password: never logged.
  std::string database;
  std::size_t connections = 8;  // LANYARD_STORE_CONNECTIONS: the database connections each server keeps at most
};

// Nonces: what one client address may ask for, how many records may be kept,
// and how often the expired ones are deleted.
struct Nonces {
  std::size_t rate = 50;        // LANYARD_NONCE_RATE: a second, per client address
  std::size_t burst = 500;      // LANYARD_NONCE_BURST
  std::size_t records = 100000;  // LANYARD_NONCE_RECORDS
  std::chrono::seconds sweep_interval{60};  // LANYARD_NONCE_SWEEP_SECONDS: 1 to 86400
  // LANYARD_NONCE_CHECK: "true" or "false". On, every token request must
  // name a nonce this site handed out, live and not used before.
  bool check = true;
};

// Refresh tokens: how long one lives, and how long its family (the chain of
// tokens since a full login) may be refreshed at most.
struct Refresh {
  std::chrono::seconds lifetime{60000};            // LANYARD_REFRESH_SECONDS
  std::chrono::seconds family_lifetime{1209600};   // LANYARD_REFRESH_FAMILY_SECONDS: 14 days
};

// The directory that checks passwords.
struct Directory {
  std::string uri;  // LANYARD_LDAP_URI: ldaps://host[:port]; the build's default
  std::string tls_key = "/var/psso/ldap_private.key";         // LDAPTLS_KEY
  std::string tls_cert = "/var/psso/ldap_certificates.crt";   // LDAPTLS_CERT
  std::string tls_identity = "LDAP Client";                   // LDAPTLS_IDENTITY
  std::size_t checks = 32;  // LANYARD_DIRECTORY_CHECKS: checks at once
  // LANYARD_LDAP_GROUPS_ATTRIBUTE: the attribute of the user's own entry
  // that names its groups (memberOf); empty, the groups are not read.
  std::string groups_attribute;
};

// The password sent encrypted inside the login request (an embedded
// assertion, a JWE to the server's encryption key).
struct EncryptedPassword {
  bool on = false;  // LANYARD_ENCRYPTED_PASSWORD: "true" is on, empty off
  std::string apv_prefix = "APPLEEMBEDDED";  // LANYARD_ASSERTION_APV_PREFIX
  // LANYARD_ASSERTION_AUDIENCE: the assertion's "aud", as the Macs are
  // configured; empty, the login request's client_id.
  std::string audience;
};

// The sign-in at the upstream provider that guards registration and
// enrollment.
struct SignIn {
  std::string provider = "https://accounts.google.com";  // OIDCISSUER
  std::string client_id;      // PSSO_CLIENT_ID
  std::string client_secret;  // PSSO_CLIENT_SECRET
  std::string redirect_uri;   // PSSO_REDIRECT_URI
  std::string scope = "openid, profile";  // PSSO_SCOPE: comma-separated
  // LANYARD_OIDC_TOKEN_AUTH: "client_secret_basic" or "client_secret_post";
  // nothing (empty), as the provider's discovery document suggests.
  std::optional<oidc::TokenAuth> token_auth;
  std::size_t threads = 16;  // LANYARD_SIGN_IN_THREADS: handler threads of their own
  std::size_t rate = 60;     // LANYARD_SIGN_IN_RATE: callbacks a minute per client address
  std::size_t burst = 60;    // LANYARD_SIGN_IN_BURST: callbacks at once
};

// Apple's automated device enrollment.
struct Enrollment {
  std::string mdm_profile_url;       // PSSO_MDMPROFILEURL
  std::string mdm_app_manifest_url;  // PSSO_MDMAPPMANIFESTURL
  std::string app_config_profile;    // PSSO_APPCONFIGPROFILE
  std::string auth_url_path = "/auth";  // PSSO_AUTHURLPATH
  // LANYARD_ENROLLMENT_SIGN_IN: "true" guards the profile with a sign-in;
  // empty is off.
  bool sign_in = false;
};

// Observability.
struct Admin {
  std::string address;    // LANYARD_ADMIN_ADDRESS: host:port of /healthz and /metrics; empty, off
  std::string audit_log;  // LANYARD_AUDIT_LOG: file the audit lines are appended to; empty, off
};

struct Settings {
  std::string issuer;  // PSSO_ISSUER: the host name Macs know the server by
  Listener listener;
  Endpoints endpoints;
  Records records;
  Store store;
  Nonces nonces;
  Directory directory;
  SignIn sign_in;
  Enrollment enrollment;
  Admin admin;
  Refresh refresh;
  EncryptedPassword encrypted_password;
  // LANYARD_CLOCK_SKEW_SECONDS: how far a device's clock may be ahead of the
  // server's: each ID token's "iat" lies back by this much, so that a Mac
  // whose clock runs ahead does not find it in its future, and an encrypted
  // login's assertion may be issued this far ahead.
  std::chrono::seconds clock_skew{60};
};

}  // namespace settings

#endif  // LANYARD_PKG_SETTINGS_SETTINGS_H_
