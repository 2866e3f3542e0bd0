// Domain identifiers and domain paths.
#include <gtest/gtest.h>

#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Host/DomainMap.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"

using namespace vellumar::kit;
using platform::fileprovider::rootContainer;
using platform::fileprovider::trashContainer;
using platform::fileprovider::workingSetContainer;
using Ref = DomainMap::Ref;
using Location = DomainMap::Location;

TEST(DomainMap, IdentifiersWrapTheNamespacesOwn) {
    // The root of "me" is the root of the domain and keeps its identifier; an organisation's root
    // needs one of its own.
    EXPECT_EQ(DomainMap::identifier("me", rootContainer), rootContainer);
    EXPECT_EQ(DomainMap::identifier("acme", rootContainer), "@org:acme");
    // The namespace and a colon go in front, and the rest stays as it is even when it contains
    // colons itself.
    EXPECT_EQ(DomainMap::identifier("me", "path:docs/a.txt"), "me:path:docs/a.txt");
    EXPECT_EQ(DomainMap::identifier("acme", "f123"), "acme:f123");
    // Building the identifier does not check the name, so it can give one that ref then refuses,
    // such as a name with capitals.
    EXPECT_EQ(DomainMap::orgRootIdentifier("Not Checked"), "@org:Not Checked");
}

TEST(DomainMap, RefReadsEachFormAndRejectsTheRest) {
    // An item identifier splits at its first colon, so "me:x:y" is item "x:y" of "me". Names that
    // cannot be an organisation, like "Acme" with a capital, "state", "hints" or one of 65
    // characters, give unknown, as does an empty part on either side. 64 characters is the longest
    // name accepted.
    struct Case {
        std::string identifier;
        Ref ref;
    } cases[] = {
        {rootContainer, Ref::root()},
        {workingSetContainer, Ref::workingSet()},
        {trashContainer, Ref::trash()},
        {"@organizations", Ref::organizationsFolder()},
        {"@org:acme", Ref::orgRoot("acme")},
        {"@org:a-1", Ref::orgRoot("a-1")},
        {"@org:", Ref::unknown()},
        {"@org:me", Ref::unknown()},
        {"@org:Acme", Ref::unknown()},
        {"@org:state", Ref::unknown()},
        {"@org:" + std::string(65, 'a'), Ref::unknown()},
        {"@org:" + std::string(64, 'a'), Ref::orgRoot(std::string(64, 'a'))},
        {"me:path:docs/a.txt", Ref::item("me", "path:docs/a.txt")},
        {"me:x:y", Ref::item("me", "x:y")},
        {"acme:f1", Ref::item("acme", "f1")},
        {"acme:", Ref::unknown()},
        {":abc", Ref::unknown()},
        {"abc", Ref::unknown()},
        {"Acme:f1", Ref::unknown()},
        {"hints:f1", Ref::unknown()},
        {"", Ref::unknown()},
    };
    for (const auto& c : cases) EXPECT_EQ(DomainMap::ref(c.identifier), c.ref) << c.identifier;
}

TEST(DomainMap, LocateSplitsAtMostTwice) {
    // The first split finds "organizations", the second the organisation, and the rest stays
    // whole: "organizations/acme//b" gives the path "/b" in acme. A bad or empty organisation name
    // is outside and does not fall back to an item of "me".
    struct Case {
        std::string path;
        Location location;
    } cases[] = {
        {"", Location::root()},
        {"organizations", Location::organizationsFolder()},
        {"organizations/", Location::outside()},
        {"organizations//x", Location::outside()},
        {"organizations/Acme/x", Location::outside()},
        {"organizations/me", Location::outside()},
        {"organizations/acme", Location::orgRoot("acme")},
        {"organizations/acme/", Location::orgRoot("acme")},
        {"organizations/acme/a/b", Location::item("acme", "a/b")},
        {"organizations/acme//b", Location::item("acme", "/b")},
        {"organizationsX", Location::item("me", "organizationsX")},
        {"docs/organizations", Location::item("me", "docs/organizations")},
        {"a.txt", Location::item("me", "a.txt")},
    };
    for (const auto& c : cases) EXPECT_EQ(DomainMap::locate(c.path), c.location) << c.path;
}

TEST(DomainMap, DomainPathsAndShadowing) {
    // An empty path means the namespace's root, so no slash is left at the end.
    EXPECT_EQ(DomainMap::domainPath("acme", ""), "organizations/acme");
    EXPECT_EQ(DomainMap::domainPath("acme", "a/b"), "organizations/acme/a/b");
    EXPECT_EQ(DomainMap::domainPath("me", "a"), "a");
    EXPECT_EQ(DomainMap::domainPath("me", ""), "");

    // A path of "me" is shadowed when its first component is exactly "organizations", because
    // locate reads such a path as the organisations' part of the domain.
    for (const char* path : {"organizations", "organizations/x"}) EXPECT_TRUE(DomainMap::isShadowed(path)) << path;
    for (const char* path : {"organizationsX", "docs/organizations", ""}) EXPECT_FALSE(DomainMap::isShadowed(path)) << path;

    // domainPath and locate undo each other for these. The empty path is not among them, since it
    // leads to a root and not to an item.
    for (const char* path : {"a", "a/b", "x/organizations/y"}) {
        EXPECT_EQ(DomainMap::locate(DomainMap::domainPath("acme", path)), Location::item("acme", path)) << path;
        EXPECT_EQ(DomainMap::locate(DomainMap::domainPath("me", path)), Location::item("me", path)) << path;
    }
}

TEST(DomainMap, IsExcludedAsksTheItemsNamespace) {
    TempFolder temp;
    // Each namespace has its own records, so the same relative path can be excluded in one and
    // visible in the other.
    Exclusion acme(temp / "acme.jsonl");
    acme.record("build", Exclusion::Reason::syncignore, std::chrono::system_clock::now());
    Exclusion me(temp / "me.jsonl");
    me.record("private", Exclusion::Reason::stamped, std::chrono::system_clock::now());
    // Gives a null pointer for a namespace without records, which then excludes nothing. The
    // pointers refer to the two locals above.
    auto exclusions = [&](const std::string& ns) -> Exclusion* {
        if (ns == "acme") return &acme;
        if (ns == "me") return &me;
        return nullptr;
    };
    // The path is split into namespace and relative path before the records are asked.
    // "organizations/acme/build/out.o" becomes "build/out.o" in acme and falls under the record
    // "build", while a plain "build" belongs to "me", which has no such record.
    struct Case {
        std::string path;
        bool excluded;
    } cases[] = {
        {"organizations/acme/build", true},
        {"organizations/acme/build/out.o", true},
        {"organizations/acme/src", false},
        {"organizations/acme", false},  // the organisation's root is no item of its namespace
        {"organizations", false},
        {"organizations/other/build", false},  // no records
        {"private/key", true},
        {"build", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DomainMap::isExcluded(c.path, exclusions), c.excluded) << c.path;
}
