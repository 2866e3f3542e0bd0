#include <gtest/gtest.h>

#include <vector>

#include "VellumarKit/Engine/DomainEngine.hpp"

using namespace vellumar::kit;

TEST(DomainEngine, AcceptsMeAndOrganisationSlugsOnly) {
    for (std::string ns : std::vector<std::string>{"me", "acme-1", "a", std::string(64, 'z')}) {
        EXPECT_NO_THROW(DomainEngine(ns, "/c")) << ns;
    }
    for (std::string ns : std::vector<std::string>{"", "Me", "acme_1", "state", "status", "ids", "exclusions", "hints", "a/b", "..",
                           std::string(65, 'z')}) {
        try {
            DomainEngine(ns, "/c");
            ADD_FAILURE() << ns;
        } catch (const NamespaceError& e) {
            EXPECT_EQ(e.code(), -2001);
        }
    }
    EXPECT_FALSE(isValidOrgNamespace("me"));
    EXPECT_TRUE(isValidOrgNamespace("acme"));
}

TEST(DomainEngine, LocationsAndOpenArguments) {
    DomainEngine d("acme", "/c");
    EXPECT_EQ(d.mirror(), "/c/fileprovider/acme/");
    EXPECT_EQ(d.state(), "/c/fileprovider/state/acme/");
    EXPECT_EQ(d.status(), "/c/fileprovider/status/acme.json");
    EXPECT_EQ(d.identities(), "/c/fileprovider/ids/acme.json");
    EXPECT_EQ(d, DomainEngine("acme", "/c"));
    EXPECT_NE(d, DomainEngine("me", "/c"));

    auto args = d.open("https://api", "cli", "ann", "Desk", std::nullopt, [](const DomainEngine::OpenArgs& a) { return a; });
    EXPECT_EQ(args, (DomainEngine::OpenArgs{"https://api", "cli", "/c/fileprovider/acme/", "/c/fileprovider/state/acme/",
                                            "acme", "ann", "Desk", std::nullopt}));
    HandedToken token{"jwt", 5, "https://api", "d"};
    EXPECT_EQ(d.open("u", "t", "l", "n", token, [](const auto& a) { return a.accessToken; }), token);
    EXPECT_THROW(d.open("u", "t", "l", "n", std::nullopt, [](const auto&) -> int { throw std::logic_error("x"); }),
                 std::logic_error);
}
