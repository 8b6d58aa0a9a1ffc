/*
 * Builds the handlers for device enrollment and the document that sends a device to sign in first.
 * A profile request is logged, then answered with that document if its body holds the marker text.
 * Otherwise it is answered with whatever the MDM server returns, after a bearer token has been
 * spent if a token store was given. The sign-in callback supplies that token: the auth handler
 * verifies the callback, issues a token from the same store and redirects to the device's client
 * with it. The store pointer is the only state the two share, so both must be given the same
 * store, or null together.
 */
#include "pkg/handlers/mdm.h"

#include "pkg/handlers/sign_in.h"
#include "pkg/httpd/logger.h"
#include "pkg/oidc/fetch.h"
#include "protocol/base64.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/print.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

namespace handlers {
namespace {

namespace http = boost::beast::http;

constexpr char kMasked[] = "[masked]";

// A field name as it is conventionally written: a capital at the start and
// after each "-", the rest in lower case.
std::string CanonicalName(std::string_view name) {
  // For example, "x-API-KEY" becomes "X-Api-Key". The result is used for grouping and for the
  // lookup in kSecretFields, so fields that differ only in case are treated alike.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // The casts to unsigned char matter because toupper and tolower are undefined for negative
    // values, which a plain char of 0x80 or above can be.
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Fields that carry credentials, whose values are masked in the log: the
// HTTP authentication fields, cookies (a session is a credential; Set-Cookie
// has no place in a request but is masked all the same), and the two common
// conventions for API keys and tokens.
constexpr std::string_view kSecretFields[] = {"Authorization", "Proxy-Authorization", "Bearer", "Cookie",
                                              "Set-Cookie", "X-Api-Key", "X-Auth-Token"};

// Logs "headers", the first "Bearer" value (masked) or an empty line, then
// "Name value" for every value of every field but Host, the values of one
// field together and in order; the values of kSecretFields masked.
void LogHeaders(const httpd::Request& r) {
  base::Println("headers");
  // This looks for a field named "Bearer", not for the scheme inside an Authorization field.
  base::Println(r.header.find("Bearer") == r.header.end() ? "" : kMasked);
  // A vector rather than a map keeps the names in the order in which they first appear. The values
  // are views into the request's header, so they are valid only while the request lives.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> fields;
  for (const auto& field : r.header) {
    std::string name = CanonicalName(field.name_string());
    if (name == "Host") continue;
    auto it = std::ranges::find_if(fields, [&](const auto& f) { return f.first == name; });
    // The insertion may reallocate the vector, so the iterator is taken from its return value. The
    // name is moved only here, after the search that compares against it is over.
    if (it == fields.end()) it = fields.insert(fields.end(), {std::move(name), {}});
    it->second.push_back(field.value());
  }
  for (const auto& [name, values] : fields) {
    // The comparison is exact, so entries of kSecretFields must be spelled the way CanonicalName
    // writes them. An entry "X-API-Key" would match nothing and its values would be logged in
    // full.
    const bool secret = std::ranges::find(kSecretFields, name) != std::end(kSecretFields);
    for (std::string_view value : values) base::Println(name + " " + (secret ? kMasked : std::string(value)));
  }
}

// The token of the request's first Authorization field when that is
// "Bearer <token>" (the scheme in any letter case); otherwise empty.
std::string BearerToken(const httpd::Request& r) {
  // Returns a copy, so the token does not depend on the request's buffers. With several
  // Authorization fields, the later ones are not looked at.
  const auto field = r.header.find(http::field::authorization);
  if (field == r.header.end()) return {};
  std::string_view value = field->value();
  constexpr std::string_view kScheme = "bearer ";
  // The scheme with its blank is 7 characters, so a value of 7 or fewer holds no token and is
  // rejected before the comparison. Only the request's side is lowered, which is why kScheme must
  // stay in lower case.
  if (value.size() <= kScheme.size() ||
      !std::ranges::equal(value.substr(0, kScheme.size()), kScheme,
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
    return {};
  }
  // "Bearer abc" leaves "abc". The loop below also drops further blanks, so a value with nothing
  // but blanks after the scheme gives an empty token.
  value.remove_prefix(kScheme.size());
  while (value.starts_with(' ')) value.remove_prefix(1);
  return std::string(value);
}

// Fetches the profile anew for each call and answers in one of three ways: 500 when the fetch
// itself fails, the upstream's own answer when its status is not 2xx, and the profile otherwise.
void RelayProfile(httpd::ResponseWriter& w, const std::string& url) {
  oidc::HttpRequest request;
  request.url = url;
  request.checked_redirects = true;
  auto answer = oidc::Fetch(request);
  if (!answer) {
    httpd::Log(answer.error());
    return httpd::Error(w, "Internal Server Error", http::status::internal_server_error);
  }
  if (answer->status < 200 || answer->status > 299) {
    base::Println("MDM server answered with status " + std::to_string(answer->status) + ", passing it on");
    // The content type is set only if the upstream sent one, so that no empty field goes out.
    if (const std::string type = answer->Header("content-type"); !type.empty()) {
      w.Header().set(http::field::content_type, type);
    }
    w.Header().set("X-Content-Type-Options", "nosniff");
    // Statuses that no final answer may carry become 502.
    const bool relayable = answer->status >= 300 && answer->status <= 599;
    // For example, 404 and 503 pass through unchanged, while 101 or 600 becomes 502. The header
    // fields are set before this call and the body is written after it.
    w.WriteHeader(relayable ? static_cast<http::status>(answer->status) : http::status::bad_gateway);
    w.Write(answer->body);
    return;
  }
  base::Println("sending back ");
  // The type is fixed here, whatever content type the upstream named for its 2xx answer. The
  // upstream's exact 2xx status is not passed on either.
  w.Header().set(http::field::content_type, "application/x-apple-aspen-config");
  w.Write(answer->body);
}

}  // namespace

std::string PSSORequiredDocument(const settings::Enrollment& enrollment, std::string_view issuer) {
  base::JSONWriter doc;
  doc.BeginObject().Key("code").String("com.apple.psso.required").Key("details").BeginObject();
  doc.Key("AuthURL").String("https://" + std::string(issuer) + enrollment.auth_url_path);
  doc.Key("Package").BeginObject().Key("ManifestURL").String(enrollment.mdm_app_manifest_url).EndObject();
  doc.Key("ProfileURL").String(enrollment.app_config_profile);
  return doc.EndObject().EndObject().Take();
}

// The document is built once, here, and the profile URL is copied into the handler. Later changes
// to the settings therefore have no effect on it, and only the token store must stay alive.
httpd::Handler Profile(const settings::Enrollment& enrollment, std::string_view issuer, EnrollmentTokens* tokens) {
  return [tokens, document = PSSORequiredDocument(enrollment, issuer), profile_url = enrollment.mdm_profile_url](
             httpd::ResponseWriter& w, const httpd::Request& r) {
    base::Println("Request for /profile endpoint");
    if (r.method != "POST") return httpd::Error(w, "Method not allowed", http::status::method_not_allowed);
    const std::string& body = r.body;
    // Truncation does not end the request, so a marker beyond the part that was read is not found
    // and the request is handled as one for the enrollment profile.
    if (r.body_truncated) base::Println("error reading body");
    // Base64 keeps a body with binary bytes or line breaks on a single log line.
    base::Println("profile endpoint request body:" + protocol::Base64Std(body));
    LogHeaders(r);
    // This is a plain search of the raw bytes; the body is not parsed. It comes before the token
    // check, so a device that is only being told where to sign in needs no token and spends none.
    if (body.find("MDM_CAN_REQUEST_PSSO_CONFIG") != std::string::npos) {
      base::Println("request contains MDM_CAN_REQUEST_PSSO_CONFIG, redirecting");
      w.Header().set(http::field::content_type, "application/json");
      w.WriteHeader(http::status::forbidden);
      w.Write(document);
      base::Println("sending back:" + document);
      return;
    }
    // The null test comes first and skips the check when there is no store. A request without a
    // usable Authorization field reaches Spend with an empty token.
    if (tokens != nullptr && !tokens->Spend(BearerToken(r), base::Now())) {
      base::Println("no valid enrollment access token, refusing the enrollment profile");
      w.Header().set(http::field::www_authenticate, "Bearer");
      return httpd::Error(w, "Unauthorized", http::status::unauthorized);
    }
    base::Println("request does not MDM_CAN_REQUEST_PSSO_CONFIG, sending back enrollment profile");
    RelayProfile(w, profile_url);
  };
}

httpd::Handler Auth(const SignInClient& sign_in, EnrollmentTokens* tokens) {
  return [&sign_in, tokens](httpd::ResponseWriter& w, const httpd::Request& r) {
    base::Println("Client IP address: " + r.remote_addr);
    auto query = httpd::ParseQuery(r.raw_query);
    // A query that can't be parsed is treated like one without a code and gets the 400 below.
    const std::string code = query ? httpd::FormValue(*query, "code") : std::string();
    base::Println(code.empty() ? "code:" : std::string("code: ") + kMasked);
    if (code.empty()) return httpd::Error(w, "no code found.", http::status::bad_request);
    base::Println("code found, completing");
    // Without a store the provider's code itself goes to the device; with one it is replaced
    // below.
    std::string access_token = code;
    if (tokens != nullptr) {
      // Only success counts here; the identity in the verified ID token is not used. Verify adds
      // the cookie-clearing fields to the response, so they go out with the errors below as well
      // as with the redirect.
      if (!sign_in.Verify(w, r)) {
        base::Println("error verifying token");
        return httpd::Error(w, "Unauthorized", http::status::unauthorized);
      }
      auto issued = tokens->Issue(base::Now());
      if (!issued) {
        base::Println("could not issue an enrollment access token: " + issued.error());
        return httpd::Error(w, "Internal Server Error", http::status::internal_server_error);
      }
      access_token = std::move(*issued);
    }
    // Escaping keeps characters such as "&" or "=" from cutting the value short, and a blank is
    // not written as "+".
    httpd::Redirect(w, r,
                    "apple-remotemanagement-user-login://authentication-results?access-token=" +
                        oidc::FormEscape(access_token, /*space_as_plus=*/false),
                    http::status::permanent_redirect);
  };
}

httpd::Handler ProviderLogin(const SignInClient& sign_in) {
  return [&sign_in](httpd::ResponseWriter& w, const httpd::Request& r) {
    base::Println("Client IP address: " + r.remote_addr);
    base::Println("login endpoint");
    sign_in.Start(w, r);
  };
}

}  // namespace handlers
