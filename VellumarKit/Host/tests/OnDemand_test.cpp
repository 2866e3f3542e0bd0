// Pending versions, version checks, hashing through the engine, reading out of a real mirror folder, and
// eviction candidates.
#include <gtest/gtest.h>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Engine/SyncEngineError.hpp"
#include "VellumarKit/Engine/tests/FakeEngineInterface.hpp"
#include "VellumarKit/Host/OnDemand.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"
#include "wire/base64.hpp"

using namespace vellumar::kit;
using platform::fileprovider::ItemVersion;
using platform::fileprovider::ProviderError;
namespace fs = std::filesystem;

namespace {

// Gets the reference hash from the b3sum command line tool. The result is empty when the command
// cannot be run or prints nothing, so callers check the length before they compare.
std::string b3sum(const fs::path& path) {
    std::string command = "b3sum --no-names '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    // Room for the 64 hex digits of a hash and the line end, which is cut off below.
    char line[128] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? std::string(line) : std::string();
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The error code of a ProviderError thrown by `body`, or none when nothing (or something else) was thrown.
template <class F>
std::optional<long> providerCode(F&& body) {
    try {
        body();
    } catch (const ProviderError& e) {
        return e.code();
    }
    // An empty optional, not 0, stands for "accepted", so a table can compare accepted and
    // rejected cases in the same EXPECT_EQ.
    return std::nullopt;
}

}  // namespace

TEST(OnDemand, PendingVersion) {
    // A pending version is the prefix, the Base64 of the base version and the Base64 of the new
    // content hash, joined by colons. An empty base leaves nothing between its two colons: "abc"
    // becomes YWJj after "::".
    EXPECT_EQ(OnDemand::pendingVersion("", "abc"), "vl-pending-v1::YWJj");
    EXPECT_EQ(OnDemand::pendingVersion("v1", std::string(64, 'f')),
              "vl-pending-v1:djE=:" + wire::base64_encode(std::string(64, 'f')));
}

TEST(OnDemand, CheckedModifyBase) {
    const std::string b0 = "base-hash", h = "new-hash";
    // Stands for an edit that started from b0 and produced content with the hash h, before the
    // server has confirmed it.
    const std::string pending = OnDemand::pendingVersion(b0, h);
    const long rejected = ProviderError::versionOutOfDate;  // this platform release
    // In each accepted row the result equals current, the server's version. A pending base is
    // accepted if it is current itself, if its content hash is current (the upload landed), or if
    // its start is current and the mirror still has its content. The last rule needs the mirror
    // hash: without one, or with another one, the base is rejected.
    struct Case {
        const char* what;
        std::string base, current;
        std::optional<std::string> mirror;
        std::optional<std::string> accepted;  // none: rejected
    } cases[] = {
        {"current", "c", "c", std::nullopt, "c"},
        {"a pending base that is current", pending, pending, std::nullopt, pending},
        {"the upload landed", pending, h, std::nullopt, h},
        {"the server still has the start and the mirror the content", pending, b0, h, b0},
        {"no mirror hash", pending, b0, std::nullopt, std::nullopt},
        {"the mirror changed again", pending, b0, "other", std::nullopt},
        {"another current version", pending, "other", h, std::nullopt},
        {"not pending", "older", "c", "older", std::nullopt},
        {"no second colon", "vl-pending-v1:YWJj", "abc", "abc", std::nullopt},
        {"not Base64", "vl-pending-v1:%%:YWJj", "abc", std::nullopt, std::nullopt},
        {"Base64 with white space", "vl-pending-v1::YW Jj", "abc", std::nullopt, std::nullopt},
        {"the empty pending base", OnDemand::pendingVersion("", h), "", h, ""},
    };
    // The malformed rows are built to tempt a lenient parser. Their YWJj decodes to "abc", which
    // is also the current version, so skipping the missing colon, the broken first half or the
    // space would accept them. They must be rejected as out of date instead.
    for (const auto& c : cases) {
        // Asks whether a value is present, not whether it is empty: the last row expects an
        // accepted empty string.
        if (c.accepted) {
            EXPECT_EQ(OnDemand::checkedModifyBase(c.base, c.current, c.mirror), *c.accepted) << c.what;
        } else {
            EXPECT_EQ(providerCode([&] { OnDemand::checkedModifyBase(c.base, c.current, c.mirror); }), rejected) << c.what;
        }
    }
}

TEST(OnDemand, CheckRequestedVersionComparesContentOnly) {
    // The first part is the content version, the second the metadata version. Only the first
    // decides, so "b.txt|2.0" with hash-1 passes and hash-0 with the same metadata does not.
    ItemVersion current{"hash-1", "a.txt|1.0"};
    struct Case {
        const char* what;
        std::optional<ItemVersion> requested;
        bool accepted;
    } cases[] = {
        {"none requested", std::nullopt, true},
        {"the same", current, true},
        {"other metadata", ItemVersion{"hash-1", "b.txt|2.0"}, true},
        {"other content", ItemVersion{"hash-0", "a.txt|1.0"}, false},
        {"empty content", ItemVersion{"", "a.txt|1.0"}, false},
    };
    for (const auto& c : cases) {
        // A request with empty content is still a request and gets versionNoLongerAvailable; only
        // an absent one accepts whatever is current.
        auto code = providerCode([&] { OnDemand::checkRequestedVersion(c.requested, current); });
        EXPECT_EQ(code, c.accepted ? std::nullopt : std::optional<long>(ProviderError::versionNoLongerAvailable))
            << c.what;
    }
}

TEST(OnDemand, HashFileThroughTheEngineMatchesB3sum) {
    TempFolder temp;
    writeFile(temp / "empty", "");
    std::string big(5 << 20, '\0');
    // Fills the 5 MiB with bytes that depend on their position, so a block that is skipped,
    // repeated or read out of order changes the hash. With equal bytes throughout, swapped blocks
    // would go unnoticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeFile(temp / "big", big);
    for (const char* name : {"empty", "big"}) {
        auto expected = b3sum(temp / name);
        // Stops here if the tool gave nothing, so that a missing b3sum is not reported as a wrong
        // hash.
        ASSERT_EQ(expected.size(), 64u) << "b3sum gave no hash for " << name;
        EXPECT_EQ(OnDemand::hashFile(temp / name), expected) << name;
    }
    try {
        OnDemand::hashFile(temp / "missing");
        ADD_FAILURE() << "hashed a missing file";
    } catch (const SyncEngineError& e) {
        // The message has to name the file and stay on one line.
        EXPECT_NE(e.message().find((temp / "missing").string()), std::string::npos) << e.message();
        EXPECT_EQ(e.message().find('\n'), std::string::npos) << e.message();
    }
}

TEST(OnDemand, HashFileWithoutAnEngineTextSaysItCouldNotHash) {
    vellumar::kit::testing::FakeEngineInterface api;
    // The engine answers with neither a result nor an error text, so the fallback message is used.
    // Once an error text is set below, it must come through unchanged.
    api.answer.json.reset();
    try {
        OnDemand::hashFile("/x", api);
        ADD_FAILURE();
    } catch (const SyncEngineError& e) {
        EXPECT_EQ(e.message(), "can't hash file");
    }
    api.answer.error = "can't read /x: No such file or directory (os error 2)";
    try {
        OnDemand::hashFile("/x", api);
        ADD_FAILURE();
    } catch (const SyncEngineError& e) {
        EXPECT_EQ(e.message(), *api.answer.error);
    }
    // What the engine allocates has to be given back on the failing paths too, although both calls
    // end in an exception.
    EXPECT_EQ(api.allocated.load(), api.freed.load());
}

// Gives each test its own mirror with one file, an output folder and a counted download. The
// members are initialised in the order they are declared, so temp has to stay first: the mirror
// and out take their paths from it.
class ReadContents : public ::testing::Test {
protected:
    TempFolder temp;
    Mirror mirror{temp / "mirror"};
    fs::path out = temp / "out";
    int fetches = 0;

