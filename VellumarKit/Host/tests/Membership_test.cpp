// Organisation membership: snapshots of orgs.json and how sure they are, reconciling a fresh snapshot with
// an earlier list, and the excluded items of organisations the user has left.
#include <gtest/gtest.h>

#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Host/Membership.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"

using namespace vellumar::kit;
using Snapshot = Membership::Snapshot;
using List = std::vector<std::string>;

namespace {

// The member order matters: layout is built from temp, and members are initialised in the order
// they are declared.
struct Fixture {
    TempFolder temp;
    AppGroupLayout layout{temp / "data"};
    void orgs(const std::string& json) const { writeFile(layout.orgs(), json); }
};

}  // namespace

TEST(Membership, ReadsConfirmedListsAndFallsBackToTheLastGoodOne) {
    Fixture f;
    Membership membership(f.layout.orgs());
    // There is neither a file nor an earlier good read to fall back on.
    EXPECT_EQ(membership.read(), Snapshot::unknown());
    f.orgs(R"({"orgs":[{"slug":"beta","name":"Beta"},{"slug":"acme"}]})");
    // The slugs come back sorted, not in file order, and an entry without a name is accepted.
    EXPECT_EQ(membership.read(), Snapshot::confirmed({"acme", "beta"}));
    std::filesystem::remove(f.layout.orgs());
    // The fallback list is held by the Membership object, so the same object must be kept between
    // reads for it to work.
    EXPECT_EQ(membership.read(), Snapshot::lastKnown({"acme", "beta"}));
    f.orgs(R"({"fetchedAt":"2026-01-01T00:00:00Z"})");  // no "orgs"
    EXPECT_EQ(membership.read(), Snapshot::lastKnown({"acme", "beta"}));
    EXPECT_EQ(Membership(f.layout.orgs()).read(), Snapshot::unknown());  // a new object knows nothing yet
}

TEST(Membership, KeepsOnlyValidOrganisationNamespaces) {
    Fixture f;
    // "me" and "state" are refused as organisation names, "Acme" for its capital, and the repeated
    // "acme" is reduced to one.
    f.orgs(R"({"orgs":[{"slug":"me"},{"slug":"state"},{"slug":"Acme"},{"slug":"acme","name":"First"},{"slug":"acme"}]})");
    EXPECT_EQ(Membership(f.layout.orgs()).read(), Snapshot::confirmed({"acme"}));
}

TEST(Membership, AnEmptyListIsAnAnswer) {
    Fixture f;
    Membership membership(f.layout.orgs());
    f.orgs(R"({"orgs":[]})");
    EXPECT_EQ(membership.read(), Snapshot::confirmed({}));
    f.orgs("{not json");
    // The earlier empty list was a good read, so an unreadable file now gives lastKnown with no
    // entries and not unknown.
    EXPECT_EQ(membership.read(), Snapshot::lastKnown({}));
}

TEST(Membership, OnlyAConfirmedSnapshotAddsOrDrops) {
    // The expected values are the resulting list, the additions and the drops. From {a, b}, a
    // confirmed {b, c} adds c and drops a, and a confirmed empty list drops both. The other two
    // kinds leave {a, b} alone; even the c of a last known list is not added.
    const struct {
        Snapshot snapshot;
        Membership::Change expected;
    } cases[] = {
        {Snapshot::confirmed({"b", "c"}), {{"b", "c"}, {"c"}, {"a"}}},
        {Snapshot::confirmed({}), {{}, {}, {"a", "b"}}},
        {Snapshot::lastKnown({"c"}), {{"a", "b"}, {}, {}}},
        {Snapshot::unknown(), {{"a", "b"}, {}, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Membership::reconcile({"a", "b"}, c.snapshot), c.expected);
    }
}

TEST(Membership, LeftBehindListsTheExcludedItemsOfOrganisationsLeft) {
    Fixture f;
    const auto now = std::chrono::system_clock::now();
    // The user's own namespace is not an organisation, so this record must never be listed.
    Exclusion(f.layout.exclusions("me")).record("mine", Exclusion::Reason::stamped, now);
    Exclusion acme(f.layout.exclusions("acme"));
    acme.record("zeta/private", Exclusion::Reason::stamped, now);
    acme.record("alpha.log", Exclusion::Reason::syncignore, now);
    acme.record("gone", Exclusion::Reason::syncignore, now);
    // A removed record no longer counts, although it was recorded before.
    acme.remove("gone", now);
    Exclusion(f.layout.exclusions("beta")).record("kept", Exclusion::Reason::stamped, now);
    Exclusion(f.layout.exclusions("gamma")).record("g", Exclusion::Reason::repos, now);
    // A stray file beside the exclusion lists must be skipped.
    writeFile(f.layout.exclusions("x").parent_path() / "notes.json", "{}\n");
    // The record itself is well formed, so only the capital in the namespace can keep it out of
    // the result.
    writeFile(f.layout.exclusions("Acme"), R"({"path":"a","reason":"stamped","recordedAt":"2026-01-01T00:00:00Z"})" "\n");

    // Each path gets the prefix "organizations/" and its slug. The result is sorted: alpha.log
    // comes first although zeta/private was recorded before it.
    EXPECT_EQ(Membership::leftBehind(f.layout, {"beta"}),
              (List{"organizations/acme/alpha.log", "organizations/acme/zeta/private", "organizations/gamma/g"}));
    EXPECT_EQ(Membership::leftBehind(f.layout, {"acme", "beta", "gamma"}), List{});
    // A data folder that does not exist gives an empty list, not an error.
    EXPECT_EQ(Membership::leftBehind(AppGroupLayout(f.temp / "nothing"), {}), List{});
}
