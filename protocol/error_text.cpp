/*
 * Builds error texts of the form "op subject: reason", with the reason taken from strerror and its
 * first letter lowered.
 */
#include "protocol/error_text.h"

#include <cctype>
#include <cstring>

namespace protocol {

std::string LowerFirst(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SystemError(std::string_view op, std::string_view subject, int error) {
  return std::string(op) + " " + std::string(subject) + ": " + LowerFirst(std::strerror(error));
}

}  // namespace protocol
