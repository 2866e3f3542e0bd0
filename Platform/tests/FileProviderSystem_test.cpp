#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/FileProvider/SystemDriver.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/TempFolder.hpp"

using namespace platform::fileprovider;
using platform::fileprovider::testing::SystemDriver;
namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

// A server in memory with a numbered change history; anchors are history positions.
class FakeExtension final : public Extension {
public:
    struct Entry {
        ItemIdentifier parent = rootContainer;
        std::string name;
        bool folder = false;
        std::string bytes;
        int version = 1;
        ContentPolicy policy = ContentPolicy::downloadLazily;
    };

    std::mutex lock;
    std::map<ItemIdentifier, Entry> entries;
    std::vector<std::pair<ItemIdentifier, bool>> history;  // (item, deleted)
    std::size_t oldestAnchor = 0;                           // anchors before it have expired
    std::set<std::string> refusedNames;                     // creates answered excludedFromSync
    std::map<ItemIdentifier, int> fetches;
    std::vector<std::string> calls;
    int listings = 0;
    int nextId = 1;

    // Server-side changes.
    void put(const ItemIdentifier& id, Entry entry) {
        std::lock_guard guard(lock);
        if (auto old = entries.find(id); old != entries.end()) entry.version = old->second.version + 1;
        entries[id] = std::move(entry);
        history.emplace_back(id, false);
    }
    void drop(const ItemIdentifier& id) {
        std::lock_guard guard(lock);
        entries.erase(id);
        history.emplace_back(id, true);
    }

    ItemPtr make(const ItemIdentifier& id) {
        const Entry& e = entries.at(id);
        auto item = std::make_shared<StoredItem>();
        item->identifier = id;
        item->parent = e.parent;
        item->name = e.name;
        item->type = e.folder ? ContentType::folder().identifier() : ContentType::data().identifier();
        item->size = e.bytes.size();
        item->policy = e.policy;
        item->version = {std::to_string(e.version), std::to_string(e.version)};
        return item;
    }

    ItemPtr item(const ItemIdentifier& id) override {
        std::lock_guard guard(lock);
        return make(id);
    }
    std::vector<ItemPtr> enumerateItems(const ItemIdentifier&) override {
        std::lock_guard guard(lock);
        ++listings;
        std::vector<ItemPtr> all;
        for (const auto& [id, entry] : entries) all.push_back(make(id));
        return all;
    }
    SyncAnchor currentAnchor() override {
        std::lock_guard guard(lock);
        return {std::to_string(history.size())};
    }
    void enumerateChanges(const SyncAnchor& from, ChangeObserver& observer) override {
        std::unique_lock guard(lock);
        const std::size_t start = std::stoul(from.bytes);
        if (start < oldestAnchor) {
            guard.unlock();
            observer.finishWithError(std::make_exception_ptr(
                ProviderError::fileProvider(ProviderError::syncAnchorExpired, "anchor expired")));
            return;
        }
        // One change per batch, so "more coming" is exercised.
        const std::size_t end = std::min(history.size(), start + 1);
        std::vector<ItemPtr> updated;
        std::vector<ItemIdentifier> deleted;
        for (std::size_t i = start; i < end; ++i) {
            const auto& [id, gone] = history[i];
            if (gone || !entries.contains(id)) {
                deleted.push_back(id);
            } else {
                updated.push_back(make(id));
            }
        }
        const bool more = end < history.size();
        guard.unlock();
        if (!updated.empty()) observer.didUpdate(updated);
        if (!deleted.empty()) observer.didDelete(deleted);
        observer.finish({std::to_string(end)}, more);
    }
    ItemPtr fetchContents(const ItemIdentifier& id, const std::optional<ItemVersion>&, const fs::path& destination) override {
        std::lock_guard guard(lock);
        ++fetches[id];
        files::writeAtomically(destination, entries.at(id).bytes);
        return make(id);
    }
    ItemPtr createItem(const Item& draft, const std::optional<fs::path>& contents) override {
        std::lock_guard guard(lock);
        calls.push_back("create " + draft.filename());
        if (refusedNames.contains(draft.filename())) {
            throw ProviderError::fileProvider(ProviderError::excludedFromSync, "excluded");
        }
        const ItemIdentifier id = "new-" + std::to_string(nextId++);
        entries[id] = {draft.parentItemIdentifier(), draft.filename(),
                       draft.contentType() == ContentType::folder(),
                       contents ? files::readFile(*contents).value_or("") : ""};
        return make(id);
    }
    ItemPtr modifyItem(const Item& item, const ItemVersion& base, ItemFields fields,
                       const std::optional<fs::path>& contents) override {
        std::lock_guard guard(lock);
        Entry& e = entries.at(item.itemIdentifier());
        if (base.contentVersion != std::to_string(e.version)) {
            throw ProviderError::fileProvider(ProviderError::versionOutOfDate, "changed on the server");
        }
        calls.push_back("modify " + item.itemIdentifier() + " fields " + std::to_string(fields.rawValue));
        if (fields.contains(ItemFields::contents)) e.bytes = files::readFile(*contents).value_or("");
        e.parent = item.parentItemIdentifier();
        e.name = item.filename();
        ++e.version;
        return make(item.itemIdentifier());
    }
    void deleteItem(const ItemIdentifier& id, const ItemVersion&) override {
        std::lock_guard guard(lock);
        calls.push_back("delete " + id);
        entries.erase(id);
    }
};

