/*
 * Builds printable error texts from errno values and from OpenSSL's error queue.
 */
#include "pkg/base/error_text.h"

#include <openssl/err.h>

#include <cctype>
#include <cstring>

namespace base {

std::string LowerFirst(std::string text) {
  // tolower is undefined for negative values, which a plain char may hold.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SystemError(std::string_view op, std::string_view subject, int error) {
  return std::string(op) + " " + std::string(subject) + ": " + LowerFirst(std::strerror(error));
}

std::string OpenSSLError(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  // Drops the remaining errors, so a later failure on this thread can't report them.
  ERR_clear_error();
  return text;
}

}  // namespace base
