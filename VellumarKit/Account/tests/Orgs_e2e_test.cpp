// The organisation list fetched from vellumar-devserver: real memberships, and scripted answers for the
// sanitising rules and the failures.
#include <gtest/gtest.h>

#include "AccountFiles.hpp"
#include "AccountTasks.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Account/Orgs.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using devserver::testing::DevServer;
using devserver::testing::json;

class FetchOrgs : public ::testing::Test {
protected:
    DevServer server;
    devserver::testing::Account account = server.create_account();
    std::shared_ptr<platform::net::Agent> agent = agentTrusting();

    std::vector<Org> fetch() { return await(Orgs::fetch(server.url(), account.credential, agent)); }
    void script(unsigned status, const json& body) {
        server.control("POST", "faults", {{"method", "GET"}, {"path", "/orgs"}, {"status", status}, {"body", body}});
    }
};

TEST_F(FetchOrgs, TheAccountsMembershipsAreFetchedAndSaved) {
    server.create_org("beta");
    server.create_org("alpha", "Alpha Team");
    server.create_org("gamma", "Not a member");
    server.set_access("beta", account.sub, "read");
    server.set_access("alpha", account.sub, "write");
    std::vector<Org> orgs = fetch();
    EXPECT_EQ(orgs, (std::vector<Org>{{"alpha", "Alpha Team"}, {"beta", std::nullopt}}));

    TempHome home;
    AppGroupLayout layout(home / "data");
    OrgList list{orgs, std::chrono::system_clock::now()};
    list.save(layout.orgs());
    auto loaded = OrgList::load(layout.orgs());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->orgs, orgs);
}

TEST_F(FetchOrgs, AnswersAreSanitised) {
    std::string letters64(64, 'a'), letters65(65, 'b');
    struct Case {
        const char* what;
        json orgs;
        std::vector<Org> expected;
    };
    const Case cases[] = {
        {"capitals, duplicates and an empty slug",
         json::array({{{"slug", "Capital"}, {"name", "C"}},
                      {{"slug", "same"}, {"name", "First"}},
                      {{"slug", "same"}, {"name", "Second"}},
                      {{"slug", ""}, {"name", "Empty"}}}),
         {{"same", "First"}}},
        {"numeric slug skipped",
         json::array({{{"slug", 7}}, {{"slug", "ok"}}, {{"name", "no slug"}}}),
         {{"ok", std::nullopt}}},
        {"64 and 65 letters", json::array({{{"slug", letters65}}, {{"slug", letters64}}}), {{letters64, std::nullopt}}},
        {"empty and numeric names", json::array({{{"slug", "x"}, {"name", ""}}, {{"slug", "y"}, {"name", 3}}}),
         {{"x", std::nullopt}, {"y", std::nullopt}}},
        {"no organisations", json::array(), {}},
    };
    for (const auto& c : cases) {
        script(200, {{"orgs", c.orgs}});
        EXPECT_EQ(fetch(), c.expected) << c.what;
    }
}

TEST_F(FetchOrgs, FailuresNameTheStatus) {
    struct Case {
        const char* what;
        unsigned status;
        json body;
        const char* error;
    };
    const Case cases[] = {
        {"a string in the array", 200, {{"orgs", json::array({"alpha", {{"slug", "beta"}}})}},
         "Can't list your organizations: HTTP 200"},
        {"no array", 200, {{"orgs", {{"slug", "alpha"}}}}, "Can't list your organizations: HTTP 200"},
        {"not an object", 200, json::array(), "Can't list your organizations: HTTP 200"},
        {"not JSON", 200, "alpha", "Can't list your organizations: HTTP 200"},
        {"server error", 502, json::object(), "Can't list your organizations: HTTP 502"},
    };
    for (const auto& c : cases) {
        script(c.status, c.body);
        EXPECT_EQ(errorOf<OrgsError>([&] { fetch(); }), c.error) << c.what;
    }
}

TEST_F(FetchOrgs, ARevokedCredentialIsRefused) {
    server.control("POST", "revoke", {{"sub", account.sub}});
    EXPECT_EQ(errorOf<OrgsError>([&] { fetch(); }), "Can't list your organizations: HTTP 401");
}
