// lanyard-device: plays a Mac's part against a Lanyard server, for tests,
// benchmarks and administrators checking a deployment. See Usage() below.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/device_client.h"
#include "tools/device_identity.h"
#include "tools/registration.h"
#include "tools/sign_in.h"

namespace {

namespace json = boost::json;

constexpr int kUsageError = 2;

constexpr char kUsage[] = R"(usage: lanyard-device <command> [options]

Commands:
  init --dir D
      Make a device in directory D: signing and encryption P-256 key pairs,
      their key ids (standard Base64 of the SHA-256 of the public point) and
      a device identifier (UUID). Files are written with mode 0600.
  register --url BASE --dir D [--listen] [--timeout SECONDS]
      Register the device at a running server, as the Platform SSO extension
      does: prints the provider's sign-in address (on standard error); sign
      in there in any browser. Then either paste the address the browser
      landed on (one line on standard input), or, with --listen, let the tool
      take the provider's redirect itself on the loopback address that the
      server's redirect URI names (RFC 8252). Waits up to 300 s by default.
  write-records --dir D --devices DIR --keys DIR
      Offline: write the device's record and its two key records into the
      server's record directories (PSSO_DEVICEFILEPATH, PSSO_KEYPATH), as a
      completed registration does.
  nonce --url BASE
      Fetch a nonce.
  login --url BASE --dir D --user NAME [--password-stdin] [--client-id ID]
        [--groups A,B,...] [--encrypt [--audience AUD]]
      Version 1.0 login. The password is read from the terminal without echo,
      or with --password-stdin as the first line of standard input. Prints the
      ID token's claims after checking its signature against BASE's JWKS.
      The answer's refresh token is kept in D (file refresh-token), not
      printed. --groups asks about these groups (comma-separated), as a Mac
      asks about its profile's groups. --encrypt sends the password sealed to
      the server's published encryption key (an embedded assertion, "aud"
      AUD or else the client id) instead of in the request's claims.
  refresh --url BASE --dir D [--client-id ID]
      Refresh with the refresh token kept in D by the last login or refresh,
      as a Mac does between logins: no user name, no password. Keeps the
      new refresh token in D and prints the ID token's claims.
  key-request --url BASE --dir D --user NAME
      Version 2.0 key request. Prints a summary of the certificate and keeps
      the key context in D.
  key-exchange --url BASE --dir D --user NAME
      Version 2.0 key exchange with the kept key context and a fresh P-256
      key. Prints the returned key and whether it equals the ECDH secret of
      that key and the certificate's public key.

TLS options (nonce, login, refresh, key-request, key-exchange):
  --cacert FILE   trust the CA certificates in FILE
  --insecure      accept any server certificate (self-signed test servers)

Results are JSON on standard output; errors go to standard error.
Exit status: 0 success; 2 usage (also an empty password, or a pasted address
that is not the provider's way back with a code); 3 the device's files or
keys; 4 no answer,
or an HTTP status other than 200; 5 the server refused the request (an empty
answer); 6 an answer that does not open or check out or is larger than 1 MiB,
or a key exchange whose key does not match.
)";

// The option names of one command, without the leading "--". Required and optional ones take the
// next argument as their value; flags take none.
struct Command {
  std::vector<std::string> required;
  std::vector<std::string> optional;
  std::vector<std::string> flags;
};

// The grammar main checks arguments against. Its names must match those in kRun: main looks a
// command up here first and then calls kRun.at, which throws for a name that is missing there.
const std::map<std::string, Command> kCommands = {
    {"init", {{"dir"}, {}, {}}},
    {"register", {{"url", "dir"}, {"cacert", "timeout"}, {"insecure", "listen"}}},
    {"write-records", {{"dir", "devices", "keys"}, {}, {}}},
    {"nonce", {{"url"}, {"cacert"}, {"insecure"}}},
    {"login", {{"url", "dir", "user"}, {"cacert", "client-id", "groups", "audience"}, {"insecure", "password-stdin", "encrypt"}}},
    {"refresh", {{"url", "dir"}, {"cacert", "client-id"}, {"insecure"}}},
    {"key-request", {{"url", "dir", "user"}, {"cacert", "client-id"}, {"insecure"}}},
    {"key-exchange", {{"url", "dir", "user"}, {"cacert", "client-id"}, {"insecure"}}},
};

