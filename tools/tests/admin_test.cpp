// lanyard-admin's pieces that need no server: the environment file, where
// the running server's key set is asked, and the tool as a process on a
// state directory of the test's own: the settings it reads, the user it
// works as, its statuses and messages.
#include "pkg/base/tests/capture.h"
#include "pkg/store/file_record_store.h"
#include "pkg/store/file_signing_keys.h"
#include "tests/support/child_process.h"
#include "tests/support/lanyard_process.h"
#include "tools/admin_keys.h"
#include "tools/env_file.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace admin {
namespace {

using testing_support::Ran;

// One text holds the accepted forms together: comments by "#" and ";", a blank line, blanks around
// name and value, a CRLF ending, both kinds of quote, an empty value, and a last line without a
// newline.
TEST(EnvFile, ReadsAssignmentsAsSystemdDoes) {
  auto parsed = ParseEnvFile(
      "# comment\n"
      "  ; another\n"
      "\n"
      "PSSO_ISSUER=sso.example.com\n"
      "  PSSO_SCOPE = openid, profile  \r\n"
      "LDAPTLS_IDENTITY='LDAP Client '\n"
      "PSSO_CLIENT_SECRET=\"a \\\"quoted\\\" \\\\ secret\"\n"
      "PSSO_MDMPROFILEURL=\n"
      "EQUALS=a=b");
  ASSERT_TRUE(parsed) << parsed.error();
  // Quotes decide what happens to blanks: 'LDAP Client ' keeps its trailing one, while the
  // unquoted PSSO_SCOPE value loses those around it and the carriage return, but keeps the one
  // after its comma. EQUALS=a=b is split at the first "=", so the rest of the line is the value.
  EXPECT_EQ(parsed->assignments, (Assignments{{"PSSO_ISSUER", "sso.example.com"},
                                              {"PSSO_SCOPE", "openid, profile"},
                                              {"LDAPTLS_IDENTITY", "LDAP Client "},
                                              {"PSSO_CLIENT_SECRET", "a \"quoted\" \\ secret"},
                                              {"PSSO_MDMPROFILEURL", ""},
                                              {"EQUALS", "a=b"}}));
  EXPECT_TRUE(parsed->warnings.empty());
}

// systemd takes the last of a setting's lines; so does the tool, and says so.
TEST(EnvFile, ASettingGivenTwiceTakesItsLastValueWithAWarning) {
  auto parsed = ParseEnvFile(
      "PSSO_DEVICEFILEPATH=/srv/old/devices\n"
      "PSSO_ISSUER=sso.example.com\n"
      "PSSO_KEYPATH=/srv/keys\n"
      "# moved\n"
      "PSSO_DEVICEFILEPATH=/srv/new/devices\n"
      "PSSO_DEVICEFILEPATH = '/var/psso/devices'\n"
      "PSSO_ISSUER=sso.example.org\n");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->assignments, (Assignments{{"PSSO_DEVICEFILEPATH", "/var/psso/devices"},
                                              {"PSSO_ISSUER", "sso.example.org"},
                                              {"PSSO_KEYPATH", "/srv/keys"}}));
  // A name gets one warning that lists its lines, not one for each repeat, and PSSO_KEYPATH, given
  // once, gets none. Comparing whole vectors fixes the wording and the order too.
  EXPECT_EQ(parsed->warnings,
            (std::vector<std::string>{"PSSO_DEVICEFILEPATH is set on lines 1, 5, 6: the last one counts, as for the server",
                                      "PSSO_ISSUER is set on lines 2, 7: the last one counts, as for the server"}));
}

