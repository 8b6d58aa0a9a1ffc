/*
 * Builds each log line whole in one string, stamp first, and hands it to standard error in one
 * call.
 */
#include "pkg/httpd/logger.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "pkg/base/print.h"

namespace httpd {

void Log(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  // Must come before the escaping, which would otherwise get the line feed too.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line(stamp, n);
  line.append(base::EscapeControls(text)).push_back('\n');
  base::WriteAll(STDERR_FILENO, line);
}

}  // namespace httpd
