// The server's settings: the texts taken from the environment once, during
// process initialisation, before main runs; read-only from then on. Nothing
// here is checked: each user of a setting interprets it.
#ifndef LANYARD_PKG_CONSTANTS_CONSTANTS_H_
#define LANYARD_PKG_CONSTANTS_CONSTANTS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace constants {

// The value of environment variable `key` when it is present (even if empty),
// otherwise `fallback`. The value is used unchanged.
std::string GetEnv(const char* key, std::string_view fallback);

extern const std::string LDAPTLS_KEY;  // LDAPTLS_KEY
extern const std::string LDAPTLS_CERT;  // LDAPTLS_CERT
extern const std::string LDAPTLS_IDENTITY;  // LDAPTLS_IDENTITY
extern const std::string UseHTTPS;  // USE_HTTPS
extern const std::string RedirectURI;  // PSSO_REDIRECT_URI
extern const std::string ClientID;  // PSSO_CLIENT_ID
extern const std::string ClientSecret;  // PSSO_CLIENT_SECRET
extern const std::string Scope;  // PSSO_SCOPE
extern const std::string Issuer;  // PSSO_ISSUER
extern const std::string Address;  // PSSO_ADDRESS
extern const std::string TLSPrivateKeyPath;  // PSSO_TLSPRIVATEKEYPATH
extern const std::string TLSCertificateChainPath;  // PSSO_TLSCERTIFICATECHAINPATH
extern const std::string JWKSFilepath;  // PSSO_JWKSFILEPATH
extern const std::string DeviceFilePath;  // PSSO_DEVICEFILEPATH
extern const std::string NoncePath;  // PSSO_NONCEPATH
extern const std::string KeyPath;  // PSSO_KEYPATH
extern const std::string EndpointJWKS;  // PSSO_ENDPOINTJWKS
extern const std::string EndpointAppleSiteAssoc;  // PSSO_ENDPOINTAPPLESITEASSOC
extern const std::string EndpointNonce;  // PSSO_ENDPOINTNONCE
extern const std::string EndpointRegister;  // PSSO_ENDPOINTREGISTER
extern const std::string EndpointToken;  // PSSO_ENDPOINTTOKEN
extern const std::string EndpointProfile;  // PSSO_ENDPOINTPROFILE
extern const std::string EndpointAuth;  // PSSO_ENDPOINTAUTH
extern const std::string EndpointProviderLogin;  // PSSO_ENDPOINTPROVIDERLOGIN
extern const std::string AuthURLPath;  // PSSO_AUTHURLPATH
extern const std::string MDMProfileURL;  // PSSO_MDMPROFILEURL
extern const std::string MDMAppManifestURL;  // PSSO_MDMAPPMANIFESTURL
extern const std::string OIDCISSUER;  // OIDCISSUER
extern const std::string APPCONFIGPROFILE;  // PSSO_APPCONFIGPROFILE
// The directory that checks passwords; the LANYARD_LDAP_URI build option is
// its default.
extern const std::string LdapURI;  // LANYARD_LDAP_URI

// Limits, whole numbers as text (see ParseCount); app/limits checks them all
// at start. Those of the HTTP runtime:
extern const std::string MaxConnections;           // LANYARD_MAX_CONNECTIONS
extern const std::string MaxConnectionsPerClient;  // LANYARD_MAX_CONNECTIONS_PER_CLIENT
extern const std::string HandlerThreads;           // LANYARD_HANDLER_THREADS
// and of the work that requests start:
extern const std::string DirectoryChecks;  // LANYARD_DIRECTORY_CHECKS
extern const std::string NonceRate;        // LANYARD_NONCE_RATE
extern const std::string NonceBurst;       // LANYARD_NONCE_BURST
extern const std::string NonceRecords;     // LANYARD_NONCE_RECORDS

// The value of a numeric setting: decimal digits only, at least 1, no sign
// or blank.
std::optional<std::uint64_t> ParseCount(std::string_view text);

// Where the server writes the port it bound, and the seconds between two
// sweeps of expired nonce records.
extern const std::string PortFile;           // LANYARD_PORT_FILE: empty, none
extern const std::string NonceSweepSeconds;  // LANYARD_NONCE_SWEEP_SECONDS: "60"

// Observability, each off while empty.
extern const std::string AdminAddress;  // LANYARD_ADMIN_ADDRESS: host:port of /healthz and /metrics
extern const std::string AuditLog;  // LANYARD_AUDIT_LOG: file that the audit lines are appended to

// The settings of sign-in, registration and enrollment, as texts (checked
// where app starts the server). Not globals: ReadSignInSettings reads them
// from the environment when called, once, at start, and app hands each value
// to what uses it.
struct SignInSettings {
  // Handler threads of their own, and the callback rate limit per client
  // address (a minute, and at once): whole numbers as for ParseCount.
  std::string threads;  // LANYARD_SIGN_IN_THREADS: "16"
  std::string rate;     // LANYARD_SIGN_IN_RATE: "60"
  std::string burst;    // LANYARD_SIGN_IN_BURST: "60"
  // "true" has the auth route verify the provider's callback and the profile
  // route relay the MDM's profile only for the access token it earned; empty
  // is off.
  std::string enrollment_sign_in;  // LANYARD_ENROLLMENT_SIGN_IN: empty
  // How the sign-in client authenticates at the provider's token endpoint:
  // "client_secret_basic" or "client_secret_post"; empty, as the provider's
  // discovery document suggests.
  std::string token_auth;  // LANYARD_OIDC_TOKEN_AUTH: empty
};
SignInSettings ReadSignInSettings();

// The macOS apps whose Platform SSO extensions may use this server, as
// published in the app-site-association document, in this order.
extern const std::array<std::string_view, 19> AASAApps;

}  // namespace constants

#endif  // LANYARD_PKG_CONSTANTS_CONSTANTS_H_
