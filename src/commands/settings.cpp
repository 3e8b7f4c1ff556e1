#include "commands/settings.hpp"

namespace velk {

std::string app_version(AppHandle& app) {
  return "v" + (app.context ? app.context->version : std::string(kPackageVersion));
}

}  // namespace velk
