// Item deletion against a real on-demand engine on vellumar-devserver: an excluded folder's deletion stays
// on this device; a folder's and a gone placeholder's deletions reach the server; a non-recursive deletion of
// a folder with children changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Mirror/ItemDeletion.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
namespace fs = std::filesystem;
using platform::fileprovider::ProviderError;

namespace {


EngineItem folderItem(const std::string& path) {
    EngineItem item;
    item.path = path;
    item.kind = "dir";
    item.isDir = true;
    return item;
}

std::optional<EngineItem> itemAt(SyncEngine& engine, const std::string& path) {
    for (EngineItem& item : engine.listAll()) {
        if (item.path == path) return item;
    }
    return std::nullopt;
}

class ItemDeletionE2E : public ::testing::Test {
protected:
    devserver::testing::DevServer server;
    devserver::testing::Account account = server.create_account();
    TempFolder temp;
    SyncEngine::Ptr open(const std::string& name) {
        return SyncEngine::open(server.url(), account.credential, temp / name, temp / (name + "-state"), "me",
                                "Tester", "Desk", true, std::nullopt);
    }
};

TEST_F(ItemDeletionE2E, ExcludedFoldersStayLocalPlaceholdersReachTheServer) {
    auto a = open("a");
    Mirror mirror(temp / "a");
    Exclusion exclusions(temp / "exclusions" / "me.jsonl");
    writeFile(temp / "a" / "ex" / "sub" / "committed.txt", "on the server");
    writeFile(temp / "a" / "gone.txt", "soon a placeholder");
    writeFile(temp / "a" / "full" / "child.txt", "stays");
    auto first = a->runOnce();
    ASSERT_FALSE(first.error) << first.summary();
    auto committed = itemAt(*a, "ex/sub/committed.txt");
    ASSERT_TRUE(committed && committed->fileId && committed->materialized);
    writeFile(temp / "a" / "ex" / "sub" / "never-synced.txt", "local only");
    exclusions.record("ex", Exclusion::Reason::stamped, std::chrono::system_clock::now());

    // The excluded folder: the committed file becomes a placeholder, the never-synced one goes, folders stay.
    EngineItem folder = itemAt(*a, "ex").value_or(folderItem("ex"));
    auto outcome = ItemDeletion::deleteItem(folder, true, [] { return true; }, mirror, *a, exclusions);
    EXPECT_EQ(outcome, ItemDeletion::Outcome::localOnly);
    auto evicted = itemAt(*a, "ex/sub/committed.txt");
    ASSERT_TRUE(evicted);
    EXPECT_FALSE(evicted->materialized);
    EXPECT_FALSE(fs::exists(temp / "a" / "ex" / "sub" / "never-synced.txt"));
    EXPECT_TRUE(fs::is_directory(temp / "a" / "ex" / "sub"));

    // A non-recursive deletion of a folder with children: -1007, nothing changed.
    auto full = itemAt(*a, "full").value_or(folderItem("full"));
    try {
        ItemDeletion::deleteItem(full, false, [] { return true; }, mirror, *a, exclusions);
        ADD_FAILURE() << "a folder with children was deleted";
    } catch (const ProviderError& e) {
        EXPECT_TRUE(e.is(ProviderError::fileProviderDomain, ProviderError::directoryNotEmpty)) << e.what();
    }
    EXPECT_TRUE(fs::exists(temp / "a" / "full" / "child.txt"));
    EXPECT_EQ(ItemDeletion::deleteItem(full, true, [] { return true; }, mirror, *a, exclusions),
              ItemDeletion::Outcome::server);
    EXPECT_FALSE(fs::exists(temp / "a" / "full"));

    // A placeholder whose file is gone: the deletion reaches the server at the next pass.
    a->evict("gone.txt");
    ASSERT_FALSE(fs::exists(temp / "a" / "gone.txt"));
    auto placeholder = itemAt(*a, "gone.txt");
    ASSERT_TRUE(placeholder && !placeholder->materialized);
    EXPECT_EQ(ItemDeletion::deleteItem(*placeholder, false, [] { return false; }, mirror, *a, exclusions),
              ItemDeletion::Outcome::server);
    auto second = a->runOnce();
    ASSERT_FALSE(second.error) << second.summary();

    // A second device sees the server: the evicted file is still there, the deleted ones are not.
    auto b = open("b");
    auto report = b->runOnce();
    ASSERT_FALSE(report.error) << report.summary();
    EXPECT_TRUE(itemAt(*b, "ex/sub/committed.txt"));
    EXPECT_FALSE(itemAt(*b, "gone.txt"));
    EXPECT_FALSE(itemAt(*b, "full/child.txt"));
}

}  // namespace
