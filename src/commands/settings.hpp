#pragma once
// The settings commands.
#include <string>

#include "lib.hpp"

namespace velk {

// "v" followed by the package version.
std::string app_version(AppHandle& app);

}  // namespace velk