    // Makes a download that counts itself, writes its content to the destination and returns an
    // item with the path "from-server", by which a test recognises a fetched result. The content
    // is captured by value because the callback outlives this call.
    OnDemand::Fetch fetch(std::string content = "fetched") {
        return [this, content](const fs::path& to) {
            ++fetches;
            writeFile(to, content);
            EngineItem item;
            item.path = "from-server";
            item.kind = "file";
            return item;
        };
    }
    void SetUp() override {
        fs::create_directories(out);
        writeFile(mirror.root() / "docs" / "a.txt", "mirror copy");
    }
};

TEST_F(ReadContents, CopiesAMirrorFileWithoutFetching) {
    // An empty result means that the mirror supplied the file; a fetch would have returned its
    // item.
    EXPECT_EQ(OnDemand::readContents(mirror, "docs/a.txt", out / "a", fetch()), std::nullopt);
    EXPECT_EQ(readFile(out / "a"), "mirror copy");
    EXPECT_EQ(fetches, 0);
}

TEST_F(ReadContents, FetchesOnlyWhenTheSourceIsMissing) {
    for (const char* path : {"docs/missing.txt", "nofolder/x.txt"}) {
        // The counter gives the two rounds different destinations, got-0 and got-1, because an
        // existing destination is an error of its own.
        auto item = OnDemand::readContents(mirror, path, out / ("got-" + std::to_string(fetches)), fetch());
        ASSERT_TRUE(item) << path;
        EXPECT_EQ(item->path, "from-server");
    }
    EXPECT_EQ(fetches, 2);
    // A mirror whose root folder does not exist counts as a missing source too, so the third fetch
    // happens.
    Mirror absent(temp / "no-mirror");
    EXPECT_TRUE(OnDemand::readContents(absent, "a.txt", out / "absent", fetch()));
    EXPECT_EQ(fetches, 3);

    // A missing destination folder is the copy's own failure, not a reason to download.
    try {
        // The source exists here, so ENOENT can only be about the destination. The count stays at
        // 3: falling back to a download on every ENOENT would hide this error.
        OnDemand::readContents(mirror, "docs/a.txt", out / "no-such-folder" / "a", fetch());
        ADD_FAILURE() << "copied into a missing folder";
    } catch (const platform::files::FileError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_EQ(fetches, 3);
}

TEST_F(ReadContents, AnExistingDestinationFailsWithoutFetching) {
    writeFile(out / "taken", "keep me");
    // The folder "docs" is no file to copy, yet it gives EEXIST as well: a taken destination is
    // reported whatever the source is, and its content stays as it was.
    for (const char* path : {"docs/a.txt", "docs"}) {
        try {
            OnDemand::readContents(mirror, path, out / "taken", fetch());
            ADD_FAILURE() << "replaced an existing destination with " << path;
        } catch (const platform::files::FileError& e) {
            EXPECT_EQ(e.code(), EEXIST) << path;
        }
    }
    EXPECT_EQ(readFile(out / "taken"), "keep me");
    EXPECT_EQ(fetches, 0);
}

TEST_F(ReadContents, ALinkIsCopiedAsALinkAndNeverFollowed) {
    const fs::path secret = temp / "secret";
    writeFile(secret, "private key");
    fs::create_symlink(secret, mirror.root() / "docs" / "key");
    EXPECT_EQ(OnDemand::readContents(mirror, "docs/key", out / "key", fetch()), std::nullopt);
    // symlink_status looks at the link itself; status would follow it and report the file behind
    // it.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out / "key")));
    EXPECT_EQ(fs::read_symlink(out / "key"), secret);  // the link itself: the outside file's bytes never came
    EXPECT_EQ(fetches, 0);

    // A dangling link is still there as a link: copied, not fetched.
    fs::create_symlink(temp / "nowhere", mirror.root() / "docs" / "dangling");
    // A presence check that follows links would call this source missing and download it.
    EXPECT_EQ(OnDemand::readContents(mirror, "docs/dangling", out / "dangling", fetch()), std::nullopt);
    EXPECT_EQ(fetches, 0);
}

TEST_F(ReadContents, APathThroughALinkedFolderIsAPathError) {
    fs::create_directories(temp / "outside");
    writeFile(temp / "outside" / "x.txt", "outside");
    // Here the link is a folder on the way and not the last component, so it is refused with
    // badPath naming the whole relative path, and nothing is copied or fetched. A path with ".."
    // gets a MirrorError too.
    fs::create_directory_symlink(temp / "outside", mirror.root() / "linked");
    try {
        OnDemand::readContents(mirror, "linked/x.txt", out / "x", fetch());
        ADD_FAILURE() << "read through a linked folder";
    } catch (const MirrorError& e) {
        EXPECT_EQ(e, MirrorError::badPath("linked/x.txt"));
    }
    EXPECT_THROW(OnDemand::readContents(mirror, "../x.txt", out / "y", fetch()), MirrorError);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "x")));
    EXPECT_EQ(fetches, 0);
}

