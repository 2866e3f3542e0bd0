/*
 * These tests check the JSON form of the credentials, the texts derived from them, and the store
 * that keeps them in one file. The fixture gives each store test a fresh home and a store in a
 * folder that doesn't exist until something is written there. Saving must replace the record as a
 * whole, which the last test proves with a second process that loads while the first one saves.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "AccountFiles.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"

using namespace vellumar::kit;
using platform::files::FileError;

TEST(Credentials, Decodes) {
    struct Case {
        const char* json;
        Credentials expected;
    };
    // Token and apiUrl are required; a missing uid or email becomes an empty string. The order of
    // keys doesn't matter, and an unknown key such as "extra" is ignored.
    const Case cases[] = {
        {R"({"token":"vlc_a","apiUrl":"https://api"})", {"vlc_a", "https://api", "", ""}},
        {R"({"uid":"u1","email":"ann@x.org","extra":[1],"apiUrl":"https://api","token":"vlc_a"})",
         {"vlc_a", "https://api", "u1", "ann@x.org"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Credentials::decode(c.json), c.expected) << c.json;

    // An optional key may be absent, but if present it must be a string: "uid":5 is refused like a
    // numeric token.
    for (const char* bad : {R"({"apiUrl":"https://api"})", R"({"token":"vlc_a"})", R"({"token":1,"apiUrl":"u"})",
                            R"({"token":"t","apiUrl":"u","uid":5})", R"(["token"])", "not json", ""}) {
        EXPECT_THROW(Credentials::decode(bad), CredentialsError) << bad;
    }
}

TEST(Credentials, EncodesAllFourKeysSorted) {
    Credentials c{"vlc_a", "https://api", "", "ann@x.org"};
    std::string json = c.encode();
    auto at = [&](const char* key) { return json.find(std::string("\"") + key + "\""); };
    EXPECT_LT(at("apiUrl"), at("email"));
    EXPECT_LT(at("email"), at("token"));
    EXPECT_LT(at("token"), at("uid"));
    EXPECT_NE(json.find('\n'), std::string::npos);  // pretty-printed
    EXPECT_EQ(Credentials::decode(json), c);
}

TEST(Credentials, LabelAndDescription) {
    struct Case {
        const char* uid;
        const char* email;
        const char* label;
        const char* description;
    };
    const Case cases[] = {
        {"u1", "ann@example.com", "ann", "Credentials(ann@example.com at https://api)"},
        {"u1", "@ann@example.com", "ann", "Credentials(@ann@example.com at https://api)"},
        {"u1", "@@ann", "ann", "Credentials(@@ann at https://api)"},
        {"u1", "ann", "ann", "Credentials(ann at https://api)"},
        {"u1", "", "u1", "Credentials(u1 at https://api)"},
        {"u1", "@", "u1", "Credentials(@ at https://api)"},
        {"", "", "", "Credentials( at https://api)"},
    };
    for (const auto& c : cases) {
        Credentials credentials{"vlc_secret", "https://api", c.uid, c.email};
        EXPECT_EQ(credentials.label(), c.label) << c.email;
        EXPECT_EQ(credentials.description(), c.description);
        EXPECT_EQ(credentials.description().find("vlc_secret"), std::string::npos);
    }
}

// The store's path is built from home, so home must be declared first: members are initialised in
// order of declaration.
class Store : public ::testing::Test {
protected:
    TempHome home;
    CredentialsStore store = CredentialsStore::inDirectory(home / "group");
    const Credentials ann{"vlc_ann", "https://api", "u1", "ann@x.org"};
    const Credentials bob{"vlc_bob", "https://other", "u2", ""};
};

TEST_F(Store, SavesWholeOwnerOnlyFiles) {
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(ann);  // creates the folder
    EXPECT_EQ(store.load(), ann);
    EXPECT_EQ(modeOf(store.url), 0600);

    ::chmod(store.url.c_str(), 0644);
    // The file was opened up to 0644 before this save and must come out as 0600 again, so a save
    // may not keep the mode it finds.
    store.save(bob);
    EXPECT_EQ(store.load(), bob);
    EXPECT_EQ(modeOf(store.url), 0600);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(home / "group")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"credentials.json"});  // no temporary left
}

TEST_F(Store, LoadFailures) {
    put(store.url, R"({"token":"vlc_a"})");
    try {
        store.load();
        ADD_FAILURE();
    } catch (const CredentialsError& e) {
        EXPECT_EQ(std::string(e.what()), "can't decode " + store.url.string() + ": the credentials have no \"apiUrl\"");
    }
    fs::remove(store.url);
    // Just an absent file means "no credentials"; anything else that can't be read is an error,
    // not an empty result.
    fs::create_directories(store.url);  // a folder where the file must be
    EXPECT_THROW(store.load(), FileError);
    EXPECT_THROW(store.save(ann), FileError);
}

TEST_F(Store, RemovesTheCredentialsAndTheHandOff) {
    struct Case {
        bool credentials;
        bool handOff;
    };
    fs::path handOff = home / "group/access-token.json";
    // Removing what isn't there is no failure. Each round ends with both files gone, so the next
    // one starts clean.
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        if (c.credentials) store.save(ann);
        if (c.handOff) put(handOff);
        store.remove();
        EXPECT_FALSE(present(store.url));
        EXPECT_FALSE(present(handOff));
    }

    // The failure must come before the hand-off is touched, so the hand-off goes only once the
    // credentials are gone.
    fs::create_directories(store.url / "x");  // a folder that unlink cannot remove
    put(handOff);
    EXPECT_THROW(store.remove(), FileError);
    EXPECT_TRUE(present(handOff));
}

TEST_F(Store, AReaderProcessSeesWholeRecordsOnly) {
    store.save(ann);
    // No byte is ever written to this pipe. When the parent closes its write end, poll in the
    // child reports the hang-up. The child has to close its own copy of that end first, or the
    // hang-up would never come.
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    // The child leaves through _exit, so it neither returns into the test runner nor runs the
    // parent's exit handlers.
    if (reader == 0) {
        ::close(stop[1]);
        int code = 0;
        for (;;) {
            try {
                auto loaded = store.load();
                // A record was saved before the fork, so finding none counts as an error too: the
                // file may not vanish for a moment during a save.
                if (!loaded || (*loaded != ann && *loaded != bob)) code = 1;
            } catch (const std::exception&) {
                code = 2;
            }
            if (code != 0) break;
            pollfd ended{stop[0], POLLIN, 0};
            if (::poll(&ended, 1, 0) > 0) break;
        }
        ::_exit(code);
    }
    ::close(stop[0]);
    // Even rounds save bob and odd ones ann; as ann is there at the start, each save changes the
    // content.
    for (int i = 0; i < 1000; ++i) store.save(i % 2 ? ann : bob);
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a partial or foreign record, 2: a load failed";
}
