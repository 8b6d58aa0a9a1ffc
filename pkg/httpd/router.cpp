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
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void MovedPermanently(ResponseWriter& w, const Request& r, std::string_view to) {
  std::string location(to);
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Header().set(http::field::location, location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    w.Write("<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
  w.WriteHeader(http::status::moved_permanently);
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  // Elements kept, after empty and "." elements went and each ".." took the
  // one before it (or nothing, at the root).
  std::vector<std::string_view> elements;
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
  if (clean.empty() || path.ends_with('/')) clean += '/';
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
    if (clean != r.path) return MovedPermanently(w, r, clean);
  }
  auto route = routes_.find(r.path);
  if (route == routes_.end()) return Error(w, "404 page not found", http::status::not_found);
  route->second(w, r);
}

}  // namespace httpd
