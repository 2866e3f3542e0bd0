// A cold sweep over a real on-demand engine on vellumar-devserver: what it evicts, and what it must leave
// alone (a file edited after its commit, a file another process holds open for writing, a file reached
// through a folder swapped for a link).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Mirror/ColdEviction.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"
#include "devserver/testing/dev_server.hpp"

extern char** environ;

using namespace vellumar::kit;
using platform::dispatch::Task;
using platform::fileprovider::ProviderError;
namespace fs = std::filesystem;

namespace {

// A shell that holds the file open for writing on descriptor 3 while it sleeps; killed at the end.
class Writer {
public:
    explicit Writer(const fs::path& file) {
        const std::string script = "exec 3>>\"$0\"; exec sleep 120";
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), file.c_str(), nullptr};
        if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        // Wait until the descriptor is open.
        const fs::path fd = "/proc/" + std::to_string(pid_) + "/fd/3";
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            std::error_code ec;
            if (fs::read_symlink(fd, ec) == file) {
                open_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Writer() { stop(); }
    bool holding() const { return open_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool open_ = false;
};

// The namespace host's side, as far as a sweep needs it: candidates from the engine's records, and an
// eviction that turns the engine's pending refusals into unsynced edits.
std::vector<Recency::Candidate> candidates(SyncEngine& engine) {
    std::vector<Recency::Candidate> list;
    for (const auto& item : engine.listAll()) {
        if (!item.materialized) continue;
        list.push_back({item.path, "me", item.size.value_or(0), item.kind == "file" && !item.isDir, false,
                        !item.fileId || item.version == 0});
    }
    return list;
}

ColdEviction::Evict evictThrough(SyncEngine& engine) {
    return [&engine](const std::string& path) -> Task<std::optional<ProviderError>> {
        std::optional<std::string> failure;
        try {
            engine.evict(path);
        } catch (const SyncEngineError& e) {
            failure = e.message();
        }
        if (!failure) co_return std::nullopt;
        if (failure->starts_with("pending: ")) {
            co_return ProviderError::fileProvider(ProviderError::unsyncedEdits, *failure);
        }
        co_return ProviderError::cocoa(ProviderError::cocoaFileWriteUnknown, *failure);
    };
}

TEST(ColdSweepE2E, EvictsOnlyWhatNobodyCanStillChange) {
    devserver::testing::DevServer server;
    auto account = server.create_account();
    TempFolder temp;
    const fs::path root = temp / "mirror";
    fs::create_directories(root / "dir");
    const std::string content(64 * 1024, 'c');
    for (const char* name : {"cold.bin", "edited.bin", "open.bin", "dir/inner.bin"}) {
        writeFile(root / name, content + name);
    }
    auto engine = SyncEngine::openOnDemand(server.url(), account.credential, root, temp / "state", "me", "Tester",
                                           "Desk");
    auto report = engine->runOnce();
    ASSERT_FALSE(report.error) << report.summary();
    engine->runOnce();

    writeFile(root / "edited.bin", "edited after its commit");
    Writer writer(root / "open.bin");
    ASSERT_TRUE(writer.holding()) << "the writing shell did not start";
    // The folder moves out of the mirror and a link to it takes its place.
    const fs::path outside = temp / "outside";
    fs::rename(root / "dir", outside);
    fs::create_directory_symlink(outside, root / "dir");

    platform::dispatch::VirtualDispatcher d;
    auto sweep = [&](Recency& table, Recency::Date now) {
        auto handle = platform::dispatch::spawn(
            d.main(), ColdEviction::sweep(table, candidates(*engine), now, ColdEviction::batch, Recency::window, 10,
                                          [](const std::string&) { return true; }, evictThrough(*engine)));
        d.runUntilIdle();
        return handle.get();
    };
    Recency table;
    const auto t0 = d.now();
    EXPECT_EQ(sweep(table, t0), ColdEviction::Result{});  // seeds every file
    const auto later = t0 + std::chrono::seconds(604801);
    auto result = sweep(table, later);
    EXPECT_EQ(result.evicted, (std::vector<ColdEviction::Evicted>{{"cold.bin", "me"}}));
    EXPECT_EQ(result.backedOff, std::vector<std::string>{"dir/inner.bin"});
    EXPECT_EQ(result.skipped, 2);  // edited.bin and open.bin: unsynced edits, no back-off

    EXPECT_FALSE(fs::exists(root / "cold.bin"));
    engine->fetch("cold.bin", temp / "fetched.bin");
    EXPECT_EQ(readFile(temp / "fetched.bin"), content + "cold.bin");
    EXPECT_EQ(readFile(root / "edited.bin"), "edited after its commit");
    EXPECT_EQ(readFile(root / "open.bin"), content + "open.bin");
    EXPECT_EQ(readFile(outside / "inner.bin"), content + "dir/inner.bin");

    // Once the writer is gone the next sweep evicts its file.
    writer.stop();
    result = sweep(table, later + std::chrono::seconds(1800));
    EXPECT_EQ(result.evicted, (std::vector<ColdEviction::Evicted>{{"open.bin", "me"}}));
    EXPECT_FALSE(fs::exists(root / "open.bin"));
    EXPECT_EQ(readFile(root / "edited.bin"), "edited after its commit");
    EXPECT_EQ(readFile(outside / "inner.bin"), content + "dir/inner.bin");
    for (const auto& item : engine->listAll()) {
        if (item.path == "cold.bin" || item.path == "open.bin") {
            EXPECT_FALSE(item.materialized) << item.path;
        } else if (item.path == "edited.bin") {
            EXPECT_TRUE(item.materialized);
        }
    }
}

}  // namespace
