#pragma once
// Test helpers: temporary folders, environment guards and the process-wide app paths.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "config.hpp"

namespace velk::test {

// A fresh folder below the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the object's lifetime.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Writes a file (parents created).
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// The app paths of this test process: stored once, with the data folder in a temporary folder
// of the process and the shipped resources of the source tree. Every test that touches files
// through app_paths() starts from `fresh_app_paths()`, which empties the data folder first.
const AppPaths& test_app_paths();
const AppPaths& fresh_app_paths();

}  // namespace velk::test
