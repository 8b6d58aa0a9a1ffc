/*
 * Creates a device's keys and ids and moves them, the key context and the refresh token between
 * memory and one directory. NewIdentity builds an identity in memory, SaveIdentity writes it to an
 * unclaimed directory, and LoadIdentity reads it back for later commands. The key context and
 * refresh token have their own files, so they can be rewritten without touching the keys. Nothing
 * is cached between calls: the directory is the shared state. Failures travel back as text in
 * std::expected, mostly passed on from the helper that met them.
 */
#include "tools/device_identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cctype>
#include <cerrno>

#include "pkg/store/record_file.h"
#include "protocol/aes_gcm.h"
#include "protocol/base64.h"
#include "pkg/base/error_text.h"
#include "protocol/openssl_util.h"

namespace device {
namespace {

namespace json = boost::json;

constexpr char kSigningKeyFile[] = "signing-key.pem";
constexpr char kEncryptionKeyFile[] = "encryption-key.pem";
constexpr char kDeviceFile[] = "device.json";
constexpr char kKeyContextFile[] = "key-context.json";
constexpr char kRefreshTokenFile[] = "refresh-token";
// Limit handed to ReadSmallFile for the refresh token; the other files get the larger
// kMaxFileSize.
constexpr std::size_t kMaxRefreshToken = 4096;

std::string PathIn(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

// Reads errno, so it must be called right after the failing system call, before anything else can
// change errno.
std::unexpected<std::string> SystemError(std::string_view what, std::string_view path) {
  return std::unexpected(base::SystemError(what, path, errno));
}

// The device's files hold its keys and what an answer left (at most 1 MiB).
constexpr std::size_t kMaxFileSize = 1 << 20;

std::expected<json::object, std::string> ReadJSONFile(const std::string& path) {
  auto text = store::ReadSmallFile(path, kMaxFileSize);
  if (!text) return std::unexpected(text.error());
  boost::system::error_code ec;
  json::value value = json::parse(*text, ec);
  // Malformed text, empty text and valid JSON of another kind, such as an array, all end here. The
  // kind must be checked before get_object below, which requires the value to be an object.
  if (ec || !value.is_object()) return std::unexpected(path + " is not a JSON object");
  return std::move(value.get_object());
}

std::expected<std::string, std::string> TextMember(const json::object& object, std::string_view key,
                                                   std::string_view path) {
  const json::value* v = object.if_contains(key);
  // A missing member and one that is not a string give the same error. An empty string passes.
  if (v == nullptr || !v->is_string()) {
    return std::unexpected(std::string(path) + " has no text \"" + std::string(key) + "\"");
  }
  return std::string(v->get_string());
}

// The id becomes a file name in the server's record directories.
bool IsSafeDeviceID(std::string_view id) {
  // Any ".." is refused, not just a whole path component, so "a..b" fails too. A NUL would end the
  // name early once it is handed to a C file call.
  return id.find('/') == id.npos && id.find("..") == id.npos && id.find('\0') == id.npos;
}

// Sixteen random bytes become a UUID. Bytes 6 and 8 have their top bits overwritten with the
// version and variant: 0xff in byte 6 becomes 0x4f, and 0xff in byte 8 becomes 0xbf.
std::expected<std::string, std::string> NewUUID() {
  auto bytes = protocol::RandomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  (*bytes)[6] = static_cast<char>(((*bytes)[6] & 0x0f) | 0x40);  // version 4
  (*bytes)[8] = static_cast<char>(((*bytes)[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = protocol::Hex(*bytes);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The 32 hex digits are cut 8-4-4-4-12, so the version digit (index 12) opens the third group
  // and the variant digit (index 16) the fourth.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::expected<protocol::Key, std::string> LoadKey(std::string_view dir, std::string_view name) {
  auto pem = store::ReadSmallFile(PathIn(dir, name), kMaxFileSize);
  if (!pem) return std::unexpected(pem.error());
  auto key = protocol::ECPrivateKeyFromPEM(*pem);
  // The PEM decoder gets the text alone, so the path is added here to tell which of the two key
  // files is bad.
  if (!key) return std::unexpected(PathIn(dir, name) + ": " + key.error());
  return key;
}

}  // namespace

std::expected<Identity, std::string> NewIdentity() {
  auto uuid = NewUUID();
  auto signing = protocol::GenerateP256Key();
  auto encryption = protocol::GenerateP256Key();
  if (!uuid) return std::unexpected(uuid.error());
  if (!signing) return std::unexpected(signing.error());
  if (!encryption) return std::unexpected(encryption.error());
  // The ids are worked out while the keys are still held here; the return below moves the keys
  // away.
  auto signing_id = protocol::DeviceKeyID(*signing);
  auto encryption_id = protocol::DeviceKeyID(*encryption);
  if (!signing_id) return std::unexpected(signing_id.error());
  if (!encryption_id) return std::unexpected(encryption_id.error());
  return Identity{std::move(*uuid), std::move(*signing), std::move(*encryption), std::move(*signing_id),
                  std::move(*encryption_id)};
}

std::expected<void, std::string> SaveIdentity(const Identity& identity, std::string_view dir) {
  // A directory that exists already is accepted. Missing parents are not made, so "a/b" fails when
  // "a" does not exist.
  if (::mkdir(std::string(dir).c_str(), 0700) != 0 && errno != EEXIST) return SystemError("cannot make", dir);
  const std::string device_file = PathIn(dir, kDeviceFile);
  // device.json is what marks a directory as taken. Key files without it do not stop a save.
  if (::access(device_file.c_str(), F_OK) == 0) {
    return std::unexpected(std::string(dir) + " already holds a device; choose another directory");
  }
  // Both keys are encoded before the first write, so an encoding failure leaves no new files.
  auto signing = protocol::EncodePrivateKey(identity.signing);
  auto encryption = protocol::EncodePrivateKey(identity.encryption);
  if (!signing) return std::unexpected(signing.error());
  if (!encryption) return std::unexpected(encryption.error());
  const json::object device{{"device", identity.device},
                            {"signing_key_id", identity.signing_key_id},
                            {"encryption_key_id", identity.encryption_key_id}};
  if (auto ok = store::WriteFileAtomically(PathIn(dir, kSigningKeyFile), *signing); !ok) return ok;
  if (auto ok = store::WriteFileAtomically(PathIn(dir, kEncryptionKeyFile), *encryption); !ok) return ok;
  // Written last: if a key file fails, device.json is not there yet and init can be run again on
  // the same directory.
  return store::WriteFileAtomically(device_file, json::serialize(device));
}

std::expected<Identity, std::string> LoadIdentity(std::string_view dir) {
  const std::string device_file = PathIn(dir, kDeviceFile);
  auto device = ReadJSONFile(device_file);
  if (!device) return std::unexpected(device.error());
  auto uuid = TextMember(*device, "device", device_file);
  if (uuid && !IsSafeDeviceID(*uuid)) {
    // The error replaces the id in place, so the loop below reports it like a missing member.
    uuid = std::unexpected(device_file + " names a device id holding \"/\", \"..\" or a NUL");
  }
  auto signing_id = TextMember(*device, "signing_key_id", device_file);
  auto encryption_id = TextMember(*device, "encryption_key_id", device_file);
  auto signing = LoadKey(dir, kSigningKeyFile);
  auto encryption = LoadKey(dir, kEncryptionKeyFile);
  // The three text members share one type and can be checked in a loop; the keys have another type
  // and are checked after it. The key ids are taken as device.json gives them, not recomputed from
  // the keys.
  for (const auto* failed : {&uuid, &signing_id, &encryption_id}) {
    if (!*failed) return std::unexpected(failed->error());
  }
  if (!signing) return std::unexpected(signing.error());
  if (!encryption) return std::unexpected(encryption.error());
  return Identity{std::move(*uuid), std::move(*signing), std::move(*encryption), std::move(*signing_id),
                  std::move(*encryption_id)};
}

std::expected<void, std::string> SaveKeyContext(const KeyContext& context, std::string_view dir) {
  const json::object object{{"certificate", context.certificate}, {"key_context", context.key_context}};
  return store::WriteFileAtomically(PathIn(dir, kKeyContextFile), json::serialize(object));
}

std::expected<KeyContext, std::string> LoadKeyContext(std::string_view dir) {
  const std::string path = PathIn(dir, kKeyContextFile);
  auto object = ReadJSONFile(path);
  // The hint is added whether the file could not be read or is not a JSON object; a missing member
  // gets its own message below.
  if (!object) return std::unexpected(object.error() + " (run key-request first)");
  auto certificate = TextMember(*object, "certificate", path);
  auto key_context = TextMember(*object, "key_context", path);
  if (!certificate) return std::unexpected(certificate.error());
  if (!key_context) return std::unexpected(key_context.error());
  return KeyContext{std::move(*certificate), std::move(*key_context)};
}

std::expected<void, std::string> SaveRefreshToken(std::string_view token, std::string_view dir) {
  return store::WriteFileAtomically(PathIn(dir, kRefreshTokenFile), token);
}

std::expected<std::string, std::string> LoadRefreshToken(std::string_view dir) {
  auto token = store::ReadSmallFile(PathIn(dir, kRefreshTokenFile), kMaxRefreshToken);
  if (!token) return std::unexpected(token.error() + " (log in first)");
  return token;
}

std::expected<std::string, std::string> PublicKeyPEM(const protocol::Key& key) {
  protocol::openssl::BIOPtr bio(BIO_new(BIO_s_mem()));
  // Writes the public half even when the key holds a whole pair. The BIO is tested first because
  // BIO_new returns null on failure.
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    return std::unexpected(base::OpenSSLError("public key PEM"));
  }
  return protocol::openssl::BIOContents(bio.get());
}

}  // namespace device
