// The access-token hand-off: its record, when a handed token expires and counts, the file's writes, and the
// extension's reader, within one process and across two.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <limits>

#include "AccountFiles.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Account/TokenHandoff.hpp"
#include "wire/base64.hpp"

using namespace vellumar::kit;
using platform::files::FileError;
using Date = TokenHandoff::Date;

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// A duration counted in double doesn't convert by itself to the clock's whole ticks, hence the
// cast, which drops what is finer than a tick.
Date unix(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

// A token of the JSON Web Token form with the payload given as JSON text.
std::string jwt(const std::string& payload) {
    // The first and last segments are fixed, as the tests vary only the payload between them.
    return "eyJhbGciOiJIUzI1NiJ9." + wire::base64url_encode(payload) + ".c2ln";
}

// Finds the leftovers of a write by their name prefix. The iterator throws if the folder does not
// exist, so the folder has to be made first.
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(".access-token.")) names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(HandedToken, CodesSortedCompactJsonAndNeverShowsItsSecrets) {
    HandedToken token{"jwt-secret", 1800000000, "https://api.test", "d1g3st"};
    // The keys come in alphabetical order without spaces, so equal records give equal bytes. The
    // save test relies on this when it compares the file's text with encode().
    EXPECT_EQ(token.encode(),
              R"({"accessToken":"jwt-secret","apiUrl":"https://api.test","credential":"d1g3st","expiresAt":1800000000})");
    EXPECT_EQ(HandedToken::decode(token.encode()), token);
    // The expiry and the API URL are shown; the access token and the credential digest are left
    // out.
    EXPECT_EQ(token.description(), "HandedToken(expires 1800000000, https://api.test)");

    // Decoding is strict: a missing field, a number given as text, a fraction and a wrong type
    // each give none rather than a partial record. 9223372036854775808 is one more than a signed
    // 64-bit integer holds, and must not wrap to a negative expiry.
    for (const char* bad : {R"({"apiUrl":"u","credential":"d","expiresAt":1})",
                            R"({"accessToken":"t","apiUrl":"u","credential":"d","expiresAt":"1"})",
                            R"({"accessToken":"t","apiUrl":"u","credential":"d","expiresAt":1.5})",
                            R"({"accessToken":"t","apiUrl":"u","credential":"d","expiresAt":9223372036854775808})",
                            R"({"accessToken":"t","apiUrl":"u","credential":5,"expiresAt":1})", "[]", "{", ""}) {
        EXPECT_EQ(HandedToken::decode(bad), std::nullopt) << bad;
    }
}

TEST(AccessToken, DescriptionShowsWholeSecondsOnly) {
    struct Case {
        double expiresIn;
        std::string text;
    };
    // Fractions are cut toward zero, so -1.5 shows as -1 and not -2. Values outside the 64-bit
    // range stop at its ends and NaN counts as 0, since casting such a double straight to an
    // integer is undefined in C++.
    const Case cases[] = {
        {900.9, "AccessToken(expires in 900 s)"},
        {-1.5, "AccessToken(expires in -1 s)"},
        {1e300, "AccessToken(expires in " + std::to_string(int64Max) + " s)"},
        {-INFINITY, "AccessToken(expires in " + std::to_string(int64Min) + " s)"},
        {NAN, "AccessToken(expires in 0 s)"},
    };
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    for (const auto& c : cases) EXPECT_EQ((AccessToken{"vla_secret", c.expiresIn}.description()), c.text);
}

// The hand-off record names its account by this digest, so the file can be matched to the
// credentials without holding the CLI token.
TEST(TokenHandoff, CredentialDigestIsLowerCaseSha256Hex) {
    EXPECT_EQ(TokenHandoff::credentialDigest("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
    EXPECT_EQ(TokenHandoff::credentialDigest(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
}

TEST(TokenHandoff, ExpiryComesFromTheTokensClaimOrItsLifetime) {
    // The fraction shows that the sum is cut and not its parts: 1000.75 + 900.9 = 1901.65 gives
    // 1901, while cutting each part first would give 1900.
    const Date at = unix(1000.75);
    struct Case {
        const char* what;
        std::string token;
        double expiresIn;
        std::int64_t expiresAt;
    };
    // The claim counts only if exactly three segments remain after dropping empty ones and the
    // payload is an object with a whole 64-bit "exp". Otherwise the lifetime is added to the time.
    // A negative, NaN or infinite lifetime adds nothing and gives 1000, while a huge finite one
    // stops at the largest integer.
    const Case cases[] = {
        {"claim wins over the lifetime", jwt(R"({"sub":"u","exp":1800000000})"), 900, 1800000000},
        {"empty segments are dropped", ".." + jwt(R"({"exp":42})") + ".", 900, 42},
        {"negative claim", jwt(R"({"exp":-5})"), 900, -5},
        {"plain token", "vla_opaque", 900.9, 1901},
        {"middle segment is not base64url", "a.b$c.d", 900, 1900},
        {"payload is not an object", jwt("[1]"), 900, 1900},
        {"claim is text", jwt(R"({"exp":"1800000000"})"), 900, 1900},
        {"claim is fractional", jwt(R"({"exp":1800000000.5})"), 900, 1900},
        {"claim beyond the range", jwt(R"({"exp":9223372036854775808})"), 900, 1900},
        {"four segments", jwt(R"({"exp":42})") + ".x", 900, 1900},
        {"negative lifetime", "vla_opaque", -30, 1000},
        {"lifetime not a number", "vla_opaque", NAN, 1000},
        {"infinite lifetime", "vla_opaque", INFINITY, 1000},
        {"lifetime past the range", "vla_opaque", 1e300, int64Max},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenHandoff::expiresAt(AccessToken{c.token, c.expiresIn}, at), c.expiresAt) << c.what;
    }
}

class Handoff : public ::testing::Test {
protected:
    TempHome home;
    fs::path secrets = home / "group";
    TokenHandoff handoff{secrets};
    const Credentials ann{"vlc_ann", "https://api.test", "u1", "ann@x.org"};
    const Credentials bob{"vlc_bob", "https://api.test", "u2", "bob@x.org"};
    const Date now = unix(1'800'000'000);

    // Writes a chosen record without going through save(), so a test can set the expiry, URL and
    // digest freely.
    void hand(const HandedToken& token) { platform::files::writeAtomically(handoff.url, token.encode(), 0600); }
    // A valid record for ann that expires the given number of seconds after now.
    HandedToken forAnn(std::int64_t life) const {
        return HandedToken{"jwt-ann", 1'800'000'000 + life, ann.apiUrl, TokenHandoff::credentialDigest(ann.token)};
    }
};

TEST_F(Handoff, SavesARecordForTheCredentialsThatLoadsBack) {
    handoff.save(AccessToken{"vla_token", 900}, ann, now);
    EXPECT_EQ(handoff.url, secrets / "access-token.json");
    HandedToken expected{"vla_token", 1'800'000'900, ann.apiUrl, TokenHandoff::credentialDigest(ann.token)};
    // Compares the raw text, so both the computed expiry, 1'800'000'000 + 900, and the encoding
    // are checked.
    EXPECT_EQ(get(handoff.url), expected.encode());
    EXPECT_EQ(handoff.load(ann, now)->accessToken, "vla_token");
    EXPECT_EQ(modeOf(handoff.url), 0600);
    EXPECT_TRUE(temporaries(secrets).empty());
}

TEST_F(Handoff, ValidityNeedsTheSameAccountAndMoreThanAMinuteLeft) {
    struct Case {
        const char* what;
        HandedToken token;
        bool valid;
    };
    // Each copy starts from a record with an hour left and differs in one field, so a refusal can
    // only come from that field. The added slash shows that API URLs are compared as text, not as
    // equivalent addresses.
    HandedToken otherUrl = forAnn(3600), otherCredential = forAnn(3600), empty = forAnn(3600);
    otherUrl.apiUrl = "https://api.test/";
    otherCredential.credential = TokenHandoff::credentialDigest(bob.token);
    empty.accessToken.clear();
    const Case cases[] = {
        {"60 s left", forAnn(60), false},        {"61 s left", forAnn(61), true},
        {"another API URL", otherUrl, false},    {"another credential", otherCredential, false},
        {"an empty token", empty, false},
    };
    // load() is given the credentials, while the reader takes them from the same folder, so ann
    // has to be saved there before current() can return a token. Both must then judge each case
    // alike.
    TokenHandoff::Reader reader(secrets, [&] { return now; });
    CredentialsStore::inDirectory(secrets).save(ann);
    for (const auto& c : cases) {
        hand(c.token);
        EXPECT_EQ(handoff.load(ann, now).has_value(), c.valid) << c.what;
        EXPECT_EQ(reader.current().has_value(), c.valid) << c.what;
    }
    // Fractions of a second count.
    hand(forAnn(61));
    // With 61 s at the start, 0.999 s later 60.001 s are left, which is still more than a minute.
    // One full second later exactly 60 s are left, which is not.
    EXPECT_TRUE(handoff.load(ann, now + std::chrono::milliseconds(999)).has_value());
    EXPECT_FALSE(handoff.load(ann, now + std::chrono::seconds(1)).has_value());
}

TEST_F(Handoff, LoadOfAMissingDamagedOrForeignFileGivesNone) {
    EXPECT_EQ(handoff.load(ann, now), std::nullopt);
    // An empty file, cut-off JSON, a record without its other fields, and bytes that are not
    // UTF-8: each gives none instead of throwing.
    for (const char* damaged : {"", "{", R"({"accessToken":"jwt-ann"})", "\xff\xfe"}) {
        put(handoff.url, damaged);
        EXPECT_EQ(handoff.load(ann, now), std::nullopt) << damaged;
    }
    hand(forAnn(3600));
    // Refusing bob leaves the file in place, as ann can still load it on the next line.
    EXPECT_EQ(handoff.load(bob, now), std::nullopt);
    EXPECT_TRUE(handoff.load(ann, now).has_value());
}

TEST_F(Handoff, AFailedRenameThrowsAndLeavesNoTemporary) {
    // The folder makes the last step fail, when the temporary is to take the final name, so save()
    // has to clean up before it throws.
    fs::create_directories(handoff.url);  // a folder where the file goes
    EXPECT_THROW(handoff.save(AccessToken{"vla_token", 900}, ann, now), FileError);
    EXPECT_TRUE(temporaries(secrets).empty());
    EXPECT_TRUE(fs::is_directory(handoff.url));
}

TEST_F(Handoff, RemoveSucceedsWhetherOrNotThereIsAFile) {
    handoff.save(AccessToken{"vla_token", 900}, ann, now);
    handoff.remove();
    EXPECT_FALSE(present(handoff.url));
    // Removing again with no file there must not throw.
    handoff.remove();
    EXPECT_FALSE(present(secrets / "access-token.json"));
}

TEST_F(Handoff, SigningOutRemovesTheHandOff) {
    auto store = CredentialsStore::inDirectory(secrets);
    store.save(ann);
    handoff.save(AccessToken{"vla_token", 900}, ann, now);
    // The store removes the hand-off along with its own file, so a token can't outlast the
    // sign-out in the shared folder.
    store.remove();
    EXPECT_FALSE(present(store.url));
    EXPECT_FALSE(present(handoff.url));
}

TEST_F(Handoff, TheFileIsOwnerOnlyEvenUnderAnOpenUmask) {
    ::umask(0);
    // With no bits masked, the 0600 has to come from the code that writes the file.
    handoff.save(AccessToken{"vla_token", 900}, ann, now);
    EXPECT_EQ(modeOf(handoff.url), 0600);
}

// The temporary file's mode as it was created: a child saves with umask 000 while the system refuses every
// later change to the file (changing its mode, renaming it, removing it), so the temporary stays as it was
// made.
TEST_F(Handoff, TheTemporaryIsOwnerOnlyFromItsCreation) {
    // Made before the fork, so the child only has to write the file and the parent has a folder to
    // list afterwards.
    fs::create_directories(secrets);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A system call filter can't be taken off again, and the umask belongs to the whole process,
    // so both are set in a child that ends right after the save.
    if (child == 0) {
        ::umask(0);
        // Both the older calls and their "at" forms are listed, since the C library may use
        // either.
        const long refused[] = {__NR_fchmod, __NR_fchmodat, __NR_rename, __NR_renameat,
                                __NR_renameat2, __NR_unlink, __NR_unlinkat};
        // System call numbers differ between architectures, so the architecture is checked first:
        // a match skips the kill, anything else ends the process. Then the call's number is loaded
        // for the comparisons that follow.
        std::vector<sock_filter> filter = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        };
        // Each refused call adds two instructions. If the number matches, execution falls through
        // to the return with EPERM; if not, it skips that one and goes on to the next comparison.
        for (long nr : refused) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        }
        // Reached only when no number matched, so it has to stay last.
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        // The program points into the vector's storage, so nothing may be added to the filter
        // after this.
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        // Without extra privileges the kernel accepts a filter only after the process has given up
        // gaining new ones, so this order is required.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(2);
        }
        // The refused calls must make save() throw, so FileError is the expected end and exits
        // with 0. _exit skips the exit handlers and test reporting the child inherited from the
        // parent.
        try {
            handoff.save(AccessToken{"vla_token", 900}, ann, now);
        } catch (const FileError&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Also fails if the filter killed the child because of another architecture.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: the system call filter could not be set; 1: the save went through";
    auto left = temporaries(secrets);
    // The clean-up was refused as well, so the one temporary is still there to look at.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].size(), std::string(".access-token.").size() + 36);
    EXPECT_EQ(modeOf(secrets / left[0]), 0600);
    // The rename was refused, so the final name must not exist.
    EXPECT_FALSE(present(handoff.url));
}

// Adds a reader whose clock the tests move by hand. The time is kept as seconds in a double, so
// fractions can be set, and the lambda reads it anew whenever the reader asks.
class Reader : public Handoff {
protected:
    std::atomic<double> clock{1'800'000'000};
    CredentialsStore store = CredentialsStore::inDirectory(secrets);
    TokenHandoff::Reader reader{secrets, [this] { return unix(clock.load()); }};
};

TEST_F(Reader, ReusesWhatItReadUntilAFileChanges) {
    store.save(ann);
    hand(forAnn(3600));
    EXPECT_EQ(reader.current(), forAnn(3600));

    // The same size and modification time in place: the reader does not read again.
    struct stat before {};
    // The times are noted before the change, to be put back after it.
    ASSERT_EQ(::stat(handoff.url.c_str(), &before), 0);
    HandedToken rewritten = forAnn(3600);
    // As long as "jwt-ann", so the encoded record keeps its size.
    rewritten.accessToken = "jwt-bob";
    {
        // Opening for reading and writing does not truncate or replace the file, so it stays the
        // same inode. The block closes the stream, which flushes the text before the times are put
        // back; a later flush would set a new modification time.
        std::fstream file(handoff.url, std::ios::in | std::ios::out | std::ios::binary);
        file << rewritten.encode();
    }
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, handoff.url.c_str(), times, 0), 0);
    // The old token comes back although the content differs. Setting the times moved the inode's
    // change time, so that can't be among the things the reader compares.
    EXPECT_EQ(reader.current(), forAnn(3600));

    // A replaced file is another inode.
    hand(rewritten);
    EXPECT_EQ(reader.current(), rewritten);
}

TEST_F(Reader, RefusesTheOldHandOffOnceAnotherAccountSignedIn) {
    store.save(ann);
    hand(forAnn(3600));
    ASSERT_TRUE(reader.current().has_value());
    store.save(bob);
    EXPECT_EQ(reader.current(), std::nullopt);
    // Asked again with no file changed in between: the refusal has to hold for what the reader
    // remembers too.
    EXPECT_EQ(reader.current(), std::nullopt);
    handoff.save(AccessToken{"jwt-bob", 3600}, bob, unix(clock.load()));
    EXPECT_EQ(reader.current()->accessToken, "jwt-bob");
    store.remove();
    EXPECT_EQ(reader.current(), std::nullopt);
}

TEST_F(Reader, ChecksTheExpiryOnEveryCall) {
    store.save(ann);
    hand(forAnn(200));
    EXPECT_TRUE(reader.current().has_value());
    // Of the 200 s, 60.5 are left here. No file changes in this test, so only the clock can turn
    // the answer, and the remembered record must be checked against it each time.
    clock = 1'800'000'000 + 139.5;
    EXPECT_TRUE(reader.current().has_value());
    clock = 1'800'000'000 + 140;  // exactly a minute left
    EXPECT_EQ(reader.current(), std::nullopt);
}

// A reader process calls current() in a loop while this one hands over new tokens and switches accounts: every
// file it sees decodes whole, and once it has seen an account's credentials it never gets an earlier account's
// token.
TEST_F(Reader, AnotherProcessSeesWholeFilesAndNoEarlierAccount) {
    constexpr int accounts = 12, tokensEach = 15;
    auto credentials = [](int k) {
        return Credentials{"vlc_" + std::to_string(k), "https://api.test", "u" + std::to_string(k), ""};
    };
    // "vlc_<account>" and "tok-<account>_<n>"
    auto accountOf = [](const std::string& token) { return std::stoi(token.substr(4)); };
    fs::create_directories(secrets);
    fs::path stop = home / "stop";
    // Saved before the fork, so the child finds an account from its first round.
    store.save(credentials(0));

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Stays 3 until a token has passed the checks, so a reader that only ever got none can't
        // count as a success.
        int code = 3;  // no token ever read
        TokenHandoff::Reader own(secrets, [] { return std::chrono::system_clock::now(); });
        while (!present(stop)) {
            std::optional<Credentials> seen;
            try {
                // The credentials must be read before the token. Accounts only move forward, so a
                // token read afterwards may be newer but never older. The other way round, a
                // switch between the two reads would look like an earlier account's token.
                seen = store.load();
                // A missing file is fine, but one that is there has to decode, or a half-written
                // state was seen.
                if (auto bytes = platform::files::readFile(handoff.url); bytes && !HandedToken::decode(*bytes)) {
                    ::_exit(1);
                }
            } catch (const std::exception&) {
                ::_exit(1);
            }
            auto token = own.current();
            // None is allowed, for instance after the new account's credentials are saved and
            // before its first token is handed over.
            if (!token) continue;
            // Both prefixes are four characters long and stoi stops at the underscore, so
            // "tok-3_7" and "vlc_3" both give 3.
            if (seen && accountOf(token->accessToken) < accountOf(seen->token)) ::_exit(2);
            code = 0;
        }
        ::_exit(code);
    }
    // Ends the child on every way out of the test, as the destructor also runs when an exception
    // leaves the loop below. Otherwise the child would go on looping.
    struct Stop {
        fs::path file;
        pid_t child;
        int status = -1;
        // Creates the file the child watches for, then waits for its exit code. The pid is swapped
        // for -1 first, so a second call, such as the destructor's, waits for nothing and returns
        // the stored status. A child ended by a signal gives -1.
        int wait() {
            put(file, "");
            int raw = 0;
            if (child > 0 && ::waitpid(std::exchange(child, -1), &raw, 0) > 0) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            return status;
        }
        ~Stop() { wait(); }
    } guard{stop, child};

    // Account numbers rise and each account is saved before its tokens, which is what lets the
    // child take a lower number for an earlier account. That makes 12 × 15 = 180 hand-offs.
    for (int k = 0; k < accounts; ++k) {
        if (k > 0) store.save(credentials(k));
        for (int n = 0; n < tokensEach; ++n) {
            handoff.save(AccessToken{"tok-" + std::to_string(k) + "_" + std::to_string(n), 3600}, credentials(k),
                         std::chrono::system_clock::now());
        }
    }
    // Let the reader see the last account's tokens before it stops.
    ::usleep(50'000);
    EXPECT_EQ(guard.wait(), 0) << "1: a file did not decode; 2: an earlier account's token; 3: no token read";
}