TEST(EnvFile, RefusesWhatItWouldReadOtherwiseThanSystemd) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"A=1\nexport B=2\n", "line 2: a name other than letters, digits and '_'"},
      {"JUST_A_WORD\n", "line 1: no NAME=value"},
      {"1A=x", "line 1: a name other than letters, digits and '_'"},
      {"=x", "line 1: a name other than letters, digits and '_'"},
      {"A=one \\\n two", "line 1: a backslash outside double quotes"},
      {"A=\"unclosed", "line 1: an unclosed quote"},
      {"A=\"x\\n\"", "line 1: only \\\" and \\\\ are taken as escapes"},
      {"A=\"a\"b\"", "line 1: a double quote inside the quoted value"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseEnvFile(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// The URL and the connection are settled apart. The URL takes its host from the issuer and its
// scheme from the https flag, while connect_to comes from the listen address, so the name asked
// for stays the issuer's even when the connection goes to loopback.
TEST(KeySetSource, IsTheIssuersKeySetAtTheListenAddress) {
  const struct {
    const char* issuer;
    const char* address;
    bool https;
    const char* url;
    const char* connect_to;
  } cases[] = {
      {"sso.example.com", ":443", true, "https://sso.example.com/.well-known/jwks.json", "127.0.0.1:443"},
      {"sso.example.com", "", true, "https://sso.example.com/.well-known/jwks.json", "127.0.0.1:443"},
      {"sso.example.com", "", false, "http://sso.example.com/.well-known/jwks.json", "127.0.0.1:80"},
      {"sso.example.com:8443", "0.0.0.0:8443", true, "https://sso.example.com:8443/.well-known/jwks.json",
       "127.0.0.1:8443"},
      {"sso.example.com", "[::]:443", true, "https://sso.example.com/.well-known/jwks.json", "[::1]:443"},
      {"sso.example.com", "10.1.2.3:443", false, "http://sso.example.com/.well-known/jwks.json", "10.1.2.3:443"},
  };
  for (const auto& c : cases) {
    auto source = LocateKeySet("", c.issuer, c.address, c.https, "/.well-known/jwks.json");
    ASSERT_TRUE(source) << c.address;
    EXPECT_EQ(source->url, c.url);
    EXPECT_EQ(source->tls.connect_to, c.connect_to);
  }
  // A URL given outright is used as it stands and needs neither issuer nor address; connect_to
  // stays empty, so the connection is not redirected.
  auto given = LocateKeySet("https://other.example/keys", "", "", false, "/.well-known/jwks.json");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->url, "https://other.example/keys");
  EXPECT_EQ(given->tls.connect_to, "");
  // Without a given URL the issuer is required, and a non-empty address needs its colon: ":443" is
  // accepted above, "443" is not.
  EXPECT_FALSE(LocateKeySet("", "", ":443", true, "/jwks"));
  EXPECT_FALSE(LocateKeySet("", "sso.example.com", "443", true, "/jwks"));
}

// The user GiveToNobody gives the state directory to, when run as root.
constexpr uid_t kNobody = 65534;

// Each test starts from a fresh directory holding one device, dev-1. A test writes its settings
// and any extra state first, then calls HandOver, then runs the tool; as root, without HandOver,
// the state directory stays root's and the tool refuses to work on it.
class AdminTool : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(state_.c_str(), 0750), 0);
    store::FileRecordStore store({state_ + "/devices", state_ + "/keys", state_ + "/nonce"}, {});
    const std::vector<store::KeyID> keys = {{"AAEC", "dev-1", 1, "PEM"}};
    ASSERT_TRUE(store.SaveDevice({"dev-1", "pssodevice", "PEM", "PEM", "", 1}, keys));
  }

  // Writes the settings file, one line each.
  void Settings(const std::vector<std::string>& lines) {
    // Opening truncates, so a second call replaces the settings rather than adding to them. The
    // stream closes on return, so the text is in the file before the tool is started.
    std::ofstream out(env_);
    for (const std::string& line : lines) out << line << "\n";
  }
  // These paths must match the ones SetUp fills. The order matters as well: the test of a repeated
  // setting inserts at index 1 and expects line numbers that follow from it.
  std::vector<std::string> StateSettings() {
    return {"PSSO_JWKSFILEPATH=" + state_ + "/jwks.json", "PSSO_DEVICEFILEPATH=" + state_ + "/devices",
            "PSSO_KEYPATH=" + state_ + "/keys", "PSSO_NONCEPATH=" + state_ + "/nonce"};
  }

  void HandOver() { ASSERT_TRUE(testing_support::GiveToNobody(dir_.path())); }

  // Puts the program and its settings file ahead of the command, so {"devices", "list"} runs as
  // LANYARD_ADMIN --env-file <env_> devices list.
  Ran Admin(std::vector<std::string> args) {
    args.insert(args.begin(), {LANYARD_ADMIN, "--env-file", env_});
    return testing_support::RunToEnd(args);
  }

  // Must be declared before state_ and env_, whose initializers use it: members are initialized in
  // the order of declaration.
  testing_support::TempDir dir_;
  const std::string state_ = dir_ / "state";
  const std::string env_ = dir_ / "admin.env";
};