using Names = std::vector<std::string>;

struct Fixture {
    TempFolder temp;
    std::shared_ptr<FakeExtension> server = std::make_shared<FakeExtension>();
    fs::path folder = temp / "VL-Vellumar";
    Fixture() {
        server->put("d", {rootContainer, "docs", true, ""});
        server->put("a", {"d", "a.txt", false, "alpha"});
        server->put("e", {rootContainer, "eager.bin", false, "kept", 1, ContentPolicy::downloadEagerlyAndKeepDownloaded});
    }
};

}  // namespace

TEST(FileProviderSystem, FirstStartListsTheWorkingSetLaterStartsFollowChanges) {
    Fixture f;
    {
        SystemDriver driver(f.folder, f.server);
        EXPECT_EQ(driver.list(""), (Names{"docs", "eager.bin"}));
        EXPECT_EQ(driver.list("docs"), Names{"a.txt"});

        f.server->put("b", {"d", "b.txt", false, "beta"});
        f.server->put("a", {rootContainer, "moved.txt", false, "alpha"});
        driver.sync();
        EXPECT_EQ(driver.list("docs"), Names{"b.txt"});
        EXPECT_EQ(driver.list(""), (Names{"docs", "eager.bin", "moved.txt"}));
    }
    EXPECT_EQ(f.server->listings, 1);

    // Changes made while no system ran arrive from the stored anchor, without a listing.
    f.server->drop("b");
    f.server->put("c", {"d", "c.txt", false, "gamma"});
    SystemDriver again(f.folder, f.server);
    EXPECT_EQ(again.list("docs"), Names{"c.txt"});
    EXPECT_EQ(f.server->listings, 1);
}

TEST(FileProviderSystem, ExpiredAnchorListsAgainAndDropsWhatIsGone) {
    Fixture f;
    { SystemDriver driver(f.folder, f.server); }
    {
        std::lock_guard guard(f.server->lock);
        f.server->entries.erase("a");  // gone without a trace in the history
        f.server->oldestAnchor = f.server->history.size() + 1;
    }
    SystemDriver driver(f.folder, f.server);
    EXPECT_TRUE(driver.list("docs").empty());
    EXPECT_EQ(f.server->listings, 2);
    EXPECT_EQ(driver.system().enumerationError(), std::nullopt);
}

