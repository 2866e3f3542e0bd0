/*
 * Exercises the fsutil helpers for time conversion, item metadata, link and range reading,
 * temporary names and the case probe, using real files in a fresh TempDir for each test that
 * touches the disk. Results come in layers: a call can fail with an error, and a successful stat
 * can still be empty when there is no item to report. The tests keep these two outcomes apart,
 * since a missing item and an unreadable path are different answers.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "fsutil/files.hpp"
#include "fsutil/meta.hpp"
#include "fsutil_temp_dir.hpp"
#include "unprivileged.hpp"

namespace {

// 9223372036854775807, the last nanosecond a signed 64-bit count can hold; later times are clamped
// to it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(FsutilTime, NanosecondsBothWaysAndLimits) {
  // tv_nsec counts forward from tv_sec even before 1970, so {-1, 999999999} is -1000000000 +
  // 999999999 = -1.
  struct Case {
    timespec t;
    std::int64_t ns;
  } cases[] = {
      {{0, 0}, 0},
      {{0, 1}, 1},
      {{-1, 999'999'999}, -1},  // one nanosecond before 1970
      {{1'700'000'000, 123'456'789}, 1'700'000'000'123'456'789},
      {{-1'700'000'000, 1}, -1'699'999'999'999'999'999},
      {{9'223'372'036, 854'775'807}, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsutil::to_ns(c.t), c.ns) << c.t.tv_sec;
    // The way back must round the seconds down. Plain division would turn -1 into 0 seconds and -1
    // nanoseconds, and a negative tv_nsec is not valid.
    timespec back = fsutil::from_ns(c.ns);
    EXPECT_EQ(back.tv_sec, c.t.tv_sec);
    EXPECT_EQ(back.tv_nsec, c.t.tv_nsec);
  }
  EXPECT_EQ(fsutil::to_ns({9'223'372'037, 0}), kMax);  // past the year 2262
  EXPECT_EQ(fsutil::to_ns({std::numeric_limits<time_t>::max(), 999'999'999}), kMax);
  // The lower clamp is -kMax, one above the smallest 64-bit value.
  EXPECT_EQ(fsutil::to_ns({std::numeric_limits<time_t>::min(), 0}), -kMax);
}

TEST(FsutilStat, KindsSizesAndNanosecondMtimes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  write_file(dir / "f.txt", "hello");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink("a-target-that-does-not-exist", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  // The first entry is the access time, the second the modification time. They differ in their
  // nanoseconds, so reading the wrong one would show.
  const timespec times[2] = {{1'600'000'000, 111'111'111}, {1'600'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f.txt").c_str(), times, 0), 0);
  auto f = fsutil::stat(dir / "f.txt");
  // First ask whether the call worked, then whether it found an item.
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ((*f)->kind, wire::Kind::File);
  EXPECT_EQ((*f)->size, 5u);
  EXPECT_EQ((*f)->mtime, 1'600'000'000'987'654'321);
  EXPECT_FALSE((*f)->dataless);
  struct ::stat st {};
  ASSERT_EQ(::lstat((dir / "f.txt").c_str(), &st), 0);
  EXPECT_EQ((*f)->inode, st.st_ino);
  // Converting a raw lstat result must give the same record as stat by path, field for field.
  EXPECT_EQ(fsutil::meta_of(st), **f);

  auto d = fsutil::stat(dir / "d");
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->kind, wire::Kind::Dir);
  // Folders report 0 whatever size the file system gives them.
  EXPECT_EQ((*d)->size, 0u);

  auto l = fsutil::stat(dir / "link");
  ASSERT_TRUE(l.ok() && l->has_value());
  EXPECT_EQ((*l)->kind, wire::Kind::Symlink);
  // The size of a link is the length of its target text, here 28 bytes; the target need not exist.
  EXPECT_EQ((*l)->size, std::string("a-target-that-does-not-exist").size());

  auto p = fsutil::stat(dir / "pipe");
  ASSERT_TRUE(p.ok());
  // A pipe is none of the kinds tested above, so it is reported like a missing item: success
  // without a value.
  EXPECT_FALSE(p->has_value());
  auto missing = fsutil::stat(dir / "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // Looking below a regular file is an error, not a missing item.
  auto below_file = fsutil::stat(dir / "f.txt" / "x");
  ASSERT_FALSE(below_file.ok());
  EXPECT_TRUE(below_file.error().is_io_errno(ENOTDIR));
}

TEST(FsutilFiles, ReadLinkAndRange) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_symlink("../t\xC3\xA9", dir / "ok");
  // The byte FF cannot occur in UTF-8.
  std::filesystem::create_symlink("bad\xFF", dir / "bad");
  EXPECT_EQ(*fsutil::read_link(dir / "ok"), "../t\xC3\xA9");
  auto bad = fsutil::read_link(dir / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "symlink target is not UTF-8");
  EXPECT_FALSE(fsutil::read_link(dir / "nothing").ok());

  write_file(dir / "f", "0123456789");
  using Bytes = std::vector<std::uint8_t>;
  auto bytes = [](std::string s) { return Bytes(s.begin(), s.end()); };
  EXPECT_EQ(*fsutil::read_range(dir / "f", 2, 3), bytes("234"));
  // Only two bytes remain from offset 8, so a short result is a success. At or past the end the
  // result is empty.
  EXPECT_EQ(*fsutil::read_range(dir / "f", 8, 100), bytes("89"));
  EXPECT_EQ(*fsutil::read_range(dir / "f", 10, 5), Bytes());
  EXPECT_EQ(*fsutil::read_range(dir / "f", 1'000'000, 5), Bytes());
  EXPECT_EQ(*fsutil::read_range(dir / "f", 0, 0), Bytes());
  EXPECT_TRUE(fsutil::read_range(dir / "nothing", 0, 1).error().is_io_errno(ENOENT));

  // Reading into a buffer fills as much of it as the file holds from the offset.
  Bytes into = bytes("......");
  // The first call fills places 0 to 2 with "234". The second has three places left but gets only
  // "89", so the last dot survives.
  EXPECT_EQ(*fsutil::read_range_into(dir / "f", 2, std::span(into).first(3)), 3u);
  EXPECT_EQ(*fsutil::read_range_into(dir / "f", 8, std::span(into).subspan(3)), 2u);
  EXPECT_EQ(into, bytes("23489."));
  EXPECT_TRUE(fsutil::read_range_into(dir / "nothing", 0, into).error().is_io_errno(ENOENT));

  // Appending keeps what the buffer held; a failure leaves it as it was.
  Bytes out = bytes("ab");
  {
    const fsutil::UniqueFd f(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fsutil::append_range_fd(f.get(), 7, 100, out).ok());
  }
  EXPECT_EQ(out, bytes("ab789"));
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder can be opened for reading, but reading bytes from it fails with EISDIR.
  EXPECT_TRUE(fsutil::append_range_fd(dir_fd, 0, 4, out).error().is_io_errno(EISDIR));
  ::close(dir_fd);
  EXPECT_EQ(out, bytes("ab789"));
}

TEST(FsutilFiles, TempNames) {
  auto t = fsutil::temp_path("/a/b/file.txt");
  // The temporary file sits in the target's own folder, so a later rename stays on one file
  // system.
  EXPECT_EQ(t.parent_path(), std::filesystem::path("/a/b"));
  std::string name = t.filename();
  ASSERT_EQ(name.size(), 4u + 32u + 4u);
  EXPECT_EQ(name.substr(0, 4), ".vl-");
  // The suffix starts at 4 + 32 = 36, after the prefix and the hex digits.
  EXPECT_EQ(name.substr(36), ".tmp");
  EXPECT_EQ(name.substr(4, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fsutil::temp_path("/a/b/file.txt"), t);
  EXPECT_EQ(fsutil::temp_path("file").parent_path(), std::filesystem::path());
  EXPECT_EQ(fsutil::temp_name(".device-").substr(0, 8), ".device-");
}

TEST(FsutilFiles, CaseProbe) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(fsutil::is_case_insensitive(dir.path()));  // Linux file systems keep case
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));      // the probe is gone
  std::filesystem::create_directory(dir / "ro");
  // Read and search rights without write. Root would pass this mode check anyway, hence the call
  // through unprivileged::run.
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // A folder where the probe cannot be written answers true.
  const auto answer = unprivileged::run(dir.path(), [&] {
    return std::string(fsutil::is_case_insensitive(dir / "ro") ? "1" : "0") +
           (fsutil::is_case_insensitive(dir / "missing") ? "1" : "0");
  });
  // One digit per folder: the read-only one, then the missing one. An empty optional would fail
  // here too.
  EXPECT_EQ(answer, std::optional<std::string>("11"));
}

}  // namespace