// systemd, and so the server, takes a setting's last line; the tool read the
// first and listed another directory than the server's.
TEST_F(AdminTool, ReadsTheLastOfASettingGivenTwiceAndWarns) {
  std::vector<std::string> lines = StateSettings();
  lines.insert(lines.begin() + 1, "PSSO_DEVICEFILEPATH=" + state_ + "/old");
  Settings(lines);
  HandOver();
  const Ran ran = Admin({"devices", "list"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("\ndev-1 "), std::string::npos) << ran.out;
  // The whole of stderr is compared, so the warning must be the only message, and the status above
  // stays 0 in spite of it.
  EXPECT_EQ(ran.err, "lanyard-admin: " + env_ +
                         ": PSSO_DEVICEFILEPATH is set on lines 2, 3: the last one counts, as for the server\n");
}

TEST_F(AdminTool, StatusesAndMessages) {
  Settings(StateSettings());
  HandOver();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // its first line
  } cases[] = {
      {{"devices", "show", "dev-2"}, kNotFound, "lanyard-admin: no device dev-2"},
      {{"devices", "revoke", "dev-2"}, kNotFound, "lanyard-admin: no device dev-2"},
      {{"devices", "revoke", "a/b"}, kRefused, "lanyard-admin: refused: device id holds a \"/\" or a NUL"},
      {{"key", "retire"}, kNotFound, "lanyard-admin: no previous key is kept"},
  };
  // The cases share one state directory, which works because each of them fails and leaves it
  // unchanged.
  for (const auto& c : cases) {
    const Ran ran = Admin(c.args);
    EXPECT_EQ(ran.status, c.status) << c.args[1] << " " << c.args.back() << ": " << ran.err;
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), c.err);
    EXPECT_EQ(ran.out, "");
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{LANYARD_ADMIN, "--env-file"}, {LANYARD_ADMIN, "--env-file", "", "devices", "list"}}) {
    // Run directly, since Admin would put a valid --env-file in front. The argument count, 2 or 5,
    // tells the two cases apart in a failure message.
    const Ran ran = testing_support::RunToEnd(args);
    EXPECT_EQ(ran.status, kUsage) << args.size();
    EXPECT_TRUE(ran.err.starts_with("lanyard-admin: --env-file needs a file\nusage: ")) << ran.err;
  }
}

