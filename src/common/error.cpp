#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace emberlane {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // strerror capitalises the first word; our error texts are lower case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string m;
  m.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(m), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

}  // namespace emberlane
