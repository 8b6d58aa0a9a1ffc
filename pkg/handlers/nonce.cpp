#include "pkg/handlers/nonce.h"

#include "pkg/constants/constants.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "protocol/base64.h"
#include "protocol/json.h"
#include "protocol/print.h"

#include <dirent.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <ctime>
#include <memory>

namespace handlers {

std::string Marshal(const NonceResponse& response) {
  protocol::JSONWriter w;
  w.BeginObject().Key("Nonce").String(response.Nonce).EndObject();
  return w.Take();
}

httpd::Handler Nonce() {
  return [](httpd::ResponseWriter& w, const httpd::Request&) {
    protocol::Println("Request for /nonce");
    std::string bytes(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
      return httpd::Error(w, "bad nonce request", boost::beast::http::status::bad_request);
    }
    const std::string nonce = protocol::Base64Std(bytes);
    const file::Nonce record{nonce, "nonce", std::time(nullptr) + 300, "", ""};
    const std::string path = file::Join(constants::NoncePath, file::NonceFileName(bytes));
    if (auto saved = file::Save(record, path); !saved) {
      protocol::Println(saved.error());
      return;
    }
    w.Write(Marshal(NonceResponse{nonce}));
  };
}

namespace {

// Calls `visit` with the path of each file under NoncePath that is named
// like a nonce record.
template <typename Visit>
void ForEachNonceFile(Visit visit) {
  const std::string& dir = constants::NoncePath.empty() ? std::string(".") : constants::NoncePath;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (file::IsNonceFileName(entry->d_name)) visit(file::Join(constants::NoncePath, entry->d_name));
  }
}

}  // namespace

void SweepExpiredNonces(std::int64_t now) {
  ForEachNonceFile([now](const std::string& path) {
    auto bytes = file::ReadFile(path);
    file::Nonce record;
    if (!bytes || !file::Unmarshal(*bytes, record)) return;  // not ours to judge
    if (record.TTL < now) ::unlink(path.c_str());
  });
}

std::size_t CountNonceRecords() {
  std::size_t count = 0;
  ForEachNonceFile([&count](const std::string&) { ++count; });
  return count;
}

}  // namespace handlers
