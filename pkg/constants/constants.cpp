/*
 * Fills the process-wide settings from environment variables, each with a default, through one
 * lookup function. The globals are initialised before main and keep their text unchanged, so
 * numbers and switches stay strings until a user parses them, for counts with ParseCount. The
 * sign-in settings are instead read on each call of their function. Initialisers of globals in
 * other source files must not rely on these strings, since the language sets no order between
 * files.
 */
#include "pkg/constants/constants.h"

#include <charconv>
#include <cstdlib>

namespace constants {

// The fallback serves only a variable that is unset; one set to nothing yields an empty string.
// The value is copied, so later changes to the environment do not reach it.
std::string GetEnv(const char* key, std::string_view fallback) {
  if (const char* value = std::getenv(key)) return value;
  return std::string(fallback);
}

// Defined in one translation unit so that they are read in this order.
const std::string LDAPTLS_KEY = GetEnv("LDAPTLS_KEY", "/var/psso/ldap_private.key");
const std::string LDAPTLS_CERT = GetEnv("LDAPTLS_CERT", "/var/psso/ldap_certificates.crt");
const std::string LDAPTLS_IDENTITY = GetEnv("LDAPTLS_IDENTITY", "LDAP Client");
// Kept as text, not as a bool: "true" is merely the default spelling.
const std::string UseHTTPS = GetEnv("USE_HTTPS", "true");
const std::string RedirectURI = GetEnv("PSSO_REDIRECT_URI", "");
const std::string ClientID = GetEnv("PSSO_CLIENT_ID", "");
const std::string ClientSecret = GetEnv("PSSO_CLIENT_SECRET", "");
const std::string Scope = GetEnv("PSSO_SCOPE", "openid, profile");
const std::string Issuer = GetEnv("PSSO_ISSUER", "");
const std::string Address = GetEnv("PSSO_ADDRESS", ":443");
const std::string TLSPrivateKeyPath = GetEnv("PSSO_TLSPRIVATEKEYPATH", "/etc/psso/privkey.pem");
const std::string TLSCertificateChainPath = GetEnv("PSSO_TLSCERTIFICATECHAINPATH", "/etc/psso/fullchain.pem");
// Key rotation keeps its staged and previous records beside this file, at the same path with
// ".next" and ".previous" appended, so changing the path moves all three.
const std::string JWKSFilepath = GetEnv("PSSO_JWKSFILEPATH", "/var/psso/jwks.json");
const std::string DeviceFilePath = GetEnv("PSSO_DEVICEFILEPATH", "/var/psso/devices");
const std::string NoncePath = GetEnv("PSSO_NONCEPATH", "/var/psso/nonce");
const std::string KeyPath = GetEnv("PSSO_KEYPATH", "/var/psso/keys");
const std::string EndpointJWKS = GetEnv("PSSO_ENDPOINTJWKS", "/.well-known/jwks.json");
const std::string EndpointAppleSiteAssoc = GetEnv("PSSO_ENDPOINTAPPLESITEASSOC", "/.well-known/apple-app-site-association");
const std::string EndpointNonce = GetEnv("PSSO_ENDPOINTNONCE", "/nonce");
const std::string EndpointRegister = GetEnv("PSSO_ENDPOINTREGISTER", "/register");
const std::string EndpointToken = GetEnv("PSSO_ENDPOINTTOKEN", "/token");
const std::string EndpointProfile = GetEnv("PSSO_ENDPOINTPROFILE", "/profile");
const std::string EndpointAuth = GetEnv("PSSO_ENDPOINTAUTH", "/auth");
const std::string EndpointProviderLogin = GetEnv("PSSO_ENDPOINTPROVIDERLOGIN", "/login");
// Shares its default with EndpointAuth but has a variable of its own, so overriding one leaves the
// other at "/auth".
const std::string AuthURLPath = GetEnv("PSSO_AUTHURLPATH", "/auth");
const std::string MDMProfileURL = GetEnv("PSSO_MDMPROFILEURL", "");
const std::string MDMAppManifestURL = GetEnv("PSSO_MDMAPPMANIFESTURL", "");
const std::string OIDCISSUER = GetEnv("OIDCISSUER", "https://accounts.google.com");
const std::string APPCONFIGPROFILE = GetEnv("PSSO_APPCONFIGPROFILE", "");
// The second argument is a macro set by the build and the first is the variable's name; the quotes
// keep the name from being expanded.
const std::string LdapURI = GetEnv("LANYARD_LDAP_URI", LANYARD_LDAP_URI);
const std::string MaxConnections = GetEnv("LANYARD_MAX_CONNECTIONS", "10000");
// The empty default is not a count: ParseCount returns nothing for it, so a user has to handle the
// unset case before parsing.
const std::string MaxConnectionsPerClient = GetEnv("LANYARD_MAX_CONNECTIONS_PER_CLIENT", "");
const std::string HandlerThreads = GetEnv("LANYARD_HANDLER_THREADS", "256");
const std::string PortFile = GetEnv("LANYARD_PORT_FILE", "");
const std::string NonceSweepSeconds = GetEnv("LANYARD_NONCE_SWEEP_SECONDS", "60");
const std::string DirectoryChecks = GetEnv("LANYARD_DIRECTORY_CHECKS", "32");
const std::string NonceRate = GetEnv("LANYARD_NONCE_RATE", "50");
const std::string NonceBurst = GetEnv("LANYARD_NONCE_BURST", "500");
const std::string NonceRecords = GetEnv("LANYARD_NONCE_RECORDS", "100000");
const std::string AdminAddress = GetEnv("LANYARD_ADMIN_ADDRESS", "");
const std::string AuditLog = GetEnv("LANYARD_AUDIT_LOG", "");

// Designated initialisers must follow the order in which the struct declares its members, so a new
// setting goes in the same place in both.
SignInSettings ReadSignInSettings() {
  return {
      .threads = GetEnv("LANYARD_SIGN_IN_THREADS", "16"),
      .rate = GetEnv("LANYARD_SIGN_IN_RATE", "60"),
      .burst = GetEnv("LANYARD_SIGN_IN_BURST", "60"),
      .enrollment_sign_in = GetEnv("LANYARD_ENROLLMENT_SIGN_IN", ""),
      .token_auth = GetEnv("LANYARD_OIDC_TOKEN_AUTH", ""),
  };
}

// from_chars accepts no leading blank or plus sign, and no minus for an unsigned type. It stops at
// the first character that is not a digit, so the check of `end` is what refuses "10x" or "5 ".
// "256" gives 256 and "007" gives 7, while "0", empty text and 18446744073709551616, one more than
// the type holds, give nothing.
std::optional<std::uint64_t> ParseCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// The count is part of the type here and in the header. Too many entries fail to compile, but too
// few leave empty names at the end, so change both counts with the list.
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
