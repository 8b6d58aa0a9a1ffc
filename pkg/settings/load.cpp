/*
 * Builds a Settings value by starting from the defaults and overwriting the members whose variable
 * is set. Load works down the variables in a fixed order through Reader and returns at the first
 * value refused, so a partly filled Settings never leaves it. Order matters for derived values:
 * the encryption key's path is made from the signing key's once that is read, and the admin
 * address is compared with the public listener's settings at the end. Whether a named file or
 * database exists is not tested here.
 */
#include "pkg/settings/load.h"

#include "pkg/base/json.h"
#include "pkg/ldap/ldap.h"

#include <netdb.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace settings {
namespace {

// A value of the environment, or `fallback` when the variable is absent.
class Reader {
 public:
  // Only a reference is kept, so the Environment must outlive the Reader; in Load it is the
  // caller's argument and does.
  explicit Reader(const Environment& environment) : environment_(environment) {}

  // An absent variable leaves `field` untouched, which is how the defaults survive. One set to the
  // empty text does replace the default.
  void Text(const char* name, std::string& field) const {
    if (auto value = environment_(name)) field = std::move(*value);
  }

  // A whole number from 1 up: decimal digits only, no sign or blank.
  std::expected<void, Refusal> Count(const char* name, std::size_t& field) const {
    const std::optional<std::string> value = environment_(name);
    // Absent keeps the default, while set but empty goes on to ParseCount and is refused.
    if (!value) return {};
    const std::optional<std::size_t> count = ParseCount(*value);
    if (!count) return std::unexpected(Refusal{"Setting refused: " + std::string(name) + ": want a whole number from 1 up"});
    field = *count;
    return {};
  }

  // "true" is on; empty or absent, off; anything else refused.
  std::expected<void, Refusal> Flag(const char* name, bool& field) const {
    // Reading into a local makes absent and empty look the same. Unlike Text and Count, this then
    // overwrites `field` even when the variable is absent, so a member whose default is true would
    // be turned off.
    std::string value;
    Text(name, value);
    if (!value.empty() && value != "true") {
      return std::unexpected(Refusal{"Setting refused: " + std::string(name) + ": want true or empty"});
    }
    field = value == "true";
    return {};
  }

  // Nothing stands for every kind of bad text, so callers word the refusal themselves. Zero is
  // among them, and a caller that allows 0 must handle it before calling.
  static std::optional<std::size_t> ParseCount(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no blanks and takes no plus sign, so " 5" and "+60" give an error, as does
    // a number too large for 64 bits. "1m" parses as 1 but stops before the end, which the second
    // test catches.
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return static_cast<std::size_t>(value);
  }

 private:
  const Environment& environment_;
};

// The port after the last colon: digits, or a service name for the public
// address (which the listener also resolves).
std::optional<unsigned> Port(std::string_view address, bool allow_service_name) {
  // The last colon is the one that counts, since an IPv6 host has colons of its own: "[::1]:8443"
  // gives "8443".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = address.substr(colon + 1);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error == std::errc() && end == port.data() + port.size() && !port.empty()) {
    // An all-digit port such as 70000 is refused here and not looked up as a service name.
    if (number > 65535) return std::nullopt;
    return number;
  }
  if (!allow_service_name || port.empty()) return std::nullopt;
  // getservbyname wants terminated text, hence the copy. Its result lies in storage that a later
  // call may overwrite, so the port is taken out at once.
  const servent* service = ::getservbyname(std::string(port).c_str(), "tcp");
  if (service == nullptr) return std::nullopt;
  // s_port is in network byte order; without ntohs, 443 would read as 47873 on a little-endian
  // machine.
  return ntohs(static_cast<std::uint16_t>(service->s_port));
}

// Whether `text` can name a database the way libpq takes it: nothing (the
// record files), a postgresql:// or postgres:// URI, or key=value text.
// Whether it reaches one is for the store to find out at start.
bool IsDatabaseText(std::string_view text) {
  return text.empty() || text.starts_with("postgresql://") || text.starts_with("postgres://") ||
         text.find('=') != std::string_view::npos;
}

