/*
 * Joins OpenSSL to the stream's memory buffers through a custom BIO and turns each OpenSSL call's
 * outcome into an operation's result. An operation's call pulls received bytes through the BIO's
 * read side and appends records to the output buffer; Settle then decides whether the operation is
 * over or needs more bytes from the client. Nothing here does network I/O: the operation in the
 * header sends and receives between calls.
 */
#include "pkg/httpd/tls_stream.h"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>

#include <cstring>

namespace httpd {

// A BIO over the stream's buffers: reads take received bytes and ask OpenSSL
// to retry once there are none; writes always succeed, appending.
struct TLSStream::Callbacks {
  static TLSStream& Of(BIO* bio) { return *static_cast<TLSStream*>(BIO_get_data(bio)); }

  static int Read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    TLSStream& s = Of(bio);
    BIO_clear_retry_flags(bio);
    const std::size_t n = std::min(size, s.input_end_ - s.input_begin_);
    if (n == 0) {
      // Without the retry flag, OpenSSL would take the empty buffer for a failed transport; with
      // it, SSL_get_error gives SSL_ERROR_WANT_READ and Settle returns false.
      BIO_set_retry_read(bio);
      return 0;
    }
    std::memcpy(data, s.input_.get() + s.input_begin_, n);
    s.input_begin_ += n;
    *read = n;
    return 1;
  }

  static int Write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    Of(bio).output_.append(data, size);
    *written = size;
    return 1;
  }

  static long Control(BIO* bio, int command, long, void*) {
    switch (command) {
      // OpenSSL flushes after a handshake flight and fails the handshake unless this reports
      // success.
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_PENDING: return static_cast<long>(Of(bio).input_end_ - Of(bio).input_begin_);
      case BIO_CTRL_WPENDING: return static_cast<long>(Of(bio).output_.size());
      default: return 0;
    }
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "https session");
      if (m != nullptr) {
        BIO_meth_set_read_ex(m, Read);
        BIO_meth_set_write_ex(m, Write);
        BIO_meth_set_ctrl(m, Control);
      }
      return m;
    }();
    return method;
  }
};

TLSStream::TLSStream(Socket socket, SSL_CTX* context) : socket_(std::move(socket)) {
  BIO_METHOD* method = Callbacks::Method();
  // ssl_ stays null here and below, which Try reports as no_memory.
  if (method == nullptr) return;
  SSL* ssl = SSL_new(context);
  BIO* bio = ssl != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    return;
  }
  // The BIO keeps this raw pointer, so the stream must stay at one address for as long as the SSL
  // lives.
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // one BIO both ways; the SSL owns it
  SSL_set_accept_state(ssl);
  ssl_ = ssl;
  input_.reset(new char[kInputSize]);
}

TLSStream::~TLSStream() { SSL_free(ssl_); }

bool TLSStream::Settle(int ret, std::size_t n, Result& result) {
  if (ret == 1) {
    result = {{}, n};
    return true;
  }
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return false;
    case SSL_ERROR_ZERO_RETURN:  // the client's close_notify
      result = {boost::asio::error::eof, 0};
      return true;
    case SSL_ERROR_SSL:
      // Try empties the error queue before the call, so the code found here belongs to this call.
      if (const unsigned long code = ERR_get_error(); code != 0) {
        result = {{static_cast<int>(code), boost::asio::error::get_ssl_category()}, 0};
        ERR_clear_error();
        return true;
      }
      [[fallthrough]];
    default:
      result = {boost::asio::ssl::error::stream_truncated, 0};
      return true;
  }
}

boost::asio::mutable_buffer TLSStream::InputSpace() {
  // OpenSSL waits for bytes only once it has read all it was given.
  input_begin_ = input_end_ = 0;
  return boost::asio::buffer(input_.get(), kInputSize);
}

}  // namespace httpd
