/*
 * Exercises the audit log through real files and checks the exact text of its lines. The line
 * tests call Line alone, with no file. The file tests share a fixture that gives each test a fresh
 * directory; they open the log, write events and read the file back from disk. In the rotation and
 * symbolic link tests the order of steps matters: the path is changed between opening the log and
 * a later write, so the files read at the end show where each line went.
 */
#include "pkg/audit/audit.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace audit {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The lines come back without their line feeds. A file that can't be opened gives an empty vector,
// so a missing file shows up as a wrong line count.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AuditLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char dir[] = "/tmp/lanyard-audit-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/audit.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Log> OpenLog() {
    auto log = Log::Open(path_);
    // The streamed text is evaluated only when the check fails, so error() is never called on a
    // log that did open. Callers still have to check for the null returned then.
    EXPECT_TRUE(log) << log.error();
    return log ? std::move(*log) : nullptr;
  }

  std::string dir_;
  std::string path_;
};

TEST(AuditLineTest, IsOneJSONObjectWithEveryMemberInOrder) {
  // 1,797,480,000 seconds is 20,804 whole days plus 14,400 seconds, hence 04:00:00 on 2026-12-17;
  // the last 123 ms must appear as the fraction.
  const auto time = std::chrono::system_clock::time_point(1'797'480'000'123ms);
  const std::string line = Line({.event = "login", .result = "wrong_password", .user = "jdoe",
                                 .device_id = "D1", .key_id = "a2V5", .client = "192.0.2.7:50112"},
                                time);
  EXPECT_EQ(line,
            "{\"time\":\"2026-12-17T04:00:00.123Z\",\"event\":\"login\",\"result\":\"wrong_password\","
            "\"user\":\"jdoe\",\"device_id\":\"D1\",\"key_id\":\"a2V5\",\"client\":\"192.0.2.7:50112\"}\n");
  // A token family, when there is one, comes last.
  EXPECT_EQ(Line({.event = "refresh", .result = "spent", .family = "f1"}, time),
            "{\"time\":\"2026-12-17T04:00:00.123Z\",\"event\":\"refresh\",\"result\":\"spent\","
            "\"user\":\"\",\"device_id\":\"\",\"key_id\":\"\",\"client\":\"\",\"family\":\"f1\"}\n");
}

TEST(AuditLineTest, OutsideTextStaysInsideItsMemberAndIsCut) {
  // Written unescaped, this would close the string and the object and start a second line that
  // claims a successful login.
  const std::string forged = "x\"}\n{\"event\":\"login\",\"result\":\"ok";
  const std::string long_name(5000, 'u');
  const std::string line = Line({.event = "login", .result = "bad_request", .user = long_name, .key_id = forged},
                                std::chrono::system_clock::now());
  // The only line feed is the one that ends the line, so the one inside the key id was escaped.
  // Parsing then gives that text back unchanged, while the 5000-byte name comes back as 256 bytes.
  ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  const json::object parsed = json::parse(line).as_object();
  EXPECT_EQ(parsed.at("result"), "bad_request");
  EXPECT_EQ(std::string(parsed.at("key_id").as_string()), forged);
  EXPECT_EQ(parsed.at("user").as_string().size(), kMaxFieldSize);
  EXPECT_EQ(parsed.at("device_id"), "");
}

TEST_F(AuditLogTest, LinesFromManyThreadsStayWhole) {
  // A fixed umask makes the mode check independent of the environment: 022 clears no bit of 0640,
  // whereas 077 would leave 0600.
  const ::mode_t old_umask = ::umask(022);
  auto log = OpenLog();
  ::umask(old_umask);
  ASSERT_TRUE(log);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  const std::string user(200, 'n');  // long lines make torn writes likelier
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the log and the
    // user name are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string device = "device-" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(log->Write({.event = "key_exchange", .result = "ok", .user = user, .device_id = device}));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const std::vector<std::string> lines = ReadLines(path_);
  // 8 threads of 300 lines make 2400. A lost line changes this count, a torn one fails to parse,
  // and the count per device shows that no thread's lines were lost or doubled.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach});
  std::map<std::string, int> per_device;
  for (const std::string& line : lines) {
    boost::system::error_code ec;
    const json::value value = json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ++per_device[std::string(value.at("device_id").as_string())];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_device["device-" + std::to_string(t)], kEach);
}

TEST_F(AuditLogTest, AppendsToWhatIsThere) {
  { std::ofstream(path_) << "earlier line\n"; }
  auto log = OpenLog();
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write({.event = "revocation", .result = "ok"}));
  const auto lines = ReadLines(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

// A rotation moves or removes the file; the next line goes to a new file at
// the path, nothing to the old one.
TEST_F(AuditLogTest, FollowsTheFileWhenRotated) {
  auto log = OpenLog();
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->Write({.event = "login", .result = "ok", .user = "first"}));

  // The log still has the renamed file open here, so the second line reaches a new file only if
  // Write compares the path with its descriptor.
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  ASSERT_TRUE(log->Write({.event = "login", .result = "ok", .user = "second"}));
  // This deletes the file that holds the second line, which is why only the first and the third
  // are found below.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(log->Write({.event = "login", .result = "ok", .user = "third"}));

  const auto rotated = ReadLines(path_ + ".1");
  const auto current = ReadLines(path_);
  ASSERT_EQ(rotated.size(), 1u);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_NE(rotated[0].find("\"first\""), std::string::npos);
  EXPECT_NE(current[0].find("\"third\""), std::string::npos);
}

TEST_F(AuditLogTest, ReopenMakesTheNewFileAtOnce) {
  auto log = OpenLog();
  ASSERT_TRUE(log);
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  ASSERT_TRUE(log->Reopen());
  EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(AuditLogTest, FailuresNameThePath) {
  auto missing_dir = Log::Open(dir_ + "/missing/audit.log");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), "audit log " + dir_ + "/missing/audit.log: open: No such file or directory");

  auto log = OpenLog();
  ASSERT_TRUE(log);
  // With its directory gone the path can't be created again, so Reopen has to fail.
  std::filesystem::remove_all(dir_);
  auto reopened = log->Reopen();
  ASSERT_FALSE(reopened);
  EXPECT_NE(reopened.error().find(path_), std::string::npos);
}

// A link planted at the path would have whoever writes the log (the server,
// or lanyard-admin started by root) append to the file it points at.
TEST_F(AuditLogTest, RefusesASymbolicLinkAtThePath) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "kept\n";
  std::filesystem::create_symlink(victim, path_);
  auto planted = Log::Open(path_);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), "audit log " + path_ + ": open: a symbolic link, which is not followed");

  // Planted after the log was opened: the lines stay in the file opened.
  std::filesystem::remove(path_);
  auto log = OpenLog();
  ASSERT_TRUE(log);
  std::filesystem::rename(path_, dir_ + "/audit.log.1");
  std::filesystem::create_symlink(victim, path_);
  // The link makes reopening fail, yet the write succeeds: the line goes to the descriptor still
  // open, whose file is now named audit.log.1. An explicit Reopen reports the failure instead.
  EXPECT_TRUE(log->Write({.event = "login", .result = "ok"}));
  EXPECT_FALSE(log->Reopen());
  EXPECT_EQ(ReadLines(victim), std::vector<std::string>{"kept"});
  EXPECT_EQ(ReadLines(dir_ + "/audit.log.1").size(), 1u);
}

}  // namespace
}  // namespace audit