TEST(OnDemand, Evictable) {
    using Clock = std::chrono::system_clock;
    // Builds a date from fractional seconds. The cast is needed because a floating point duration
    // does not convert to the clock's whole ticks by itself.
    auto at = [](double seconds) {
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    };
    // An item that qualifies in every respect, so each case below can spoil one thing and be
    // judged by that alone.
    auto item = [](std::string path) {
        EngineItem i;
        i.path = std::move(path);
        i.fileId = "id-" + i.path;
        i.kind = "file";
        i.size = 10;
        i.mtime = 1000.0;
        i.version = 3;
        i.materialized = true;
        return i;
    };
    // The mirror entry that matches an item exactly in path, size and date. It reads the mtime
    // without a check, so it has to be called before a case removes it.
    auto entryOf = [&](const EngineItem& i) { return LocalEntry{i.path, false, i.size, at(*i.mtime)}; };
    auto none = [](const std::string&) { return false; };

    // Five qualifying files, given out of order: a limit of 2 takes the first two in path order.
    std::vector<EngineItem> five{item("e"), item("b"), item("d"), item("a"), item("c")};
    std::vector<LocalEntry> fiveLocal;
    for (const auto& i : five) fiveLocal.push_back(entryOf(i));
    EXPECT_EQ(OnDemand::evictable(five, fiveLocal, 2, none), (std::vector<std::string>{"a", "b"}));
    // A limit of 0 means none at all, not "no limit".
    EXPECT_EQ(OnDemand::evictable(five, fiveLocal, 0, none), std::vector<std::string>{});

    struct Case {
        const char* what;
        // Changes the item, its mirror entry or both, after the two were made to match.
        std::function<void(EngineItem&, LocalEntry&)> change;
        bool evictable;
    } cases[] = {
        {"as it is", [](EngineItem&, LocalEntry&) {}, true},
        {"0.0005 s apart", [&](EngineItem&, LocalEntry& e) { e.modified = at(1000.0005); }, true},
        {"0.002 s apart", [&](EngineItem&, LocalEntry& e) { e.modified = at(1000.002); }, false},
        {"no mtime", [](EngineItem& i, LocalEntry&) { i.mtime.reset(); }, false},
        {"no mirror date", [](EngineItem&, LocalEntry& e) { e.modified.reset(); }, false},
        {"another size", [](EngineItem&, LocalEntry& e) { e.size = 11; }, false},
        {"no sizes at all", [](EngineItem& i, LocalEntry& e) { i.size.reset(); e.size.reset(); }, true},
        {"version 0", [](EngineItem& i, LocalEntry&) { i.version = 0; }, false},
        {"no file id", [](EngineItem& i, LocalEntry&) { i.fileId.reset(); }, false},
        {"not materialized", [](EngineItem& i, LocalEntry&) { i.materialized = false; }, false},
        {"a folder in the mirror", [](EngineItem&, LocalEntry& e) { e.isDir = true; }, false},
        {"a link", [](EngineItem& i, LocalEntry&) { i.kind = "symlink"; }, false},
        {"the root's .syncignore", [](EngineItem& i, LocalEntry& e) { i.path = e.path = ".syncignore"; }, false},
        {"a sub-folder's .syncignore", [](EngineItem& i, LocalEntry& e) { i.path = e.path = "sub/.syncignore"; }, true},
        {"excluded", [](EngineItem& i, LocalEntry& e) { i.path = e.path = "skip/x"; }, false},
        {"not in the mirror", [](EngineItem&, LocalEntry& e) { e.path = "elsewhere"; }, false},
    };
    // The dates may differ a little: 1000.0005 against 1000.0 passes, 1000.002 does not. Sizes
    // missing on both sides count as equal, and .syncignore is protected in the root only.
    for (const auto& c : cases) {
        EngineItem i = item("docs/f");
        LocalEntry e = entryOf(i);
        c.change(i, e);
        auto got = OnDemand::evictable({i}, {e}, 100, [](const std::string& p) { return p.starts_with("skip/"); });
        // Uses the path after the change, since some cases rename the item: the sub-folder case
        // expects "sub/.syncignore" and not "docs/f".
        EXPECT_EQ(got, c.evictable ? std::vector<std::string>{i.path} : std::vector<std::string>{}) << c.what;
    }
}
