// The notices file the build writes carries the licence text of every library the program is
// linked against, of the voice-activity model it ships and of the packages built into its pages.
// The libraries come from the program's own dynamic section, so a new dependency without its
// text fails here rather than shipping unnoticed.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/command_output.h"
#include "tests/support/fixtures.h"

namespace src_third_party_notices_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::testing::build_dir;
using vorsaline::testing::output_of;
using vorsaline::testing::source_dir;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The Debian packages that installed the libraries, asked in one call (each dpkg call reads its
// whole database). dpkg records some under /usr/lib and some under /lib, so both the path the
// loader gives and its resolved form are asked.
std::map<std::string, std::string> packages_of(const std::vector<fs::path>& libraries) {
  std::string command = "dpkg -S";
  for (const auto& library : libraries)
    for (const fs::path& path : {library, fs::canonical(library)}) command += " '" + path.string() + "'";
  std::map<std::string, std::string> by_path;
  for (const std::string& line : lines_of(output_of(command + " 2>/dev/null; true").value_or(""))) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    by_path[line.substr(colon + 2)] = line.substr(0, line.find(':'));
  }
  std::map<std::string, std::string> out;
  for (const auto& library : libraries)
    for (const fs::path& path : {library, fs::canonical(library)})
      if (auto it = by_path.find(path.string()); it != by_path.end()) out.emplace(library.string(), it->second);
  return out;
}

// The licence text of a library the build made or took from third_party/: the first LICENSE file
// of the folder there that it comes from.
fs::path bundled_licence(const fs::path& library) {
  const fs::path real = fs::canonical(library);
  for (const fs::path& root : {fs::canonical(source_dir() / "third_party"), fs::canonical(build_dir())}) {
    const fs::path rel = real.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") continue;
    const fs::path folder = source_dir() / "third_party" / *rel.begin();
    if (!fs::is_directory(folder)) continue;
    std::vector<fs::path> licences;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with("LICENSE")) licences.push_back(entry.path());
    std::sort(licences.begin(), licences.end());
    if (!licences.empty()) return licences.front();
  }
  return {};
}

TEST(ThirdPartyNotices, CarriesTheLicenceOfEveryLinkedLibrary) {
  const std::string notices = read_all(build_dir() / "resources" / "THIRD-PARTY-NOTICES.txt");
  ASSERT_FALSE(notices.empty());
  const fs::path program = build_dir() / "bin" / "vorsaline";
  auto ldd = output_of("ldd '" + program.string() + "'");
  auto dynamic = output_of("readelf -d '" + program.string() + "'");
  ASSERT_TRUE(ldd && dynamic);

  std::set<std::string> needed;
  for (const std::string& line : lines_of(*dynamic)) {
    const auto open = line.find("Shared library: [");
    if (open != std::string::npos) needed.insert(line.substr(open + 17, line.rfind(']') - open - 17));
  }
  ASSERT_GT(needed.size(), 10u);
  // The C and C++ runtimes come with the system's compiler and C library, not with the program; so
  // do the sanitizers' run times a sanitizer build links.
  const std::set<std::string> runtime = {"libc6", "libstdc++6", "libgcc-s1", "libasan8", "libubsan1", "libtsan2"};

  std::vector<std::pair<std::string, fs::path>> linked;
  for (const std::string& line : lines_of(*ldd)) {
    std::istringstream fields(line);
    std::string soname, arrow, path;
    fields >> soname >> arrow >> path;
    if (!needed.contains(soname)) continue;
    ASSERT_EQ(arrow, "=>") << line;
    linked.emplace_back(soname, path);
  }
  ASSERT_EQ(linked.size(), needed.size()) << *ldd;
  std::vector<fs::path> paths;
  for (const auto& [soname, path] : linked) paths.push_back(path);
  const auto packages = packages_of(paths);

  int checked = 0;
  for (const auto& [soname, path] : linked) {
    fs::path licence;
    if (auto package = packages.find(path.string()); package != packages.end()) {
      if (runtime.contains(package->second)) continue;
      licence = fs::path("/usr/share/doc") / package->second / "copyright";
    } else {
      licence = bundled_licence(path);
    }
    ASSERT_FALSE(licence.empty()) << soname << " at " << path << " has no known licence text";
    const std::string text = read_all(licence);
    ASSERT_FALSE(text.empty()) << licence;
    EXPECT_NE(notices.find(text), std::string::npos) << soname << ": the text of " << licence << " is missing";
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST(ThirdPartyNotices, CarriesTheShippedModelAndThePagesPackages) {
  const std::string notices = read_all(build_dir() / "resources" / "THIRD-PARTY-NOTICES.txt");
  ASSERT_FALSE(notices.empty());
  std::vector<std::pair<std::string, fs::path>> shipped = {
      {"Silero VAD", source_dir() / "resources" / "models" / "silero_vad_v4.LICENSE"}};
  const auto package = nlohmann::json::parse(read_all(source_dir() / "frontend" / "package.json"));
  for (const auto& [name, version] : package.at("dependencies").items())
    shipped.emplace_back(name, source_dir() / "frontend" / "node_modules" / name / "LICENSE");
  ASSERT_GE(shipped.size(), 2u);
  const std::string lowered = lower(notices);
  for (const auto& [name, licence] : shipped) {
    const std::string text = read_all(licence);
    ASSERT_FALSE(text.empty()) << licence;
    EXPECT_NE(notices.find(text), std::string::npos) << name << ": its licence text is missing";
    // A heading names the component (package names are lower case), so a reader finds its text.
    EXPECT_NE(lowered.find("\n" + lower(name)), std::string::npos) << name << " is not named";
  }
}

}  // namespace
}  // namespace src_third_party_notices_test
