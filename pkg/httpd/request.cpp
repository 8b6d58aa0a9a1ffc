#include "pkg/httpd/request.h"

#include <boost/url/parse_query.hpp>

namespace httpd {
namespace {

bool IsFormBody(const Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  std::string_view type = r.header[boost::beast::http::field::content_type];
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

std::expected<Values, std::string> Request::Form() const {
  Values values;
  if (IsFormBody(*this)) {
    if (body.size() > kMaxFormBody) return std::unexpected(std::string("http: POST too large"));
    if (auto ok = AppendQuery(values, body); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = AppendQuery(values, raw_query); !ok) return std::unexpected(ok.error());
  return values;
}

std::string FormValue(const Values& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace httpd
