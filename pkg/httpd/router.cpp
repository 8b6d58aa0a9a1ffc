#include "pkg/httpd/router.h"

#include "pkg/file/path.h"

namespace httpd {
namespace http = boost::beast::http;

namespace {

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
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
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = file::Clean(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::expected<void, std::string> Router::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty()) return std::unexpected(std::string("empty route"));
  if (pattern.front() != '/' || CleanRequestPath(pattern) != pattern) {
    return std::unexpected("route \"" + std::string(pattern) + "\" is not an absolute path in clean form");
  }
  if (!routes_.emplace(pattern, std::move(handler)).second) {
    return std::unexpected("route \"" + std::string(pattern) + "\" is registered twice");
  }
  return {};
}

void Router::Serve(ResponseWriter& w, const Request& r) const {
  if (r.method != "CONNECT") {
    const std::string clean = CleanRequestPath(r.path);
    if (clean != r.path) {
      return Redirect(w, r, r.raw_query.empty() ? clean : clean + "?" + r.raw_query, http::status::moved_permanently);
    }
  }
  auto route = routes_.find(r.path);
  if (route == routes_.end()) return Error(w, "404 page not found", http::status::not_found);
  route->second(w, r);
}

}  // namespace httpd
