// A fresh directory for each test of the record files, and small helpers to
// look at what the store wrote.
#ifndef LANYARD_PKG_STORE_TESTS_RECORD_FILES_H_
#define LANYARD_PKG_STORE_TESTS_RECORD_FILES_H_

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace store {

class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    char tmpl[] = "/tmp/lanyard-file-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // Writes the file and dates its last change at `mtime` (Unix seconds).
  static void Write(const std::string& path, const std::string& bytes, std::int64_t mtime) {
    Write(path, bytes);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  std::string dir_;
};

}  // namespace store

#endif  // LANYARD_PKG_STORE_TESTS_RECORD_FILES_H_
