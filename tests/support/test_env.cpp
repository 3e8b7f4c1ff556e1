/*
 * Gives tests scratch folders, scoped environment variables, whole-file reads and writes, and one
 * set of app paths per process. The guards undo their change on destruction, whereas the app paths
 * stay and fresh_app_paths empties their data folder between uses.
 */
#include "support/test_env.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velk::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velk-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern then
  // holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions off the folder, which would block the removal. The
  // error_code overloads keep a file system error from throwing out of the destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, since changing the variable may invalidate the pointer. A variable set to
  // empty text counts as set and is restored so.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void write_file(const fs::path& path, const std::string& text) {
  // A bare file name has no parent, and creating an empty path would fail.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const AppPaths& test_app_paths() {
  static const AppPaths paths = [] {
    static TempDir root;  // lives for the whole process
    const fs::path data_home = root.path() / "xdg-data";
    const fs::path resources = fs::path(VELK_SOURCE_DIR) / "resources";
    PathResolver resolver{
        .resource_dir = [resources]() -> Result<fs::path> { return resources.parent_path(); },
        .app_data_dir = [data_home]() -> Result<fs::path> { return data_home / "com.varno.velk"; },
    };
    if (auto done = init_paths(resolver); !done) {
      throw std::runtime_error("init_paths failed in tests: " + done.error());
    }
    return app_paths();
  }();
  return paths;
}

const AppPaths& fresh_app_paths() {
  const AppPaths& paths = test_app_paths();
  std::error_code ec;
  // Only the contents go; the folder itself stays, and subfolders are deleted too, so
  // ensure_data_dirs has to run afterwards.
  for (const auto& entry : fs::directory_iterator(paths.data_dir, ec)) {
    fs::remove_all(entry.path(), ec);
  }
  if (auto done = ensure_data_dirs(paths); !done) {
    throw std::runtime_error("ensure_data_dirs failed in tests: " + done.error());
  }
  return paths;
}

}  // namespace velk::test
