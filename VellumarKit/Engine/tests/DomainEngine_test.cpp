/*
 * Checks which namespace names DomainEngine accepts, which paths it derives from them, and what
 * open passes to its callback. No engine is opened: the callbacks return their arguments, or one
 * field, for comparison.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VellumarKit/Engine/DomainEngine.hpp"

using namespace vellumar::kit;

namespace {
const AppGroupLayout layout("/c");
}

TEST(DomainEngine, AcceptsMeAndOrganisationSlugsOnly) {
    // 64 characters is the longest accepted length; the list below refuses 65.
    for (std::string ns : std::vector<std::string>{"me", "acme-1", "a", std::string(64, 'z')}) {
        EXPECT_NO_THROW(DomainEngine(ns, layout)) << ns;
    }
    // "state", "status" and "ids" are well-formed slugs but are refused; the same words name
    // folders beside the mirrors, as the paths in the next test show.
    for (std::string ns : std::vector<std::string>{"", "Me", "acme_1", "state", "status", "ids", "exclusions", "hints",
                                                   "evict-requests", "a/b", "..", std::string(65, 'z')}) {
        try {
            DomainEngine(ns, layout);
            ADD_FAILURE() << ns;
        } catch (const NamespaceError& e) {
            EXPECT_EQ(e.code(), -2001);
        }
    }
}

TEST(DomainEngine, LocationsAndOpenArguments) {
    DomainEngine d("acme", layout);
    EXPECT_EQ(d.mirror(), "/c/fileprovider/acme/");
    EXPECT_EQ(d.state(), "/c/fileprovider/state/acme/");
    EXPECT_EQ(d.status(), "/c/fileprovider/status/acme.json");
    EXPECT_EQ(d.identities(), "/c/fileprovider/ids/acme.json");
    EXPECT_EQ(d, DomainEngine("acme", layout));
    EXPECT_NE(d, DomainEngine("me", layout));

    Credentials ann{"vlc_cli", "https://api", "u-1", "ann@example.com"};
    auto args = d.open(ann, "Desk", std::nullopt, [](const DomainEngine::OpenArgs& a) { return a; });
    // The user label "ann" is the part of the email before the @.
    EXPECT_EQ(args, (DomainEngine::OpenArgs{"https://api", "vlc_cli", "/c/fileprovider/acme/",
                                            "/c/fileprovider/state/acme/", "acme", "ann", "Desk", std::nullopt}));
    // With an empty email the label falls back to the user id.
    Credentials noEmail{"vlc_cli", "https://api", "u-1", ""};
    EXPECT_EQ(d.open(noEmail, "Desk", std::nullopt, [](const auto& a) { return a.userLabel; }), "u-1");
    HandedToken token{"jwt", 5, "https://api", "d"};
    EXPECT_EQ(d.open(ann, "n", token, [](const auto& a) { return a.accessToken; }), token);
    // An exception from the callback leaves open unchanged.
    EXPECT_THROW(d.open(ann, "n", std::nullopt, [](const auto&) -> int { throw std::logic_error("x"); }),
                 std::logic_error);
}
