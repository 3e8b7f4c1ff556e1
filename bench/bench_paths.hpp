#pragma once
// The app's folders in a temporary data folder, set up once for the whole benchmark program and
// removed when it ends, so a bench reads and writes through the program's own paths.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config.hpp"

namespace velk::bench {

inline const AppPaths& bench_paths() {
  namespace fs = std::filesystem;
  static const AppPaths paths = [] {
    std::string pattern = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const fs::path root = pattern;
    PathResolver resolver{
        .resource_dir = []() -> Result<fs::path> { return project_dir(); },
        .app_data_dir = [root]() -> Result<fs::path> { return root / "com.varno.velk"; },
    };
    if (!init_paths(resolver)) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(app_paths().data_dir.parent_path().parent_path(), ec);
    });
    return app_paths();
  }();
  return paths;
}

}  // namespace velk::bench
