#include "base/error.h"

#include <cstring>

namespace qm {

CoreError io_core_error(std::string_view path, int errnum) {
  std::string message(path);
  message += ": ";
  message += std::strerror(errnum);
  return CoreError{"io", std::move(message)};
}

void to_json(nlohmann::json& j, const CoreError& e) {
  j = nlohmann::json{{"code", e.code}, {"message", e.message}};
}

}  // namespace qm
