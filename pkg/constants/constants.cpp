#include "pkg/constants/constants.h"

#include <charconv>
#include <cstdlib>

namespace constants {

std::string getEnv(const char* key, std::string_view fallback) {
  if (const char* value = std::getenv(key)) return value;
  return std::string(fallback);
}

// Defined in one translation unit so that they are read in this order.
const std::string LDAPTLS_KEY = getEnv("LDAPTLS_KEY", "/var/psso/ldap_private.key");
const std::string LDAPTLS_CERT = getEnv("LDAPTLS_CERT", "/var/psso/ldap_certificates.crt");
const std::string LDAPTLS_IDENTITY = getEnv("LDAPTLS_IDENTITY", "LDAP Client");
const std::string UseHTTPS = getEnv("USE_HTTPS", "true");
const std::string RedirectURI = getEnv("PSSO_REDIRECT_URI", "");
const std::string ClientID = getEnv("PSSO_CLIENT_ID", "");
const std::string ClientSecret = getEnv("PSSO_CLIENT_SECRET", "");
const std::string Scope = getEnv("PSSO_SCOPE", "openid, profile");
const std::string Issuer = getEnv("PSSO_ISSUER", "");
const std::string Address = getEnv("PSSO_ADDRESS", ":443");
const std::string TLSPrivateKeyPath = getEnv("PSSO_TLSPRIVATEKEYPATH", "/etc/psso/privkey.pem");
const std::string TLSCertificateChainPath = getEnv("PSSO_TLSCERTIFICATECHAINPATH", "/etc/psso/fullchain.pem");
const std::string JWKSFilepath = getEnv("PSSO_JWKSFILEPATH", "/var/psso/jwks.json");
const std::string DeviceFilePath = getEnv("PSSO_DEVICEFILEPATH", "/var/psso/devices");
const std::string NoncePath = getEnv("PSSO_NONCEPATH", "/var/psso/nonce");
const std::string KeyPath = getEnv("PSSO_KEYPATH", "/var/psso/keys");
const std::string EndpointJWKS = getEnv("PSSO_ENDPOINTJWKS", "/.well-known/jwks.json");
const std::string EndpointAppleSiteAssoc = getEnv("PSSO_ENDPOINTAPPLESITEASSOC", "/.well-known/apple-app-site-association");
const std::string EndpointNonce = getEnv("PSSO_ENDPOINTNONCE", "/nonce");
const std::string EndpointRegister = getEnv("PSSO_ENDPOINTREGISTER", "/register");
const std::string EndpointToken = getEnv("PSSO_ENDPOINTTOKEN", "/token");
const std::string EndpointProfile = getEnv("PSSO_ENDPOINTPROFILE", "/profile");
const std::string EndpointAuth = getEnv("PSSO_ENDPOINTAUTH", "/auth");
const std::string EndpointProviderLogin = getEnv("PSSO_ENDPOINTPROVIDERLOGIN", "/login");
const std::string AuthURLPath = getEnv("PSSO_AUTHURLPATH", "/auth");
const std::string MDMProfileURL = getEnv("PSSO_MDMPROFILEURL", "");
const std::string MDMAppManifestURL = getEnv("PSSO_MDMAPPMANIFESTURL", "");
const std::string OIDCISSUER = getEnv("OIDCISSUER", "https://accounts.google.com");
const std::string APPCONFIGPROFILE = getEnv("PSSO_APPCONFIGPROFILE", "");
const std::string LdapURI = getEnv("LANYARD_LDAP_URI", LANYARD_LDAP_URI);
const std::string MaxConnections = getEnv("LANYARD_MAX_CONNECTIONS", "10000");
const std::string MaxConnectionsPerClient = getEnv("LANYARD_MAX_CONNECTIONS_PER_CLIENT", "");
const std::string HandlerThreads = getEnv("LANYARD_HANDLER_THREADS", "256");
const std::string PortFile = getEnv("LANYARD_PORT_FILE", "");
const std::string NonceSweepSeconds = getEnv("LANYARD_NONCE_SWEEP_SECONDS", "60");
const std::string DirectoryChecks = getEnv("LANYARD_DIRECTORY_CHECKS", "32");
const std::string NonceRate = getEnv("LANYARD_NONCE_RATE", "50");
const std::string NonceBurst = getEnv("LANYARD_NONCE_BURST", "500");
const std::string NonceRecords = getEnv("LANYARD_NONCE_RECORDS", "100000");
const std::string AdminAddress = getEnv("LANYARD_ADMIN_ADDRESS", "");
const std::string AuditLog = getEnv("LANYARD_AUDIT_LOG", "");

SignInSettings ReadSignInSettings() {
  return {
      .threads = getEnv("LANYARD_SIGN_IN_THREADS", "16"),
      .rate = getEnv("LANYARD_SIGN_IN_RATE", "60"),
      .burst = getEnv("LANYARD_SIGN_IN_BURST", "60"),
      .enrollment_sign_in = getEnv("LANYARD_ENROLLMENT_SIGN_IN", ""),
      .token_auth = getEnv("LANYARD_OIDC_TOKEN_AUTH", ""),
  };
}

std::optional<std::uint64_t> ParseCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

const std::array<std::string_view, 19> AASAApps = {
    "LANYARD000.dev.lanyard.psso.extension",
    "LANYARD000.dev.lanyard.psso.agent",
    "LANYARD000.dev.lanyard.psso.login",
    "LANYARD000.dev.lanyard.psso.menubar",
    "LANYARD000.dev.lanyard.psso.settings",
    "LANYARD000.dev.lanyard.psso.keychain",
    "LANYARD000.dev.lanyard.psso.enroll",
    "LANYARD000.dev.lanyard.psso.helper",
    "LANYARD000.dev.lanyard.psso.ssh",
    "LANYARD000.dev.lanyard.psso.vpn",
    "LANYARD000.dev.lanyard.psso.mail",
    "LANYARD000.dev.lanyard.psso.browser",
    "LANYARD000.dev.lanyard.psso.terminal",
    "LANYARD000.dev.lanyard.psso.files",
    "LANYARD000.dev.lanyard.psso.print",
    "LANYARD000.dev.lanyard.psso.wifi",
    "LANYARD000.dev.lanyard.psso.smartcard",
    "LANYARD000.dev.lanyard.psso.recovery",
    "LANYARD000.dev.lanyard.psso.diagnostics",
};

}  // namespace constants
