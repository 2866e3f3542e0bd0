#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "paths/nfc.hpp"
#include "paths/paths.hpp"

namespace {

const char* const kTestFile = "/usr/share/unicode/NormalizationTest.txt";

// One column of the test file: code points in hex separated by blanks, as UTF-8.
std::string column_text(const std::string& column) {
  std::istringstream in(column);
  std::string hex, out;
  while (in >> hex) {
    auto cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Debian ships the file compressed; read it plain when present, else through bzcat.
std::string read_test_file() {
  std::string command = std::filesystem::exists(kTestFile) ? std::string("cat ") + kTestFile
                                                           : std::string("bzcat ") + kTestFile + ".bz2";
  std::string text;
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
  }
  return text;
}

// NFC(c1) = NFC(c2) = NFC(c3) = c2 and NFC(c4) = NFC(c5) = c4, for every line of the Unicode test file.
TEST(Nfc, AgreesWithUnicodeNormalizationTest) {
  std::string text = read_test_file();
  if (text.empty()) GTEST_SKIP() << "NormalizationTest.txt not found (Debian package unicode-data)";
  std::istringstream lines(text);
  std::string line;
  std::size_t checked = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    std::vector<std::string> c;
    std::size_t start = 0;
    for (int i = 0; i < 5; ++i) {
      std::size_t semi = line.find(';', start);
      ASSERT_NE(semi, std::string::npos) << line;
      c.push_back(column_text(line.substr(start, semi - start)));
      start = semi + 1;
    }
    for (int i : {0, 1, 2}) EXPECT_EQ(paths::to_nfc(c[i]), c[1]) << line;
    for (int i : {3, 4}) EXPECT_EQ(paths::to_nfc(c[i]), c[3]) << line;
    EXPECT_TRUE(paths::is_nfc(c[1])) << line;
    EXPECT_TRUE(paths::is_nfc(c[3])) << line;
    EXPECT_EQ(paths::is_nfc(c[0]), c[0] == c[1]) << line;
    ++checked;
  }
  EXPECT_GT(checked, 18000u);
}

// A name that is not NFC is refused as a sync path and comes out composed through from_relative.
TEST(Nfc, DecomposedNamesAreComposedOnTheWayIn) {
  const std::string decomposed = "re\xCC\x81sume\xCC\x81.txt";
  const std::string composed = "r\xC3\xA9sum\xC3\xA9.txt";
  EXPECT_FALSE(paths::validate_on(decomposed, false).ok());
  auto r = paths::from_relative(decomposed);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, composed);
  EXPECT_TRUE(paths::validate_on(*r, false).ok());
  // Canonical reordering: dot below (ccc 220) before dot above (ccc 230), composed onto the base letter.
  EXPECT_EQ(paths::to_nfc("q\xCC\x87\xCC\xA3"), "q\xCC\xA3\xCC\x87");
  EXPECT_EQ(paths::to_nfc("d\xCC\x87\xCC\xA3"), "\xE1\xB8\x8D\xCC\x87");
}

}  // namespace
