// The server's side of a TLS connection over a socket. OpenSSL reads records
// from bytes the stream has received and writes its records to a buffer the
// stream then sends whole: a handshake flight is one send, and so is a
// session ticket with the answer it goes out with.
//
// It is an Asio AsyncReadStream and AsyncWriteStream. Operations complete
// on the socket's executor, never inside the call that starts them. At most
// one operation runs at a time: a read and a write may not overlap (one
// HTTP connection never needs both at once). Closing the socket ends the
// operation in progress with an error.
#ifndef LANYARD_PKG_HTTPD_TLS_STREAM_H_
#define LANYARD_PKG_HTTPD_TLS_STREAM_H_

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

namespace httpd {

class TLSStream {
 public:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
  using executor_type = Socket::executor_type;

  // A stream that will run the server's handshake with `context` on
  // `socket`. Without memory for the connection, the handshake fails.
  TLSStream(Socket socket, SSL_CTX* context);
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;
  ~TLSStream();

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& socket() noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_; }

  // Completes with void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return Run<void(boost::system::error_code)>(
        [](SSL* ssl, std::size_t&) { return SSL_do_handshake(ssl); }, std::forward<Token>(token));
  }

  // Completes with void(error_code, std::size_t): the bytes of the first
  // non-empty buffer that one or more records brought.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    const boost::asio::mutable_buffer into = FirstNonEmpty<boost::asio::mutable_buffer>(buffers);
    return Run<void(boost::system::error_code, std::size_t)>(
        [into](SSL* ssl, std::size_t& n) {
          return into.size() == 0 ? 1 : SSL_read_ex(ssl, into.data(), into.size(), &n);
        },
        std::forward<Token>(token));
  }

  // Completes with void(error_code, std::size_t) once the records carrying
  // the bytes it took (the buffers in order, up to 64 KiB) have been sent.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    const boost::asio::const_buffer from =
        Take(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
    return Run<void(boost::system::error_code, std::size_t)>(
        [from](SSL* ssl, std::size_t& n) {
          return from.size() == 0 ? 1 : SSL_write_ex(ssl, from.data(), from.size(), &n);
        },
        std::forward<Token>(token));
  }

 private:
  struct Result {
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

  // Tries `call` once. True when the operation is over (`result` says how);
  // false when OpenSSL waits for bytes from the client. Either way, what
  // OpenSSL wrote is in the output buffer.
  template <class Call>
  bool Try(Call& call, Result& result) {
    if (ssl_ == nullptr) {
      result = {boost::asio::error::no_memory, 0};
      return true;
    }
    std::size_t n = 0;
    ERR_clear_error();
    const int ret = call(ssl_, n);
    return Settle(ret, n, result);
  }
  bool Settle(int ret, std::size_t n, Result& result);

  bool HasOutput() const { return !output_.empty(); }
  boost::asio::mutable_buffer InputSpace();
  void Received(std::size_t n) { input_end_ = n; }

  // What one write takes from [begin, end), up to 64 KiB: a lone buffer as
  // it is; several copied in order into one piece, so that small ones (an
  // answer's head and body) share a record instead of a record each.
  template <class Iterator>
  boost::asio::const_buffer Take(Iterator begin, Iterator end) {
    std::size_t count = 0;
    boost::asio::const_buffer lone;
    for (Iterator it = begin; it != end && count < 2; ++it) {
      if (const boost::asio::const_buffer buffer(*it); buffer.size() > 0) {
        lone = buffer;
        ++count;
      }
    }
    if (count < 2) return boost::asio::buffer(lone.data(), std::min(lone.size(), kMaxWrite));
    gathered_.clear();
    for (; begin != end && gathered_.size() < kMaxWrite; ++begin) {
      const boost::asio::const_buffer buffer(*begin);
      gathered_.append(static_cast<const char*>(buffer.data()), std::min(buffer.size(), kMaxWrite - gathered_.size()));
    }
    return boost::asio::buffer(gathered_);
  }

  template <class Buffer, class Sequence>
  static Buffer FirstNonEmpty(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // One operation: OpenSSL calls, each followed by sending what it wrote,
  // and receiving while it waits for the client.
  template <class Call>
  class Operation {
   public:
    Operation(TLSStream& stream, Call call) : stream_(stream), call_(std::move(call)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state_) {
        case State::kPosted:
          return Complete(self);
        case State::kSent:
          stream_.output_.clear();
          if (ec) {
            if (!result_.ec) result_ = {ec, 0};
            return Complete(self);
          }
          if (done_) return Complete(self);
          return Receive(self);
        case State::kReceived:
          if (ec) {
            result_ = {ec, 0};
            return Complete(self);
          }
          stream_.Received(n);
          break;
        case State::kStarted:
          break;
      }
      const bool starting = state_ == State::kStarted;
      done_ = stream_.Try(call_, result_);
      if (stream_.HasOutput()) {
        state_ = State::kSent;
        return boost::asio::async_write(stream_.socket_, boost::asio::buffer(stream_.output_), std::move(self));
      }
      if (!done_) return Receive(self);
      if (starting) {
        state_ = State::kPosted;
        return boost::asio::post(stream_.get_executor(), std::move(self));
      }
      Complete(self);
    }

   private:
    enum class State { kStarted, kSent, kReceived, kPosted };

    template <class Self>
    void Receive(Self& self) {
      state_ = State::kReceived;
      stream_.socket_.async_read_some(stream_.InputSpace(), std::move(self));
    }

    template <class Self>
    void Complete(Self& self) {
      if constexpr (requires { self.complete(result_.ec, result_.bytes); }) {
        self.complete(result_.ec, result_.bytes);
      } else {
        self.complete(result_.ec);
      }
    }

    TLSStream& stream_;
    Call call_;
    Result result_;
    State state_ = State::kStarted;
    bool done_ = false;
  };

  template <class Signature, class Call, class Token>
  auto Run(Call call, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(Operation<Call>(*this, std::move(call)), token, socket_);
  }

  static constexpr std::size_t kMaxWrite = 64 * 1024;
  // Room for the largest record a client may send.
  static constexpr std::size_t kInputSize = 17 * 1024;

  struct Callbacks;  // OpenSSL's side of the buffers
  friend struct Callbacks;

  Socket socket_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> input_;
  std::size_t input_begin_ = 0;  // received bytes OpenSSL has not read yet:
  std::size_t input_end_ = 0;    // input_[input_begin_, input_end_)
  std::string output_;           // records written, not yet sent
  std::string gathered_;         // what the write in progress took, when copied
};

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_TLS_STREAM_H_
