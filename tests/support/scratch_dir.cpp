/*
 * Guards deletion of a directory whose path comes from outside the test. ScratchRefusal makes the
 * decision, and ScratchDir asks it once before emptying the directory and again before removing
 * it, because the directory may have changed in between.
 */
#include "tests/support/scratch_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr char kMark[] = ".lanyard-test-scratch";

// Whether `path` lies strictly inside `root`, both with links resolved.
bool Inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec || r.empty()) return false;
  // Compares whole path components, so "/b/build2" is not inside "/b/build" although its text
  // starts the same.
  auto [root_end, path_at] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  if (root_end != r.end()) return false;
  for (auto rest = path_at; rest != p.end(); ++rest) {
    // An empty component, as a trailing slash leaves, does not count, so the root itself is
    // refused.
    if (!rest->empty()) return true;
  }
  return false;
}

}  // namespace

std::string ScratchRefusal(const std::string& path, const std::string& root) {
  if (path.empty()) return "no directory named";
  if (!Inside(path, root)) return path + " is not inside the build directory " + root + "; refusing to delete it";
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // This comes before the test of ec, which may be set for a missing path too.
  if (status.type() == fs::file_type::not_found) return "";
  if (ec) return path + ": " + ec.message();
  // symlink_status does not follow a link, so a link to a marked directory is refused.
  if (status.type() != fs::file_type::directory || !fs::exists(fs::path(path) / kMark, ec)) {
    return path + " was not made by a test (no " + kMark + " inside); refusing to delete it";
  }
  return "";
}

ScratchDir::ScratchDir(std::string path) : path_(std::move(path)) {
  refusal_ = ScratchRefusal(path_, LANYARD_TEST_SCRATCH_ROOT);
  if (!refusal_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  fs::create_directories(path_, ec);
  if (ec || !std::ofstream(fs::path(path_) / kMark)) refusal_ = path_ + ": cannot make it: " + ec.message();
}

ScratchDir::~ScratchDir() { Remove(); }

void ScratchDir::Remove() {
  if (!refusal_.empty() || !ScratchRefusal(path_, LANYARD_TEST_SCRATCH_ROOT).empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace testing_support
