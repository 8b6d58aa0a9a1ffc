/*
 * Writes an answer's head in one pass, from the status line to the empty line that ends it. The
 * handler's fields are filtered and copied first, then the server adds those it derives from the
 * body and the connection. All fields go through AppendField, which keeps each one on a single
 * line. The body is only measured here, so it must be complete before the call.
 */
#include "pkg/httpd/response_head.h"

#include "pkg/httpd/http_date.h"

#include <boost/beast/http/field.hpp>

namespace httpd {
namespace http = boost::beast::http;

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ServerOwned(http::field name) {
  return name == http::field::date || name == http::field::content_length || name == http::field::connection ||
         name == http::field::transfer_encoding;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  const std::size_t start = out.size();
  out.append(value);
  // Starts at the value, leaving the line ends already in `out` alone. Each byte is replaced by
  // one blank, so the length stays the same.
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
  out.append("\r\n");
}

}  // namespace

void AppendResponseHead(std::string& out, const ResponseWriter& w, unsigned version, bool keep_alive) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(static_cast<unsigned>(w.status()))).push_back(' ');
  out.append(http::obsolete_reason(w.status())).append("\r\n");
  bool typed = false;
  for (const auto& field : w.header()) {
    if (ServerOwned(field.name()) || !IsToken(field.name_string())) continue;
    typed = typed || field.name() == http::field::content_type;
    AppendField(out, field.name_string(), field.value());
  }
  AppendField(out, "Date", HTTPDate());
  if (!typed && !w.body().empty()) AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Content-Length", std::to_string(w.body().size()));
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only a departure from that
  // is announced.
  if (version == 10 && keep_alive) AppendField(out, "Connection", "keep-alive");
  if (version != 10 && !keep_alive) AppendField(out, "Connection", "close");
  out.append("\r\n");
}

}  // namespace httpd