TEST(FileProviderSystem, ContentIsFetchedOnFirstOpenOrEagerlyAndAgainWhenItChanges) {
    Fixture f;
    SystemDriver driver(f.folder, f.server);
    // The eager item came in the background; the lazy one waits for its first open.
    EXPECT_EQ(f.server->fetches["e"], 1);
    EXPECT_EQ(f.server->fetches["a"], 0);
    EXPECT_EQ(driver.read("docs/a.txt"), "alpha");
    EXPECT_EQ(driver.read("docs/a.txt"), "alpha");
    EXPECT_EQ(f.server->fetches["a"], 1);
    EXPECT_EQ(files::readFile(f.folder / "contents" / "docs" / "a.txt"), "alpha");

    f.server->put("a", {"d", "a.txt", false, "alpha 2"});
    driver.sync();
    EXPECT_FALSE(fs::exists(f.folder / "contents" / "docs" / "a.txt"));  // stale bytes dropped
    EXPECT_EQ(driver.read("docs/a.txt"), "alpha 2");

    // A folder rename on the server moves the bytes kept below it.
    f.server->put("d", {rootContainer, "papers", true, ""});
    driver.sync();
    EXPECT_EQ(files::readFile(f.folder / "contents" / "papers" / "a.txt"), "alpha 2");
    EXPECT_EQ(driver.read("papers/a.txt"), "alpha 2");
    EXPECT_EQ(f.server->fetches["a"], 2);
}

TEST(FileProviderSystem, ItemOperationsReachTheExtension) {
    Fixture f;
    SystemDriver driver(f.folder, f.server);
    driver.read("docs/a.txt");

    struct Step {
        const char* what;
        std::function<void()> run;
        std::string call;  // the extension call it made
    };
    const std::vector<Step> steps{
        {"new file", [&] { driver.write("docs/n.txt", "new"); }, "create n.txt"},
        {"folder", [&] { driver.mkdir("docs/sub"); }, "create sub"},
        {"edit", [&] { driver.write("docs/a.txt", "edited"); }, "modify a fields 1"},
        {"rename", [&] { driver.rename("docs/a.txt", "docs/b.txt"); }, "modify a fields 2"},
        {"move", [&] { driver.rename("docs/b.txt", "b.txt"); }, "modify a fields 4"},
        {"delete", [&] { driver.remove("b.txt"); }, "delete a"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        EXPECT_EQ(f.server->calls.back(), step.call);
    }
    EXPECT_EQ(driver.list("docs"), (Names{"n.txt", "sub"}));
    EXPECT_EQ(driver.read("docs/n.txt"), "new");
    EXPECT_FALSE(f.server->entries.contains("a"));
    EXPECT_EQ(f.server->entries.at("new-1").bytes, "new");
    EXPECT_TRUE(f.server->entries.at("new-2").folder);
}

TEST(FileProviderSystem, RefusedCreateStaysLocalOnly) {
    Fixture f;
    f.server->refusedNames = {"nope"};
    SystemDriver driver(f.folder, f.server);
    const StoredItem local = driver.mkdir("nope");
    EXPECT_TRUE(local.localOnly);
    EXPECT_TRUE(driver.write("nope/x.txt", "here").localOnly);  // inside a local-only folder: never sent
    EXPECT_EQ(driver.read("nope/x.txt"), "here");
    driver.sync();  // enumerations never drop local-only items
    EXPECT_EQ(driver.list(""), (Names{"docs", "eager.bin", "nope"}));
    driver.remove("nope");
    EXPECT_EQ(f.server->calls, Names{"create nope"});
    EXPECT_FALSE(driver.itemAt("nope"));
}

TEST(FileProviderSystem, StaleEditIsRefusedAndKeepsTheStoredBytes) {
    Fixture f;
    SystemDriver driver(f.folder, f.server);
    EXPECT_EQ(driver.read("docs/a.txt"), "alpha");
    f.server->put("a", {"d", "a.txt", false, "theirs"});  // not yet enumerated
    try {
        driver.write("docs/a.txt", "mine");
        ADD_FAILURE() << "stale edit accepted";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::versionOutOfDate);
    }
    EXPECT_EQ(files::readFile(f.folder / "contents" / "docs" / "a.txt"), "alpha");
}

TEST(FileProviderSystem, NamesThatLeaveTheirFolderAreIgnored) {
    Fixture f;
    f.server->put("x", {rootContainer, "..", false, "escape"});
    f.server->put("y", {rootContainer, "a/b", false, "escape"});
    SystemDriver driver(f.folder, f.server);
    EXPECT_EQ(driver.list(""), (Names{"docs", "eager.bin"}));
    EXPECT_THROW(driver.write("../out", "x"), ProviderError);
    EXPECT_FALSE(fs::exists(f.temp / "out"));
}
