// The scan: links, filter pruning, normalization clashes, targets, special files and unreadable places.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "engine_temp_dir.hpp"
#include "filter/filter.hpp"
#include "scan/scan.hpp"
#include "unprivileged.hpp"

namespace scan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class ScanTest : public ::testing::Test {
 protected:
  // One level below the temporary folder, so a test can also put things outside the root.
  fs::path root() const { return dir.path() / "root"; }
  void SetUp() override { fs::create_directories(root()); }
  filter::Filter rules() { return filter::Filter::load_with(root(), "me", std::nullopt).value(); }
  ScanResult run(const std::optional<std::vector<std::string>>& targets = std::nullopt) {
    auto r = scan(root(), rules(), targets);
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result. EXPECT is used because ASSERT does not compile in a function that returns a value.
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? std::move(r.value()) : ScanResult{};
  }
  static std::vector<std::string> paths(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.path);
    return out;
  }
  engine::testing::TempDir dir;
};

TEST_F(ScanTest, LinksAreEntriesIgnoredFoldersArePrunedAndSpecialFilesSkipped) {
  write(root() / "a/file.txt", "x");
  write(root() / ".syncignore", "build/\n");
  write(root() / "build/out.o", "o");
  write(dir.path() / "outside/secret.txt", "s");
  // The link leads to a folder outside the root. Following it would list "a/link/secret.txt" and
  // sync something that is not below the root.
  fs::create_directory_symlink(dir.path() / "outside", root() / "a/link");
  ASSERT_EQ(::mkfifo((root() / "a/pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root() / "a/sock").string();
  // sun_path is a small fixed array. Strictly less leaves room for the ending zero byte, which the
  // zeroed address already holds.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding creates the socket's file in the folder, which is what the scan has to pass over.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const ScanResult r = run();
  ::close(sock);
  EXPECT_THAT(paths(r), ElementsAre(".syncignore", "a", "a/file.txt", "a/link"));
  EXPECT_EQ(r.entries.at("a/link").meta.kind, wire::Kind::Symlink);
  EXPECT_EQ(r.entries.at("a").meta.kind, wire::Kind::Dir);
  EXPECT_EQ(r.entries.at("a/file.txt").meta.size, 1u);
  EXPECT_EQ(r.entries.at("a/file.txt").local_path(root()), root() / "a/file.txt");
  EXPECT_THAT(r.errors, IsEmpty());
}

TEST_F(ScanTest, NamesThatNormalizeAlikeAreAClashAndNeitherIsSynced) {
  // An e with an accent as one code point, and below as a plain e followed by a combining accent.
  // Both normalize to the same name, so the test needs a file system that keeps names byte for
  // byte.
  write(root() / "caf\xc3\xa9/inner.txt", "precomposed");
  write(root() / "cafe\xcc\x81/inner.txt", "decomposed");
  write(root() / "other.txt", "o");
  const ScanResult r = run();
  EXPECT_THAT(paths(r), ElementsAre("other.txt"));
  // Both folders are walked, so their contents clash as well.
  ASSERT_EQ(r.errors.size(), 2u);
  // One error for each clashing path, given in its normalized form: four items on disk make two
  // errors.
  EXPECT_EQ(r.errors[0].first, "caf\xc3\xa9");
  EXPECT_EQ(r.errors[0].second, kClashMessage);
  EXPECT_EQ(r.errors[1].first, "caf\xc3\xa9/inner.txt");
  EXPECT_TRUE(r.unreadable("caf\xc3\xa9/inner.txt"));
}

TEST_F(ScanTest, TargetsOverlapMissingOnesAddNothingAndOutsideOnesAreRefused) {
  write(root() / "d/x.txt", "x");
  write(root() / "d/y.txt", "y");
  // "d" already covers "d/x.txt", which must still be listed once. "d/x.txt/under" asks for
  // something below a plain file, which counts as missing and not as an error.
  const ScanResult r = run(std::vector<std::string>{"d", "d/x.txt", "gone.txt", "gone/deeper", "d/x.txt/under"});
  EXPECT_THAT(paths(r), ElementsAre("d", "d/x.txt", "d/y.txt"));
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_THAT(r.deadlocked, IsEmpty());
}

TEST_F(ScanTest, NamesThatAreNoSyncPathAreErrorsAndTheirFoldersStillWalked) {
  // The byte ff cannot occur in UTF-8. The error still needs a readable path, so the byte is
  // replaced by U+FFFD, the three bytes ef bf bd.
  write(root() / "bad\xff" / "inner.txt", "x");
  const ScanResult r = run();
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].first, "bad\xef\xbf\xbd");
  EXPECT_EQ(r.errors[1].first, "bad\xef\xbf\xbd/inner.txt");  // no sync path either
  EXPECT_TRUE(r.entries.empty());
}

TEST_F(ScanTest, UnreadableMatchesThePlaceAndWhatLiesUnderIt) {
  ScanResult r;
  r.errors.emplace_back("a", "denied");
  r.deadlocked.push_back("p/q");
  EXPECT_TRUE(r.unreadable("a"));
  EXPECT_TRUE(r.unreadable("a/b"));
  // "ab" begins with "a" but does not lie under it, so the match has to stop at a slash. The
  // parent "p" of an unreadable "p/q" stays readable too.
  EXPECT_FALSE(r.unreadable("ab"));
  EXPECT_TRUE(r.unreadable("p/q/r"));
  EXPECT_FALSE(r.unreadable("p"));
  ScanResult s;
  s.errors.emplace_back("a/bc", "denied");
  EXPECT_FALSE(s.unreadable("a/b"));
}

TEST_F(ScanTest, AFullScanOfAMissingOrFileRootFails) {
  fs::remove_all(root());
  // A filter without rules, as there is no root left to load them from.
  EXPECT_FALSE(scan(root(), filter::Filter{}, std::nullopt).ok());
  write(root(), "file");
  EXPECT_FALSE(scan(root(), filter::Filter{}, std::nullopt).ok());
  // Targets under a missing root see deletions, not a failure.
  EXPECT_TRUE(scan(root(), filter::Filter{}, std::vector<std::string>{"a"}).ok());
}

TEST_F(ScanTest, PlacesThatCannotBeReadAreErrorsUnlessIgnored) {
  write(root() / "locked/inner.txt", "x");
  // "shut" can be listed but its items cannot be looked at: an ignored one is passed over.
  write(root() / "shut/secret.key", "k");
  write(root() / "shut/note.txt", "n");
  write(root() / ".syncignore", "*.key\n");
  // Permission bits do not hold back the root user, under whom tests may run, so the scan happens
  // in a child process without privileges.
  const auto answer = unprivileged::run(dir.path(), [&] {
    fs::permissions(root() / "locked", fs::perms::none);
    // Read without execute on a folder lets its names be listed, while looking at an item by its
    // path fails.
    fs::permissions(root() / "shut", fs::perms::owner_read);
    const ScanResult r = run();
    std::vector<std::string> failed;
    for (const auto& [path, _] : r.errors) failed.push_back(path);
    // Sorted so that the expected text does not depend on the order in which the errors were met.
    std::sort(failed.begin(), failed.end());
    std::string out;
    for (const auto& path : failed) out += path + "\n";
    return out + (r.unreadable("locked/inner.txt") ? "unreadable" : "readable");
  });
  ASSERT_TRUE(answer) << "the unprivileged scan did not finish";
  EXPECT_EQ(*answer, "locked\nshut/note.txt\nunreadable");
}

}  // namespace
}  // namespace scan