// An admin address needs a numeric port (0 lets the system choose one) that
// is not the public listener's (`public_address`, which when empty means 443
// with TLS and 80 without).
std::expected<void, std::string> CheckAdminAddress(std::string_view admin_address, std::string_view public_address,
                                                   bool use_tls) {
  const std::optional<unsigned> admin_port = Port(admin_address, /*allow_service_name=*/false);
  if (!admin_port) {
    return std::unexpected("\"" + std::string(admin_address) + "\" is not host:port with a port from 0 to 65535");
  }
  const std::optional<unsigned> public_port =
      public_address.empty() ? (use_tls ? 443u : 80u) : Port(public_address, /*allow_service_name=*/true);
  // Two zeros do not clash, because the system picks a port for each. A public address whose port
  // can't be read gives nothing here, which never equals the admin port, so it is not refused at
  // this point.
  if (*admin_port != 0 && public_port == admin_port) {
    return std::unexpected("port " + std::to_string(*admin_port) + " is the public listener's");
  }
  return {};
}

}  // namespace

Environment ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null byte, so getenv gets a copy. The value is copied into a
    // string on return, and a variable set to nothing comes back as empty text, not as absent.
    if (const char* value = std::getenv(std::string(name).c_str())) return value;
    return std::nullopt;
  };
}

