// The table a crashed server left takes the identifiers the identity maps keep: a folder the table knows by its
// file id while the map keeps its "path:" identifier, and a folder at a path whose pending entry keeps another
// identifier, each with its children following.
#include <gtest/gtest.h>

#include "Platform/FileProvider/ItemTable.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Host/IdentityMap.hpp"
#include "fileprovider/src/KeptIdentities.hpp"

namespace fp = platform::fileprovider;
using namespace vellumar;

namespace {

fp::StoredItem row(const std::string& identifier, const std::string& parent, const std::string& name, bool folder) {
    fp::StoredItem item;
    item.identifier = identifier;
    item.parent = parent;
    item.name = name;
    if (folder) item.type = fp::ContentType::folder().identifier();
    return item;
}

}  // namespace

TEST(KeptIdentities, RowsTakeTheKeptIdentifiersAndChildrenFollow) {
    TempFolder temp;
    const kit::AppGroupLayout layout(temp / "data");
    {
        kit::IdentityMap map(layout.identities("me"));
        map.created("kill");
        kit::EngineItem reported;
        reported.path = "kill";
        reported.fileId = "f_kill";
        reported.kind = "dir";
        reported.isDir = true;
        ASSERT_EQ(map.identifier(reported), "path:kill");  // its file id is the alias of the kept identifier now
        map.created("late");
    }
    fp::ItemTable table(temp / "items.sqlite");
    table.apply({row("me:f_kill", fp::rootContainer, "kill", true), row("me:f_child", "me:f_kill", "child.txt", false),
                 row("me:f_late", fp::rootContainer, "late", true), row("me:f_inner", "me:f_late", "inner.txt", false),
                 row("me:f_other", fp::rootContainer, "other.txt", false)},
                {}, std::nullopt);

    EXPECT_EQ(fileprovider::replayKeptIdentities(table, layout), 2);
    EXPECT_FALSE(table.item("me:f_kill"));
    EXPECT_EQ(table.child(fp::rootContainer, "kill")->identifier, "me:path:kill");
    EXPECT_EQ(table.child("me:path:kill", "child.txt")->identifier, "me:f_child");
    EXPECT_EQ(table.child(fp::rootContainer, "late")->identifier, "me:path:late");
    EXPECT_EQ(table.child("me:path:late", "inner.txt")->identifier, "me:f_inner");
    EXPECT_EQ(table.child(fp::rootContainer, "other.txt")->identifier, "me:f_other");
    // Agreeing already: nothing more to do.
    EXPECT_EQ(fileprovider::replayKeptIdentities(table, layout), 0);
}
