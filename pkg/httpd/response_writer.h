// What a handler writes its answer into. The answer is sent once the handler
// returns: the status (200 unless set), the header fields, and the body.
#ifndef LANYARD_PKG_HTTPD_RESPONSE_WRITER_H_
#define LANYARD_PKG_HTTPD_RESPONSE_WRITER_H_

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <string>
#include <string_view>

namespace httpd {

class ResponseWriter {
 public:
  boost::beast::http::fields& Header() { return header_; }
  void WriteHeader(boost::beast::http::status status) { status_ = status; }
  void Write(std::string_view bytes) { body_.append(bytes); }

  boost::beast::http::status status() const { return status_; }
  const boost::beast::http::fields& header() const { return header_; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }

 private:
  boost::beast::http::status status_ = boost::beast::http::status::ok;
  boost::beast::http::fields header_;
  std::string body_;
};

// The error answer: `status`, a plain-text type, "X-Content-Type-Options:
// nosniff", and `message` followed by a line feed as the body.
void Error(ResponseWriter& w, std::string_view message, boost::beast::http::status status);

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_RESPONSE_WRITER_H_