// The parsed options by name. A flag is stored with an empty value, so its presence is tested with
// Has. Reading an absent name with [] throws, so a handler may read required options directly but
// must ask Has before an optional one.
struct Options {
  std::map<std::string, std::string> values;
  const std::string& operator[](const std::string& name) const { return values.at(name); }
  bool Has(const std::string& name) const { return values.contains(name); }
};

int UsageError(const std::string& text) {
  std::cerr << "lanyard-device: " << text << "\n" << "Try 'lanyard-device --help'.\n";
  return kUsageError;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Writes the result as one line of JSON. Returning 0 lets a handler end with "return Print(...)"
// as its exit status.
int Print(const json::value& result) {
  std::cout << json::serialize(result) << std::endl;
  return 0;
}

// The failure's kind doubles as the process exit status, so the kinds must agree with the exit
// status list in kUsage.
int Report(const device::Failure& failure) {
  std::cerr << "lanyard-device: " << failure.text << std::endl;
  return failure.kind;
}

// Works for an expected of any value type, since just the error is read. The caller must have seen
// that it holds an error; calling error() on a success is undefined.
template <typename T>
int ReportLocal(const std::expected<T, std::string>& failed) {
  return Report({device::Failure::kLocal, failed.error()});
}

// The password from standard input (its first line) or from the terminal
// with echo off.
std::expected<std::string, std::string> ReadPassword(bool from_stdin) {
  std::string password;
  if (from_stdin) {
    // Drops the newline. At end of input the password stays empty, which Login refuses.
    std::getline(std::cin, password);
    return password;
  }
  // The terminal is opened by name instead of using standard input, so the prompt works even when
  // standard input is redirected.
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return std::unexpected("no terminal to ask for the password; use --password-stdin");
  termios saved{};
  // If the settings cannot be read there is nothing to restore later, so echo is then left alone.
  const bool is_terminal = ::tcgetattr(tty, &saved) == 0;
  if (is_terminal) {
    termios quiet = saved;
    // Just ECHO is cleared. Line editing stays on, so the terminal still handles backspace and
    // hands the text over at Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  constexpr char kPrompt[] = "Password: ";
  // The length leaves out the array's closing NUL.
  bool ok = ::write(tty, kPrompt, sizeof kPrompt - 1) >= 0;
  // Stops at the newline, which is not kept, or when read delivers no byte.
  for (char c; ok && ::read(tty, &c, 1) == 1 && c != '\n';) password += c;
  if (is_terminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
  // With echo off the user's Enter did not move the cursor, so the line is ended here.
  ok = ::write(tty, "\n", 1) >= 0 && ok;
  ::close(tty);
  return password;
}

// An absent --cacert becomes an empty path.
device::TLSOptions TLS(const Options& o) {
  return {o.Has("cacert") ? o["cacert"] : "", o.Has("insecure")};
}

device::RequestOptions Request(const Options& o) {
  device::RequestOptions options;
  // Without --client-id the default in RequestOptions stands.
  if (o.Has("client-id")) options.client_id = o["client-id"];
  return options;
}

// The identity is printed after it has been saved, so ids on standard output belong to a device
// that is on disk.
int Init(const Options& o) {
  auto identity = device::NewIdentity();
  if (!identity) return ReportLocal(identity);
  if (auto saved = device::SaveIdentity(*identity, o["dir"]); !saved) return ReportLocal(saved);
  return Print(json::object{{"device", identity->device},
                            {"signing_key_id", identity->signing_key_id},
                            {"encryption_key_id", identity->encryption_key_id}});
}

// How long register waits for the sign-in: 300 s unless --timeout names a
// whole number of seconds from 1 to a day.
std::optional<std::chrono::seconds> SignInTimeout(const Options& o) {
  if (!o.Has("timeout")) return std::chrono::seconds(300);
  const std::string& text = o["timeout"];
  int seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check refuses trailing text: for "30s" the parse stops at "s", short of the end. A
  // number too large for int fails through ec, and "0" or "86401" through the range test.
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 86400) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// Runs in three stages: start a registration at the server, obtain the provider's callback, then
// complete it with the device's identity. `start` is needed again in the last stage, so it is kept
// throughout. The timeout and the identity are checked before the server is contacted, so a bad
// option or directory starts no registration.
int Register(const Options& o) {
  const auto timeout = SignInTimeout(o);
  if (!timeout) return UsageError("--timeout takes a whole number of seconds from 1 to 86400");
  auto identity = device::LoadIdentity(o["dir"]);
  if (!identity) return ReportLocal(identity);
  device::HttpClient http(TLS(o));
  auto start = device::StartRegistration(http, o["url"]);
  if (!start) return Report(start.error());
  // Instructions go to standard error, as standard output carries just the JSON result.
  std::cerr << "Sign in at:\n" << start->authorization_url << "\n";
  std::expected<device::Callback, std::string> callback;
  if (o.Has("listen")) {
    std::cerr << "Waiting for the provider's redirect to " << start->redirect_uri << "\n";
    callback = device::AwaitLoopbackCallback(start->redirect_uri, *timeout);
  } else {
    std::cerr << "Then paste the address the browser landed on:\n";
    std::string address;
    std::getline(std::cin, address);
    callback = device::ParseCallback(address);
    // A bad pasted address is the user's mistake and exits with the usage status. The check after
    // the branches therefore catches failures of --listen, which count as transport failures.
    if (!callback) return UsageError("the pasted address: " + callback.error());
  }
  if (!callback) return Report({device::Failure::kTransport, callback.error()});
  if (auto done = device::CompleteRegistration(http, o["url"], *identity, *start, *callback); !done) {
    return Report(done.error());
  }
  return Print(json::object{{"device", identity->device}, {"registered", true}});
}

int WriteRecords(const Options& o) {
  auto identity = device::LoadIdentity(o["dir"]);
  if (!identity) return ReportLocal(identity);
  // The record store prints its progress ("Removing file") on standard
  // output; here it goes to standard error, keeping standard output JSON.
  std::fflush(stdout);
  // Keeps a second descriptor for the real standard output while descriptor 1 points at standard
  // error. It is put back before the result is checked, so the failure path restores it too.
  const int out = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // This is the offline function from the device namespace, not the Register command above.
  auto written = device::Register(*identity, o["devices"], o["keys"]);
  ::dup2(out, STDOUT_FILENO);
  ::close(out);
  if (!written) return ReportLocal(written);
  // The record names are copied into a JSON array, in the order they were returned.
  json::array keys(written->key_records.begin(), written->key_records.end());
  return Print(json::object{{"device", identity->device},
                            {"device_record", written->device_record},
                            {"key_records", std::move(keys)}});
}

int Nonce(const Options& o) {
  device::HttpClient http(TLS(o));
  auto nonce = device::FetchNonce(http, o["url"]);
  if (!nonce) return Report(nonce.error());
  return Print(json::object{{"nonce", *nonce}});
}

// Keeps the answer's refresh token in `dir` and prints the rest of the
// answer with the ID token's claims.
int PrintLogin(device::Result<device::LoginResult> login, const std::string& dir) {
  if (!login) return Report(login.error());
  json::object result = std::move(login->body);
  // `token` points into `result`, so it must be used before the erase below.
  const json::value* token = result.if_contains("refresh_token");
  if (token != nullptr && token->is_string()) {
    // The token is saved before anything is printed. If that fails, the command exits with the
    // local-failure status and shows no claims.
    if (auto kept = device::SaveRefreshToken(token->get_string(), dir); !kept) return ReportLocal(kept);
  }
  // Runs even when the member is not a string, so a token of an unexpected kind is not printed
  // either. Erasing an absent member does nothing.
  result.erase("refresh_token");
  // Replaces a "claims" member if the answer's body had one.
  result["claims"] = std::move(login->claims);
  return Print(result);
}

int Login(const Options& o) {
  // Loaded before the password is asked for, so a bad device directory fails without a prompt.
  auto identity = device::LoadIdentity(o["dir"]);
  if (!identity) return ReportLocal(identity);
  auto password = ReadPassword(o.Has("password-stdin"));
  if (!password) return ReportLocal(password);
  // A directory takes a simple bind without a password as an anonymous one.
  if (password->empty()) return UsageError("the password is empty; an empty password is never sent");
  device::HttpClient http(TLS(o));
  device::RequestOptions options = Request(o);
  if (o.Has("groups")) {
    // Cuts off one name per round. For "a,b" the comma is at 1: "a" is added and two characters
    // are dropped; then no comma is found, "b" is taken whole and the rest becomes empty. "a,,b"
    // yields an empty name in the middle, while a trailing comma adds none.
    for (std::string_view rest = o["groups"]; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      options.groups.emplace_back(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  if (o.Has("encrypt")) {
    // The server's key is fetched on each login with --encrypt, before the login request is made;
    // if that fails, no login is sent.
    auto key = device::FetchEncryptionKey(http, o["url"]);
    if (!key) return Report(key.error());
    options.encrypt_to = std::make_shared<const protocol::Key>(*std::move(key));
    // Looked at just with --encrypt; without that flag --audience has no effect.
    if (o.Has("audience")) options.assertion_audience = o["audience"];
  }
  return PrintLogin(device::Login(http, o["url"], *identity, o["user"], *password, options), o["dir"]);
}

int Refresh(const Options& o) {
  auto identity = device::LoadIdentity(o["dir"]);
  if (!identity) return ReportLocal(identity);
  auto token = device::LoadRefreshToken(o["dir"]);
  if (!token) return ReportLocal(token);
  device::HttpClient http(TLS(o));
  // PrintLogin stores the token from this answer under the same file name, so the next refresh
  // reads the new one. If the answer has no token, the old file stays.
  return PrintLogin(device::Refresh(http, o["url"], *identity, *token, Request(o)), o["dir"]);
}

int KeyRequest(const Options& o) {
  auto identity = device::LoadIdentity(o["dir"]);
  if (!identity) return ReportLocal(identity);
  device::HttpClient http(TLS(o));
  // The directory is passed on because this command itself saves nothing.
  auto result = device::KeyRequest(http, o["url"], *identity, o["user"], o["dir"], Request(o));
  if (!result) return Report(result.error());
  return Print(*result);
}

int KeyExchange(const Options& o) {
  auto identity = device::LoadIdentity(o["dir"]);
  if (!identity) return ReportLocal(identity);
  device::HttpClient http(TLS(o));
  auto result = device::KeyExchange(http, o["url"], *identity, o["user"], o["dir"], Request(o));
  if (!result) return Report(result.error());
  Print(*result);
  // The result is printed in both cases, so a mismatch can be inspected; the exit status tells
  // them apart. at and as_bool throw unless the result holds a boolean "matches", so
  // device::KeyExchange must set it on every success.
  return result->at("matches").as_bool() ? 0 : device::Failure::kBadAnswer;
}

// The handlers by command name. Each relies on main having checked that its required options are
// present.
const std::map<std::string, int (*)(const Options&)> kRun = {
    {"init", Init},   {"register", Register},      {"write-records", WriteRecords}, {"nonce", Nonce},
    {"login", Login}, {"refresh", Refresh}, {"key-request", KeyRequest}, {"key-exchange", KeyExchange},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command given");
  // Help is tested before the command lookup, which would otherwise report these words as unknown
  // commands.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << kUsage;
    return 0;
  }
  const auto command = kCommands.find(args[0]);
  if (command == kCommands.end()) return UsageError("unknown command \"" + args[0] + "\"");
  const Command& spec = command->second;

  Options options;
  // Starts at 1 to skip the command. A value is consumed along with its option: in "login --user
  // ann --encrypt", i=1 stores "ann" and moves to 2, and the next round sees "--encrypt". A
  // repeated option keeps its last value.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (!args[i].starts_with("--")) return UsageError("unexpected argument \"" + args[i] + "\"");
    // The "--name=value" form is not split: "--dir=x" gives the name "dir=x", which is refused as
    // unknown.
    const std::string name = args[i].substr(2);
    // Caught before the lookup so that the user is pointed to --password-stdin instead of reading
    // that the option does not exist.
    if (name == "password") return UsageError("the password is never taken from the command line; see --password-stdin");
    if (Contains(spec.flags, name)) {
      options.values[name] = "";
    } else if (Contains(spec.required, name) || Contains(spec.optional, name)) {
      if (i + 1 >= args.size()) return UsageError("--" + name + " needs a value");
      // The value is taken as it stands, even if it begins with "--"; "--user --help" sets the
      // user to "--help" and shows no help.
      options.values[name] = args[++i];
    } else {
      return UsageError(args[0] + " takes no option --" + name);
    }
  }
  // Checked after the whole line is read, so options may come in any order. An empty value counts
  // as given.
  for (const std::string& name : spec.required) {
    if (!options.Has(name)) return UsageError(args[0] + " needs --" + name);
  }
  return kRun.at(args[0])(options);
}
