// Captures what the code under test prints on standard output.
#ifndef LANYARD_PKG_BASE_TESTS_CAPTURE_H_
#define LANYARD_PKG_BASE_TESTS_CAPTURE_H_

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace base {

class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    FILE* f = std::tmpfile();
    fd_ = ::dup(::fileno(f));
    std::fclose(f);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() { Restore(); }

  // Ends the capture and returns what was printed.
  std::string Take() {
    Restore();
    return SoFar();
  }

  // What has been printed so far; the capture goes on.
  std::string SoFar() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  int saved_ = -1;
  int fd_ = -1;
};

}  // namespace base

#endif  // LANYARD_PKG_BASE_TESTS_CAPTURE_H_
