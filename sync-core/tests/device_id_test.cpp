/*
 * Runs device::load_or_create on temporary folders and checks both the id it returns and the
 * "device" file it leaves. A missing or damaged file leads to a new id written in canonical form.
 * A readable file in one of several spellings gives the normalised id while its bytes stay as they
 * were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "device/device.hpp"
#include "fsutil_temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

bool is_hyphenated_lower(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes at 8, 13, 18 and 23 split the id into groups of 8, 4, 4, 4 and 12, so 32 hex digits
    // plus 4 dashes make 36.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
  }
  return id[14] == '4';  // version 4
}

TEST(DeviceId, CreatedOnceThenReadBack) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path folder = dir / "state" / "me";
  auto first = device::load_or_create(folder);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(is_hyphenated_lower(*first)) << *first;
  EXPECT_EQ(read_file(folder / "device"), *first + "\n");
  auto mtime = fs::last_write_time(folder / "device");
  auto again = device::load_or_create(folder);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  // Comparing the text alone would miss a rewrite of the same bytes, so the unchanged write time
  // shows the second call only read.
  EXPECT_EQ(fs::last_write_time(folder / "device"), mtime);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no temporary left
}

TEST(DeviceId, UsualFormsAreAcceptedWithoutRewriting) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (std::string text : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "\n\n  0f8fad5bd9cb469fa16570867728950e \n", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                           "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E\r\n"}) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir / "device", text);
    auto r = device::load_or_create(dir.path());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, id) << text;
    EXPECT_EQ(read_file(dir / "device"), text);
  }
}

TEST(DeviceId, DamagedFileIsReplaced) {
  // The cases include a 35-character id, a trailing word, an unclosed brace and a non-hex last
  // digit. The "\xFF" literal is split because the hex escape would otherwise swallow the digits
  // after it.
  for (std::string text : {"", "not a uuid", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e x",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
                           "\xFF" "0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir / "device", text);
    auto r = device::load_or_create(dir.path());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(is_hyphenated_lower(*r)) << text;
    EXPECT_EQ(read_file(dir / "device"), *r + "\n");
  }
}

TEST(DeviceId, FailureIsReported) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  fs::create_directories(dir / "device");  // a folder where the file should be
  auto r = device::load_or_create(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::Error::Kind::Io);
}

}  // namespace