std::expected<Settings, Refusal> Load(const Environment& environment) {
  const Reader read(environment);
  Settings s;
  // settings.h leaves this member empty, so the build's default goes in first, for the read of the
  // variable further down to replace.
  s.directory.uri = LANYARD_LDAP_URI;

  std::string token_auth;
  read.Text("LANYARD_OIDC_TOKEN_AUTH", token_auth);
  // Empty is not parsed: it leaves token_auth holding nothing, the same as an absent variable.
  if (!token_auth.empty()) {
    s.sign_in.token_auth = oidc::ParseTokenAuth(token_auth);
    if (!s.sign_in.token_auth) {
      return std::unexpected(Refusal{"LANYARD_OIDC_TOKEN_AUTH must be client_secret_basic or client_secret_post"});
    }
  }

  read.Text("LDAPTLS_KEY", s.directory.tls_key);
  read.Text("LDAPTLS_CERT", s.directory.tls_cert);
  read.Text("LDAPTLS_IDENTITY", s.directory.tls_identity);
  // Starting from "true" keeps TLS on when the variable is absent. Set but empty, or "TRUE", turns
  // it off without a refusal.
  std::string use_https = "true";
  read.Text("USE_HTTPS", use_https);
  s.listener.use_tls = use_https == "true";
  read.Text("PSSO_REDIRECT_URI", s.sign_in.redirect_uri);
  read.Text("PSSO_CLIENT_ID", s.sign_in.client_id);
  read.Text("PSSO_CLIENT_SECRET", s.sign_in.client_secret);
  read.Text("PSSO_SCOPE", s.sign_in.scope);
  read.Text("PSSO_ISSUER", s.issuer);
  read.Text("PSSO_ADDRESS", s.listener.address);
  read.Text("PSSO_TLSPRIVATEKEYPATH", s.listener.private_key_path);
  read.Text("PSSO_TLSCERTIFICATECHAINPATH", s.listener.certificate_chain_path);
  read.Text("PSSO_JWKSFILEPATH", s.records.signing_key_file);
  // This must come after the signing key's path is read and before the encryption key's own
  // variable, which overrides the result. For "/srv/psso/keys.json" the last slash is at 9, so the
  // first 10 characters are kept and give "/srv/psso/encryption_key.json"; a bare "jwks.json"
  // gives "encryption_key.json".
  const std::size_t slash = s.records.signing_key_file.rfind('/');
  s.records.encryption_key_file =
      (slash == std::string::npos ? std::string() : s.records.signing_key_file.substr(0, slash + 1)) +
      "encryption_key.json";
  read.Text("LANYARD_ENCRYPTION_KEY_PATH", s.records.encryption_key_file);
  read.Text("PSSO_DEVICEFILEPATH", s.records.devices);
  read.Text("PSSO_NONCEPATH", s.records.nonces);
  read.Text("PSSO_KEYPATH", s.records.keys);
  read.Text("PSSO_ENDPOINTJWKS", s.endpoints.jwks);
  read.Text("PSSO_ENDPOINTAPPLESITEASSOC", s.endpoints.apple_site_association);
  read.Text("PSSO_ENDPOINTNONCE", s.endpoints.nonce);
  read.Text("PSSO_ENDPOINTREGISTER", s.endpoints.registration);
  read.Text("PSSO_ENDPOINTTOKEN", s.endpoints.token);
  read.Text("PSSO_ENDPOINTPROFILE", s.endpoints.profile);
  read.Text("PSSO_ENDPOINTAUTH", s.endpoints.auth);
  read.Text("PSSO_ENDPOINTPROVIDERLOGIN", s.endpoints.provider_login);
  read.Text("PSSO_AUTHURLPATH", s.enrollment.auth_url_path);
  read.Text("PSSO_MDMPROFILEURL", s.enrollment.mdm_profile_url);
  read.Text("PSSO_MDMAPPMANIFESTURL", s.enrollment.mdm_app_manifest_url);
  read.Text("PSSO_APPCONFIGPROFILE", s.enrollment.app_config_profile);
  read.Text("OIDCISSUER", s.sign_in.provider);
  read.Text("LANYARD_PORT_FILE", s.listener.port_file);
  read.Text("LANYARD_ADMIN_ADDRESS", s.admin.address);
  read.Text("LANYARD_AUDIT_LOG", s.admin.audit_log);

  read.Text("LANYARD_LDAP_URI", s.directory.uri);
  // The URI is checked whether it came from the variable or from the build, so a bad built-in
  // default is refused as well.
  if (auto uri = ldap::CheckURI(s.directory.uri); !uri) {
    std::string value;
    base::AppendJSONString(value, s.directory.uri);
    return std::unexpected(Refusal{"Directory refused: LANYARD_LDAP_URI " + value + ": " + uri.error() +
                                   "; give ldaps://host or ldaps://host:port"});
  }

  read.Text("LANYARD_LDAP_GROUPS_ATTRIBUTE", s.directory.groups_attribute);
  if (!s.directory.groups_attribute.empty()) {
    if (auto attribute = ldap::CheckAttribute(s.directory.groups_attribute); !attribute) {
      return std::unexpected(Refusal{"Setting refused: LANYARD_LDAP_GROUPS_ATTRIBUTE: " + attribute.error()});
    }
  }

  if (auto flag = read.Flag("LANYARD_ENCRYPTED_PASSWORD", s.encrypted_password.on); !flag) {
    return std::unexpected(flag.error());
  }
  read.Text("LANYARD_ASSERTION_APV_PREFIX", s.encrypted_password.apv_prefix);
  read.Text("LANYARD_ASSERTION_AUDIENCE", s.encrypted_password.audience);

  if (auto flag = read.Flag("LANYARD_ENROLLMENT_SIGN_IN", s.enrollment.sign_in); !flag) return std::unexpected(flag.error());

  read.Text("LANYARD_STORE", s.store.database);
  if (!IsDatabaseText(s.store.database)) {
    // The text may hold a password: the line does not repeat it.
    return std::unexpected(Refusal{"Setting refused: LANYARD_STORE: want a postgresql:// URI, libpq key=value text, or empty"});
  }

  // This count alone may be empty, so its text is looked at first. Empty puts a null pointer in
  // the table and the loop passes over it; otherwise the number goes to a plain local, since the
  // member is an optional, and is stored after the loop.
  std::string per_client;
  read.Text("LANYARD_MAX_CONNECTIONS_PER_CLIENT", per_client);
  std::size_t per_client_count = 0;
  const std::pair<const char*, std::size_t*> counts[] = {
      {"LANYARD_MAX_CONNECTIONS", &s.listener.max_connections},
      {"LANYARD_MAX_CONNECTIONS_PER_CLIENT", per_client.empty() ? nullptr : &per_client_count},
      {"LANYARD_HANDLER_THREADS", &s.listener.handler_threads},
      {"LANYARD_SIGN_IN_THREADS", &s.sign_in.threads},
      {"LANYARD_SIGN_IN_RATE", &s.sign_in.rate},
      {"LANYARD_SIGN_IN_BURST", &s.sign_in.burst},
      {"LANYARD_DIRECTORY_CHECKS", &s.directory.checks},
      {"LANYARD_NONCE_RATE", &s.nonces.rate},
      {"LANYARD_NONCE_BURST", &s.nonces.burst},
      {"LANYARD_NONCE_RECORDS", &s.nonces.records},
      {"LANYARD_STORE_CONNECTIONS", &s.store.connections},
  };
  // The table's order is the order of refusal: with LANYARD_NONCE_RATE and LANYARD_MAX_CONNECTIONS
  // both "x", the line names LANYARD_MAX_CONNECTIONS.
  for (const auto& [name, field] : counts) {
    if (field == nullptr) continue;
    if (auto counted = read.Count(name, *field); !counted) return std::unexpected(counted.error());
  }
  if (!per_client.empty()) s.listener.max_connections_per_client = per_client_count;

  // Flag does not fit here, because the default is true: absent must keep it, and "false" must be
  // a value of its own. Empty is refused.
  if (auto check = environment("LANYARD_NONCE_CHECK")) {
    if (*check != "true" && *check != "false") {
      return std::unexpected(Refusal{"Setting refused: LANYARD_NONCE_CHECK: want true or false"});
    }
    s.nonces.check = *check == "true";
  }

  // Whole seconds from `least` to `most`, refused naming the range.
  const auto seconds = [&environment](const char* name, std::size_t least, std::size_t most,
                                      std::chrono::seconds& field) -> std::expected<void, Refusal> {
    const std::optional<std::string> value = environment(name);
    if (!value) return {};
    // ParseCount refuses zero, so "0" is let through by itself and the range decides whether it is
    // allowed. "00" stays refused even where the range starts at 0.
    const std::optional<std::size_t> count = *value == "0" ? std::optional<std::size_t>(0) : Reader::ParseCount(*value);
    if (!count || *count < least || *count > most) {
      return std::unexpected(Refusal{"Setting refused: " + std::string(name) + ": want a whole number of seconds from " +
                                     std::to_string(least) + " to " + std::to_string(most)});
    }
    field = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*count));
    return {};
  };
  // 10 years of 365 days: 3650 * 86400 = 315360000.
  constexpr std::size_t kTenYears = 315360000;
  // The braced list runs all five calls, left to right, before the loop looks at a result. Fields
  // after a bad one may therefore be written already, but the refusal returns without `s`.
  for (auto checked : {seconds("LANYARD_NONCE_SWEEP_SECONDS", 1, 86400, s.nonces.sweep_interval),
                       seconds("LANYARD_REFRESH_SECONDS", 1, kTenYears, s.refresh.lifetime),
                       seconds("LANYARD_REFRESH_FAMILY_SECONDS", 1, kTenYears, s.refresh.family_lifetime),
                       seconds("LANYARD_CLOCK_SKEW_SECONDS", 0, 86400, s.clock_skew),
                       seconds("LANYARD_SHUTDOWN_DRAIN_SECONDS", 0, 300, s.listener.drain)}) {
    if (!checked) return std::unexpected(checked.error());
  }

  // An empty address means no admin listener, so there is no port to compare.
  if (!s.admin.address.empty()) {
    if (auto ok = CheckAdminAddress(s.admin.address, s.listener.address, s.listener.use_tls); !ok) {
      return std::unexpected(Refusal{"LANYARD_ADMIN_ADDRESS: " + ok.error()});
    }
  }
  return s;
}

}  // namespace settings
