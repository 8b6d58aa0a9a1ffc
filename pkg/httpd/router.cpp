/*
 * Finds what answers a request by looking up its exact path in a sorted map. Match first sends a
 * path that is not clean to a fixed redirect route, and gives a fixed not-found route when the
 * lookup fails, so callers get a usable route in either case. Registration accepts only patterns
 * that CleanRequestPath leaves unchanged, the same form Match demands before its lookup.
 */
#include "pkg/httpd/router.h"

#include <vector>

namespace httpd {
namespace http = boost::beast::http;

namespace {

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Going character by character, the ampersands that the replacements bring in are not
      // escaped again.
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void MovedPermanently(ResponseWriter& w, const Request& r) {
  // The path is decoded, so it has to be encoded again, after cleaning: "/a//b c" becomes
  // "/a/b%20c". The query was never decoded and is added as it is.
  std::string location = EscapePath(CleanRequestPath(r.path));
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  Redirect(w, r, location, http::status::moved_permanently);
}

const Route kRedirect{MovedPermanently, RouteOptions{.may_wait = false}};
const Route kNotFound{[](ResponseWriter& w, const Request&) { Error(w, "404 page not found", http::status::not_found); },
                      RouteOptions{.may_wait = false}};

// Whether CleanRequestPath would leave `path` as it is, without building the
// clean form: rooted, and no empty, "." or ".." element but a last empty one.
bool IsClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // For "/a/" the loop checks "a", then start is 3, the size, and it ends: the empty element after
  // a last slash is not looked at. For "//" the element at 1 is empty and the path is refused.
  for (std::size_t start = 1; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, http::status status) {
  w.Header().set(http::field::location, location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    w.Write("<a href=\"" + HTMLEscape(location) + "\">" + std::string(http::obsolete_reason(status)) + "</a>.\n\n");
  }
  w.WriteHeader(status);
}

std::string CleanRequestPath(std::string_view path) {
  // Elements kept, after empty and "." elements went and each ".." took the
  // one before it (or nothing, at the root).
  std::vector<std::string_view> elements;
  // "/a/./b/../c/" keeps a and c and, with the slash restored below, gives "/a/c/". The last
  // element moves start past the size, which ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
  }
  std::string clean;
  for (const std::string_view element : elements) {
    clean += '/';
    clean.append(element);
  }
  // An empty path, or one whose elements all cancel out such as "/a/..", becomes "/".
  if (clean.empty() || path.ends_with('/')) clean += '/';
  return clean;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // A plain char may be negative, and shifting it would index outside kHex. As unsigned, 0xE9
    // gives 14 and 9, written "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::expected<void, std::string> Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  return Add(pattern, Route{std::move(handler), std::move(options)});
}

std::expected<void, std::string> Router::Handle(std::string_view pattern, LaterHandler later, RouteOptions options) {
  // The handler stays unset, which marks the route as one that answers through `later`.
  return Add(pattern, Route{nullptr, std::move(options), std::move(later)});
}

std::expected<void, std::string> Router::Add(std::string_view pattern, Route route) {
  if (pattern.empty()) return std::unexpected(std::string("empty route"));
  if (pattern.front() != '/' || CleanRequestPath(pattern) != pattern) {
    return std::unexpected("route \"" + std::string(pattern) + "\" is not an absolute path in clean form");
  }
  // emplace leaves an existing entry alone, so the first registration stays in force when a second
  // is refused.
  if (!routes_.emplace(pattern, std::move(route)).second) {
    return std::unexpected("route \"" + std::string(pattern) + "\" is registered twice");
  }
  return {};
}

const Route& Router::Match(std::string_view method, std::string_view path) const {
  // CONNECT names a host and port rather than a path, so it is looked up as it stands.
  if (method != "CONNECT" && !IsClean(path)) return kRedirect;
  auto route = routes_.find(path);
  // The reference points into the map or at a constant; adding further routes does not move map
  // entries.
  return route == routes_.end() ? kNotFound : route->second;
}

}  // namespace httpd
