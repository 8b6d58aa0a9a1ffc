// A directory that a test empties and removes although a setting, not the
// test, names it. A test run by hand gets the production defaults, so the
// directory is touched only when it lies inside the build directory and is
// missing or holds the mark a test leaves in every directory it makes.
#ifndef LANYARD_TESTS_SUPPORT_SCRATCH_DIR_H_
#define LANYARD_TESTS_SUPPORT_SCRATCH_DIR_H_

#include <string>

namespace testing_support {

class ScratchDir {
 public:
  // Makes `path` afresh: removes what a test left there, then creates it
  // with the mark inside. When refused, nothing is touched and refusal() says why.
  explicit ScratchDir(std::string path);
  ~ScratchDir();  // removes the directory unless refused
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Empty when the directory may be used, otherwise the reason.
  const std::string& refusal() const { return refusal_; }

  // Removes the directory with its mark, so that the code under test finds
  // it missing; the destructor then has nothing left to do.
  void Remove();

 private:
  std::string path_;
  std::string refusal_;
};

// Why `path` must not be deleted by a test (empty when it may): outside
// `root`, or there without the mark of a test's directory.
std::string ScratchRefusal(const std::string& path, const std::string& root);

}  // namespace testing_support

#endif  // LANYARD_TESTS_SUPPORT_SCRATCH_DIR_H_
