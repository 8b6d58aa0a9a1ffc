/*
 * Turns the encoded parts of a request into values: form fields from the query and body, and
 * single cookies from the header. ParseQuery and Request::Form both decode through AppendQuery,
 * which adds to the values already there, so the order of its calls is the order of a name's
 * values.
 */
#include "pkg/httpd/request.h"

#include <boost/url/parse_query.hpp>

namespace httpd {
namespace {

bool IsFormBody(const Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  std::string_view type = r.header[boost::beast::http::field::content_type];
  // Drops parameters: "application/x-www-form-urlencoded; charset=UTF-8" still counts as a form.
  // Without a semicolon the whole text stays.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type == "application/x-www-form-urlencoded";
}

std::expected<void, std::string> AppendQuery(Values& values, std::string_view text) {
  if (text.empty()) return {};
  auto params = boost::urls::parse_query(text);
  if (!params) return std::unexpected("invalid URL escape in form data");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (const auto& param : *params) {
    // An empty piece, as between the ampersands of "a=1&&b=2", is skipped; "=x" has a value and is
    // kept under the empty name.
    if (param.key.empty() && !param.has_value) continue;
    values[param.key.decode(opts)].push_back(param.value.decode(opts));
  }
  return {};
}

}  // namespace

std::expected<Values, std::string> ParseQuery(std::string_view text) {
  Values values;
  if (auto ok = AppendQuery(values, text); !ok) return std::unexpected(ok.error());
  return values;
}

const std::expected<Values, std::string>& Request::Form() const {
  // A failure is kept like a result, so later calls return the same error without parsing again.
  if (!parsed_form) parsed_form = [this]() -> std::expected<Values, std::string> {
    Values values;
    if (IsFormBody(*this)) {
      if (body.size() > kMaxFormBody) return std::unexpected(std::string("http: POST too large"));
      if (auto ok = AppendQuery(values, body); !ok) return std::unexpected(ok.error());
    }
    // With "a=1" in the body and "a=2" in the query, a holds 1, then 2. A malformed query fails
    // the whole form, body values included.
    if (auto ok = AppendQuery(values, raw_query); !ok) return std::unexpected(ok.error());
    return values;
  }();
  return *parsed_form;
}

std::string FormValue(const Values& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

std::optional<std::string> Cookie(const Request& r, std::string_view name) {
  const auto [first, last] = r.header.equal_range(boost::beast::http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      std::string_view pair = rest.substr(0, semicolon);
      rest = semicolon == rest.npos ? std::string_view() : rest.substr(semicolon + 1);
      while (pair.starts_with(' ')) pair.remove_prefix(1);
      while (pair.ends_with(' ')) pair.remove_suffix(1);
      // Splits at the first '=' only, so "id=x=y" gives "x=y".
      const std::size_t eq = pair.find('=');
      if (eq == pair.npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // The length check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace httpd
