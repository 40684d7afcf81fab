// layout_test.cpp - which of the project's headers a front end includes
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#ifndef HFN_SOURCE_DIR
#error "HFN_SOURCE_DIR must name the source folder"
#endif

namespace {

// Each project header ("engine/...") that a file of folder includes from
// another folder, with the name of the file that includes it.
std::vector<std::pair<std::string, std::string>> IncludesOf(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> found;
  const std::string mark = "#include \"";
  for (const auto& entry : std::filesystem::directory_iterator(std::string(HFN_SOURCE_DIR) + "/" + folder)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(mark, 0) != 0) continue;
      const std::string header = line.substr(mark.size(), line.find('"', mark.size()) - mark.size());
      if (header.rfind(folder + "/", 0) != 0) found.emplace_back(header, entry.path().filename().string());
    }
  }
  return found;
}

// The command line sees the engine through its face alone, and of the
// platform only the toolkit, and the interrupt's handlers where it installs
// them.
TEST(Layout, CommandLineIncludesTheEnginesFaceAndThePlatformsToolkitOnly) {
  const auto includes = IncludesOf("cli");
  EXPECT_FALSE(includes.empty());
  for (const auto& [header, file] : includes) {
    const bool allowed = header == "engine/archive/front_end.h" || header == "platform/toolkit.h" ||
                         (header == "platform/interrupt.h" && file == "main.cpp");
    EXPECT_TRUE(allowed) << file << " includes " << header;
  }
}

}  // namespace
