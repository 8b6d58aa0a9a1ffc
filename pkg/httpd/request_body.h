// The body of a request as the server reads it: a Beast body type that keeps
// the bytes in a string, at most `cap` of them when a cap is set.
//
// A capped body stores nothing beyond its cap. Once a byte past the cap
// arrives, or once the cap is full and the request announced a longer body,
// `cut` is set and the read ends with http::error::body_limit; the rest of
// the body is never read into memory. Without a cap, the parser's own body
// limit bounds what is stored.
#ifndef LANYARD_PKG_HTTPD_REQUEST_BODY_H_
#define LANYARD_PKG_HTTPD_REQUEST_BODY_H_

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace httpd {

struct RequestBody {
  struct value_type {
    std::string data;
    std::optional<std::size_t> cap;
    bool cut = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      announced_over_cap_ = length && body_.cap && *length > *body_.cap;
      if (length) {
        const std::uint64_t expected = body_.cap ? std::min<std::uint64_t>(*length, *body_.cap) : *length;
        body_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, body_.data.max_size())));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t size = boost::asio::buffer_size(buffers);
      const std::size_t room = body_.cap ? *body_.cap - body_.data.size() : size;
      const std::size_t taken = std::min(size, room);
      const std::size_t old = body_.data.size();
      body_.data.resize(old + taken);
      boost::asio::buffer_copy(boost::asio::buffer(body_.data.data() + old, taken), buffers);
      if (taken < size || (announced_over_cap_ && body_.data.size() == *body_.cap)) {
        body_.cut = true;
        ec = boost::beast::http::error::body_limit;
        return taken;
      }
      ec = {};
      return taken;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    bool announced_over_cap_ = false;
  };
};

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_REQUEST_BODY_H_
