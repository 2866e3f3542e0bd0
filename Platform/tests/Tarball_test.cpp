/*
 * Drives checked unpacking and folder merging against real files: archives are made with
 * /usr/bin/tar in a fresh temporary folder, and the outcome is read back from disk. The first test
 * packs one source folder three times, changing only where a hard link points, and expects a
 * refusal to name the link and leave no folder behind. The second moves a folder's top entries
 * over another's.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Process/Process.hpp"
#include "Platform/Tarball/Tarball.hpp"
#include "TempFolder.hpp"

using namespace platform;
using Kind = tarball::UnpackError::Kind;
namespace fs = std::filesystem;

namespace {
void tar(const std::vector<std::string>& arguments) {
    process::Options o;
    o.executable = "/usr/bin/tar";
    o.arguments = arguments;
    // ASSERT_EQ leaves only this helper when tar fails; the calling test goes on, with tar's error
    // output in the report.
    auto r = process::run(o);
    ASSERT_EQ(r.exitCode, 0) << r.standardError;
}
}  // namespace

TEST(Tarball, HardLinksAndOddNamesAreCheckedFromTheStoredListing) {
    TempFolder tmp;
    fs::create_directories(tmp / "src");
    std::ofstream(tmp / "src" / "a") << "a";
    // tar meets a first and then b with the same inode, so it stores b as a hard link to a.
    fs::create_hard_link(tmp / "src" / "a", tmp / "src" / "b");
    std::ofstream(tmp / "src" / "we\"ird\nname -> x") << "c";
    struct Case {
        std::string name;
        std::string transform;  // applied to hard link targets only
        std::optional<Kind> refused;
    };
    // R and S switch the transform off for entry names and symbolic link targets. In "up", entry a
    // keeps its name while b's target becomes ../a.
    for (const Case& c : std::vector<Case>{{"inside", "s,^a$,a,RS", std::nullopt},
                                           {"absolute", "s,^a$,/etc/passwd,RS", Kind::linkOutside},
                                           {"up", "s,^a$,../a,RS", Kind::linkOutside}}) {
        SCOPED_TRACE(c.name);
        fs::path archive = tmp / (c.name + ".tar.gz");
        // Without -P tar would strip the leading / or ../ from the link target, and the refused
        // cases would not test what they name.
        tar({"-c", "-z", "-f", archive.string(), "-P", "--transform=" + c.transform, "-C", (tmp / "src").string(),
             "a", "b", "we\"ird\nname -> x"});
        try {
            fs::path folder = tarball::unpackChecked(archive, (tmp / (c.name + "-XXXXXX")).string(), process::Seconds(60));
            EXPECT_FALSE(c.refused);
            std::ifstream b(folder / "b");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "a");
            EXPECT_TRUE(fs::exists(folder / "we\"ird\nname -> x"));
        } catch (const tarball::UnpackError& e) {
            ASSERT_TRUE(c.refused) << e.what();
            EXPECT_EQ(e.kind(), *c.refused);
            EXPECT_EQ(e.detail(), "b");
        }
    }
    // Nothing of a refused package is left beside it.
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path())) folders += entry.is_directory();
    EXPECT_EQ(folders, 2u);  // src and the one unpacked package
}

TEST(Tarball, EntriesMoveOverTheirNamesAndTheRestStays) {
    TempFolder tmp;
    fs::create_directories(tmp / "from" / "bin");
    std::ofstream(tmp / "from" / "bin" / "new") << "new";
    std::ofstream(tmp / "from" / "run.sh") << "new run";
    fs::create_directories(tmp / "into" / "bin");
    std::ofstream(tmp / "into" / "bin" / "old") << "old";
    std::ofstream(tmp / "into" / "run.sh") << "old run";
    std::ofstream(tmp / "into" / ".runner") << "kept";
    // bin is replaced as a whole, not merged, so old goes; .runner has no counterpart in from and
    // stays.
    tarball::moveEntriesOver(tmp / "from", tmp / "into");
    EXPECT_TRUE(fs::exists(tmp / "into" / "bin" / "new"));
    EXPECT_FALSE(fs::exists(tmp / "into" / "bin" / "old"));
    std::ifstream run(tmp / "into" / "run.sh"), runner(tmp / "into" / ".runner");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(run), {}), "new run");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(runner), {}), "kept");
    EXPECT_TRUE(fs::is_empty(tmp / "from"));
}
