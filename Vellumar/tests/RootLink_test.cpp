// Re-pointing the workspace link on real links in a temporary folder that stands in for the home folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/Forked.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "Vellumar/RootLink.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"

using vellumar::app::RootLink;
namespace fs = std::filesystem;

namespace {

// The home folder holds nothing but the link, so comparing homeNames with "vl" also proves that no
// temporary link was left behind.
class Link : public ::testing::Test {
protected:
    // Creates the current destination but no link; each test makes the link it needs.
    void SetUp() override {
        fs::create_directories(storage / "Vellumar-Vellumar");
        fs::create_directories(home);
    }
    // Returns the text stored in the link without resolving it, so it also works while the link
    // dangles.
    std::string text() const { return fs::read_symlink(link).string(); }
    std::vector<std::string> homeNames() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(home)) out.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before being compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first because the paths below are built from it.
    TempFolder temp;
    const fs::path home = temp / "home";
    const fs::path storage = temp / "storage";
    const fs::path link = home / "vl";
    const fs::path current = storage / "Vellumar-Vellumar";
    // Has to match the name repoint uses for its temporary link in this process; two tests below
    // put something in its way.
    const std::string temporary = ".vl.relink-" + std::to_string(::getpid());
};

TEST_F(Link, MissingLocationFolderIsReplacedByTheCurrentOne) {
    // storage/VL-Vellumar is never created here, so the link dangles, which is the state a repair
    // is meant for.
    fs::create_symlink(storage / "VL-Vellumar", link);
    EXPECT_TRUE(RootLink::repoint(link, current));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(text(), current.string());
    EXPECT_EQ(homeNames(), std::vector<std::string>{"vl"});
    EXPECT_FALSE(RootLink::repoint(link, current)) << "already right";
}

TEST_F(Link, RelativeTextIsReadFromTheLinksFolderAndTheNewTextIsKeptAsGiven) {
    // Read from the home folder this is storage/VL-Vellumar. Read from the working directory it
    // would have another parent, and the repair would be refused.
    fs::create_symlink("../storage/VL-Vellumar", link);
    // The dot and the trailing slash do not prevent the match, yet they are written to the link
    // unchanged.
    const fs::path given = storage / "." / "Vellumar-Vellumar/";
    EXPECT_TRUE(RootLink::repoint(link, given));
    EXPECT_EQ(text(), given.string());
}

TEST_F(Link, DoubtfulRepairsTouchNothing) {
    fs::create_directories(storage / "VL-Vellumar");
    fs::create_directories(temp / "elsewhere" / "Vellumar-Vellumar");
    struct Case {
        const char* what;
        fs::path target;
        fs::path destination;
    };
    // Each row departs from the repairable state in one respect. In the second, "x" does not
    // exist, so only normalizing the text, not following it on disk, shows that the link is
    // already right.
    const std::vector<Case> cases = {
        {"already right", current, current},
        {"already right, spelt otherwise", storage / "x" / ".." / "Vellumar-Vellumar", current},
        {"old destination still exists", storage / "VL-Vellumar", current},
        {"another name", storage / "Documents", current},
        {"another parent folder", temp / "gone" / "VL-Vellumar", current},
        {"new destination not there yet", storage / "Gone" / "VL-Vellumar", storage / "Gone" / "Vellumar-Vellumar"},
    };
    for (const auto& c : cases) {
        // Removes the link itself, not what it points to, so every case starts with a fresh link
        // and the same folders.
        fs::remove(link);
        fs::create_symlink(c.target, link);
        EXPECT_FALSE(RootLink::repoint(link, c.destination)) << c.what;
        EXPECT_EQ(text(), c.target.string()) << c.what;
        EXPECT_EQ(homeNames(), std::vector<std::string>{"vl"}) << c.what;
    }
}

TEST_F(Link, NoLinkIsNoRepair) {
    EXPECT_FALSE(RootLink::repoint(link, current)) << "missing";
    // A real folder at the link's path is left as it is and reported as no repair, not as an
    // error.
    fs::create_directories(link);
    EXPECT_FALSE(RootLink::repoint(link, current)) << "a real folder";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(link)));
}

TEST_F(Link, LaterCallRepairsOnceTheDestinationExists) {
    fs::remove_all(current);
    fs::create_symlink(storage / "VL-Vellumar", link);
    // A refusal has no lasting effect: the same call succeeds as soon as the destination folder is
    // there.
    EXPECT_FALSE(RootLink::repoint(link, current));
    fs::create_directories(current);
    EXPECT_TRUE(RootLink::repoint(link, current));
    EXPECT_EQ(text(), current.string());
}

TEST_F(Link, LeftoverTemporaryLinkIsReplaced) {
    fs::create_symlink(storage / "VL-Vellumar", link);
    // Stands for a link left by an interrupted repair. Creating a link at an existing name fails
    // with EEXIST, so the old one has to go first.
    fs::create_symlink("/nowhere", home / temporary);
    EXPECT_TRUE(RootLink::repoint(link, current));
    EXPECT_EQ(text(), current.string());
    EXPECT_EQ(homeNames(), std::vector<std::string>{"vl"});
}

TEST_F(Link, RealFolderAtTheTemporaryNameIsKept) {
    fs::create_symlink(storage / "VL-Vellumar", link);
    // Unlike a leftover link, a real folder at the temporary name may hold someone's files. The
    // repair gives up with EEXIST, keeping both the folder and the old link.
    writeFile(home / temporary / "notes.txt", "mine");
    try {
        RootLink::repoint(link, current);
        ADD_FAILURE() << "no error";
    } catch (const platform::files::FileError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(readFile(home / temporary / "notes.txt"), "mine");
    EXPECT_EQ(text(), (storage / "VL-Vellumar").string());
}

TEST_F(Link, FolderThatRefusesTheTemporaryLinkThrowsAndKeepsTheLink) {
    fs::create_symlink(storage / "VL-Vellumar", link);
    ::chmod(temp.path().c_str(), 0755);
    ::chmod(home.c_str(), 0555);  // no new entries for anyone but root
    // The mode bits would not stop root, so the call runs unprivileged. Status 0 means it threw
    // EACCES, 1 that it did not throw, and 2 that it threw another error.
    int status = forked::runUnprivileged([&] {
        try {
            RootLink::repoint(link, current);
            return 1;
        } catch (const platform::files::FileError& e) {
            return e.code() == EACCES ? 0 : 2;
        }
    });
    ::chmod(home.c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text(), (storage / "VL-Vellumar").string());
    EXPECT_EQ(homeNames(), std::vector<std::string>{"vl"});
}

TEST_F(Link, TwoProcessesRepairingAtOnceLeaveOneGoodLink) {
    fs::create_symlink(storage / "VL-Vellumar", link);
    // Each process has its own id and so its own temporary name. The result of repoint is ignored
    // because the slower process may find the link already right and return false; what counts is
    // that neither fails.
    auto statuses = forked::runTogether(2, [&](int) {
        RootLink::repoint(link, current);
        return 0;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(text(), current.string());
    EXPECT_EQ(homeNames(), std::vector<std::string>{"vl"});
}

}  // namespace
