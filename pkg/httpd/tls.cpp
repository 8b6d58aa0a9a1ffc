/*
 * Builds the server's TLS context once, before serving, and issues session tickets later for each
 * connection. Protocol, curve, cipher and ALPN settings go onto the context first, then the
 * certificate chain and key are loaded; the first step that fails ends the setup with its error
 * text, and the half-built context is freed.
 */
#include "pkg/httpd/tls.h"

#include "pkg/base/error_text.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace httpd {
namespace {

constexpr char kGroups[] = "P-256:P-384:P-521";
// Order matters: under SSL_OP_CIPHER_SERVER_PREFERENCE the first suite here that the client also
// offers and the certificate fits is used. TLS 1.3 suites are configured separately, so this list
// does not limit them.
constexpr char kTLS12Suites[] =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:"
    "AES256-GCM-SHA384:AES256-SHA";

// Walks the client's protocol list, in which a length byte precedes each name. For an offer of h2
// then http/1.1, i goes from 0 to 3, where the nine bytes match. OpenSSL skips this callback when
// the client sends no ALPN, so such clients still connect.
int SelectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static constexpr unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    // An entry running past the list ends the search, which also keeps memcmp within the input.
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i, kHTTP11, sizeof kHTTP11) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

// The file's open error in the form "open <path>: <reason>", or nothing.
std::optional<std::string> OpenError(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f != nullptr) {
    std::fclose(f);
    return std::nullopt;
  }
  return base::SystemError("open", path, errno);
}

}  // namespace

std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string> NewTLSContext(
    const std::string& certificate_chain_path, const std::string& private_key_path) {
  auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return std::unexpected(base::OpenSSLError("tls groups"));
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Suites) != 1) {
    return std::unexpected(base::OpenSSLError("tls cipher suites"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectHTTP11, nullptr);
  // TLS 1.3 session tickets are not sent when the handshake ends but with
  // the first answer (IssueSessionTicket): one send instead of two.
  SSL_CTX_set_num_tickets(ctx, 0);
  // An idle connection keeps no record buffers: thousands may sit idle.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  // Opening both files first lets a missing or unreadable one be reported with its path and the
  // system's reason.
  for (const std::string* path : {&certificate_chain_path, &private_key_path}) {
    if (auto error = OpenError(*path)) return std::unexpected(*error);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate_chain_path.c_str()) != 1) {
    return std::unexpected(base::OpenSSLError("tls: failed to load certificate chain " + certificate_chain_path));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, private_key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(base::OpenSSLError("tls: failed to load private key " + private_key_path));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(base::OpenSSLError("tls: private key does not match certificate"));
  }
  return context;
}

void IssueSessionTicket(SSL* ssl) {
  // On failure the answer goes out without a ticket; a leftover error in this thread's queue could
  // make a later SSL call look failed.
  if (SSL_version(ssl) == TLS1_3_VERSION && SSL_new_session_ticket(ssl) != 1) ERR_clear_error();
}

}  // namespace httpd
