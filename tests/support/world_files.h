// The example worlds of a folder (worlds/): its .json files, sorted by name, so that every
// test that goes over all of them goes in the same order and picks up a new one by itself.
#pragma once

#include <algorithm>
#include <filesystem>
#include <vector>

namespace trelmo::testing {

inline std::vector<std::filesystem::path> worldFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace trelmo::testing