// With encrypted passwords on, key status shows the server's encryption key
// as PEM and as the key set's JWK, and --encryption rotates it; off, the
// status is the signing keys' alone.
TEST_F(AdminTool, KeyStatusShowsTheEncryptionKeyAndItsRotation) {
  std::string made_kid;
  {
    // Holds back what making the keys prints. Both key files are made before HandOver so that they
    // change owner with the rest.
    base::StdoutCapture quiet;
    ASSERT_TRUE(store::FileSigningKeys(state_ + "/jwks.json").Current());
    auto made = store::FileSigningKeys(state_ + "/encryption_key.json", store::KeyUse::kEncryption).Current();
    ASSERT_TRUE(made);
    made_kid = made->KID;
  }
  std::vector<std::string> lines = StateSettings();
  Settings(lines);
  HandOver();
  Ran ran = Admin({"key", "status"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The encryption key's file already exists here, so it is the setting and not the file that
  // brings the key into the status.
  EXPECT_EQ(ran.out.find("encryption"), std::string::npos) << ran.out;

  lines.push_back("LANYARD_ENCRYPTED_PASSWORD=true");
  Settings(lines);
  ran = Admin({"key", "status"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("\nencryption\t" + made_kid + "\t" + state_ + "/encryption_key.json\n-----BEGIN PUBLIC KEY-----\n"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("-----END PUBLIC KEY-----\n{\"kty\":\"EC\",\"use\":\"enc\",\"crv\":\"P-256\",\"kid\":\"" + made_kid),
            std::string::npos)
      << ran.out;
  ran = Admin({"key", "status", "--json"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const boost::json::object document = boost::json::parse(ran.out).as_object();
  EXPECT_EQ(document.at("encryption").at("kid"), made_kid.c_str());
  EXPECT_EQ(document.at("encryption").at("jwk").at("alg"), "ECDH-ES");
  EXPECT_TRUE(document.at("encryption").at("pem").as_string().starts_with("-----BEGIN PUBLIC KEY-----"));
  // Nothing has been rotated yet; at() throws on an absent member, so the member has to be present
  // and null.
  EXPECT_TRUE(document.at("encryption_previous").is_null());

  // The order of the steps from here is the test: activate finds nothing until rotate has staged a
  // key, activating moves the old key to previous, and only then has retire something to remove.
  EXPECT_EQ(Admin({"key", "activate", "--encryption"}).status, kNotFound);
  ran = Admin({"key", "rotate", "--encryption"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("staged the encryption key ")) << ran.out;
  ran = Admin({"key", "activate", "--encryption"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  ran = Admin({"key", "status"});
  // The kid that was current before the rotation is now listed as the previous one.
  EXPECT_NE(ran.out.find("\nencryption_previous\t" + made_kid + "\t"), std::string::npos) << ran.out;
  EXPECT_EQ(Admin({"key", "retire", "--encryption"}).status, 0);
  EXPECT_EQ(Admin({"key", "retire"}).status, kNotFound);  // the signing keys are a ring apart
}

// The tool reads its settings as the server does and refuses those the
// server would refuse, before touching any record.
TEST_F(AdminTool, RefusesASettingTheServerRefuses) {
  std::vector<std::string> lines = StateSettings();
  lines.push_back("LANYARD_NONCE_RATE=0");
  Settings(lines);
  HandOver();
  // dev-1 exists, so without the bad setting this command would have a record to delete; the file
  // checked below shows that the refusal came first.
  const Ran ran = Admin({"devices", "revoke", "dev-1"});
  EXPECT_EQ(ran.status, kRefused) << ran.err;
  EXPECT_TRUE(ran.err.starts_with("lanyard-admin: refused: Setting refused: LANYARD_NONCE_RATE: ")) << ran.err;
  EXPECT_TRUE(std::filesystem::exists(state_ + "/devices/dev-1.json"));
}

// A link at the audit log's path would have the tool append where the link
// points: it is refused and nothing is deleted.
TEST_F(AdminTool, RevocationRefusesALinkAtTheAuditLogsPath) {
  std::vector<std::string> lines = StateSettings();
  lines.push_back("LANYARD_AUDIT_LOG=" + state_ + "/audit.log");
  Settings(lines);
  // The temporary stream closes at the end of the statement, so the text is written before the
  // link to it is made.
  std::ofstream(state_ + "/victim") << "kept\n";
  std::filesystem::create_symlink(state_ + "/victim", state_ + "/audit.log");
  HandOver();
  const Ran ran = Admin({"devices", "revoke", "dev-1"});
  EXPECT_EQ(ran.status, kStorage);
  EXPECT_EQ(ran.err, "lanyard-admin: LANYARD_AUDIT_LOG: audit log " + state_ +
                         "/audit.log: open: a symbolic link, which is not followed\n");
  // The device is still there, so the log is opened before the record is deleted: a revocation
  // that cannot be logged does not happen.
  EXPECT_TRUE(std::filesystem::exists(state_ + "/devices/dev-1.json"));
  EXPECT_EQ(testing_support::ReadText(state_ + "/victim"), "kept\n");
}

// Run as root, the tool works as the state directory's owner from before it
// writes anything, or refuses; it never goes on as root.
TEST_F(AdminTool, AsRootWorksAsTheStateDirectorysOwnerOrRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::vector<std::string> lines = StateSettings();
  lines.push_back("LANYARD_AUDIT_LOG=" + state_ + "/audit.log");
  Settings(lines);
  const std::string why = "lanyard-admin: refused: run as root, the tool works as the owner of the state directory ";
  // HandOver has deliberately not been called yet, so root still owns the state directory.
  Ran ran = Admin({"devices", "revoke", "dev-1"});
  EXPECT_EQ(ran.status, kRefused);
  EXPECT_EQ(ran.err, why + state_ + ", which root owns; give it to the server's user, or run the tool as that user\n");
  EXPECT_FALSE(std::filesystem::exists(state_ + "/audit.log"));
  EXPECT_TRUE(std::filesystem::exists(state_ + "/devices/dev-1.json"));

  // Both paths lie in a directory that does not exist, so there is no owner to read; the check
  // below shows that the tool does not create it either.
  Settings({"PSSO_JWKSFILEPATH=" + state_ + "/missing/jwks.json", "PSSO_NONCEPATH=" + state_ + "/missing/nonce"});
  ran = Admin({"nonces", "purge"});
  EXPECT_EQ(ran.status, kRefused);
  EXPECT_EQ(ran.err, why + state_ + "/missing, which cannot be read: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(state_ + "/missing"));

  Settings(lines);
  HandOver();
  // The same command and settings that were refused above now succeed; only the owner has changed.
  ran = Admin({"devices", "revoke", "dev-1"});
  EXPECT_EQ(ran.status, kOk) << ran.err;
  struct stat st;
  // The log did not exist after the first refusal, so this run created it, and its owner shows
  // which user and group the tool had when it wrote.
  ASSERT_EQ(::stat((state_ + "/audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
}

}  // namespace
}  // namespace admin
