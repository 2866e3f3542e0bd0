// Explicit eviction requests: draining the request file, validating its lines, the retry schedule of items
// that refuse as not evictable (on a virtual clock) and the outcomes in a real status file; and a writer in
// another process appending while the file is drained.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files/Iso8601.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Mirror/EvictionRequests.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"

using namespace vellumar::kit;
using platform::dispatch::spawn;
using platform::dispatch::Task;
using platform::dispatch::VirtualDispatcher;
using platform::fileprovider::ProviderError;
using Result = EvictionRequests::Result;

namespace {

// Feeds request lines to EvictionRequests::consume and checks which operations it calls, in what
// order and at what virtual time. The fixture supplies the operations: they record themselves in
// calls and take their answers from ids, excluded, outcomes and unpinAnswer, which a test sets
// before it drains. One drain reads the request file, empties it, works through the valid lines
// and records outcomes in a status file. The later tests append while a drain is running, once
// from inside an eviction and once from a child process.
const std::string invalidLine = "dropping invalid explicit eviction request line";
// Logged for bytes that aren't UTF-8, while the message above is for text that decodes but isn't a
// valid request.
const std::string invalidData = "dropping invalid explicit eviction request data";

// Joins the text without escaping, so a path can carry raw bytes into the file, and adds no line
// break; callers choose how a line ends.
std::string line(const std::string& path, const std::string& at = "2026-03-01T12:00:00Z") {
    return R"({"path":")" + path + R"(","requestedAt":")" + at + "\"}";
}

ProviderError fp(long code) { return ProviderError::fileProvider(code, "eviction failed"); }

// The caller's operations, recording every call with the virtual time it came at.
class Requests : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(requestFile.parent_path()); }

    // Appends, so a write during a drain lands behind whatever the file holds at that moment.
    void write(const std::string& bytes) { std::ofstream(requestFile, std::ios::binary | std::ios::app) << bytes; }

    // Runs one drain to its end. Virtual time goes on from call to call within a test, because the
    // dispatcher belongs to the fixture.
    Result consume(std::vector<double> delays = EvictionRequests::retryDelays) {
        auto task = EvictionRequests::consume(
            requestFile, statusFile,
            [this](const std::string& path) -> std::optional<std::string> {
                calls.push_back("identifier " + path);
                if (auto id = ids.find(path); id != ids.end()) return id->second;
                return std::nullopt;
            },
            [this](const std::string& path) { return excluded.contains(path); },
            [this](const std::string& id) -> Task<void> {
                calls.push_back("evict " + id);
                evictTimes.push_back(d.elapsed().count());
                // Runs after the call is recorded, so the hook can tell from calls.back() which
                // eviction it is in.
                if (duringEvict) duringEvict();
                // An identifier without outcomes gets an empty list here, which means success.
                auto& queue = outcomes[id];
                if (queue.empty()) co_return;
                // Copied, because the erase below destroys the element it came from.
                auto outcome = queue.front();
                if (queue.size() > 1) queue.erase(queue.begin());  // the last outcome repeats
                // An eviction reports failure by throwing, unlike the cold sweep's operation,
                // which returns its error.
                if (outcome) throw *outcome;
            },
            [this](const std::string& path) -> Task<bool> {
                calls.push_back("unpin " + path);
                co_return unpinAnswer;
            },
            [this](const std::string& path) -> Task<void> {
                calls.push_back("repin " + path);
                co_return;
            },
            [this](const std::string& id) -> Task<void> {
                calls.push_back("reimport " + id);
                if (onReimport) onReimport();
                co_return;
            },
            std::move(delays));
        auto handle = spawn(d.main(), std::move(task));
        // Runs what is due without moving the clock. A drain without retries ends here, which is
        // why a test can expect zero elapsed time; only waiting needs the steps below.
        d.runUntilIdle();
        while (!handle.isFinished()) d.advance(platform::dispatch::Seconds(0.25));
        return handle.get();
    }

    // A missing status file reads as an empty one, so tests can compare lists without checking for
    // the file first.
    StatusFile status() const { return StatusFile::load(statusFile).value_or(StatusFile{}); }
    std::vector<std::string> errorCodes() const {
        std::vector<std::string> codes;
        for (const auto& e : status().evictionErrors) codes.push_back(e.path + " " + e.code);
        return codes;
    }

    TempFolder temp;
    const std::filesystem::path requestFile = temp / "fileprovider" / "evict-requests" / "me.jsonl";
    const std::filesystem::path statusFile = temp / "fileprovider" / "status" / "me.json";
    VirtualDispatcher d;
    // Path to identifier; a path not listed here is unknown to the system.
    std::map<std::string, std::string> ids;
    std::set<std::string> excluded;
    std::map<std::string, std::vector<std::optional<ProviderError>>> outcomes;  // per identifier, in order
    bool unpinAnswer = true;
    std::function<void()> duringEvict;
    std::function<void()> onReimport;
    std::vector<std::string> calls;
    std::vector<double> evictTimes;
    platform::log::CaptureLogs logs;
};

TEST_F(Requests, NothingToDrainLeavesNoTrace) {
    EXPECT_EQ(consume(), Result{});
    EXPECT_FALSE(std::filesystem::exists(requestFile));
    // Creates the file with nothing in it; an empty file must pass as quietly as a missing one.
    write("");
    EXPECT_EQ(consume(), Result{});
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(std::filesystem::exists(statusFile));
    EXPECT_TRUE(logs->messages().empty());
}

TEST_F(Requests, DrainsValidLinesAndDropsTheRest) {
    ids = {{"a.txt", "id-a"}, {"b.txt", "id-b"}};
    // Four lines: a valid one, a blank one, one that isn't JSON, and a valid one with a fraction
    // and an offset in its date. The blank line is passed over silently, so a single message is
    // logged.
    write(line("a.txt") + "\n\n" + "not json\n" + line("b.txt", "2026-03-01T12:00:00.250+02:00") + "\n");
    // The dropped line counts neither as attempted nor as skipped or failed.
    EXPECT_EQ(consume(), (Result{2, 0, 0}));
    EXPECT_EQ(calls, (std::vector<std::string>{"identifier a.txt", "evict id-a", "identifier b.txt", "evict id-b"}));
    EXPECT_EQ(logs->messages("eviction"), std::vector<std::string>{invalidLine});
    EXPECT_EQ(logs->entries().at(0).level, platform::log::Level::error);
    EXPECT_EQ(readFile(requestFile), "");
    // A success is written to the status file too, since it has to clear any earlier error for its
    // path.
    EXPECT_TRUE(std::filesystem::exists(statusFile));
    EXPECT_TRUE(errorCodes().empty());
}

TEST_F(Requests, LineValidation) {
    const std::pair<std::string, bool> cases[] = {
        {line("f", "2026-03-01T12:00:00.123456Z"), true},
        {line("f", "2026-03-01T12:00:00"), false},  // no zone
        {line("f", "2026-03-01"), false},
        {line("f", "soon"), false},
        {line(""), false},
        {line("/abs"), false},
        {line(".."), false},
        {line("../f"), false},
        {line("a/../f"), false},
        {line("a/.."), false},
        {line("./f"), true},
        {line("a//f"), true},
        {line("a..b/..c/d.."), true},
        {R"({"path":"f"})", false},
        {R"({"requestedAt":"2026-03-01T12:00:00Z"})", false},
        {R"({"path":5,"requestedAt":"2026-03-01T12:00:00Z"})", false},
        {R"({"path":"f","requestedAt":"2026-03-01T12:00:00Z","extra":[1]})", true},
        {R"(["f","2026-03-01T12:00:00Z"])", false},
    };
    // No identifiers are set, so a valid line shows itself by its lookup and goes no further,
    // while an invalid one must not even reach the lookup.
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        calls.clear();
        logs->clear();
        write(text + "\n");
        consume();
        // The path is read only for valid lines; the array among the cases has no "path" to read.
        const auto path = nlohmann::json::parse(text, nullptr, false);
        if (valid) {
            // Passed on unchanged.
            EXPECT_EQ(calls, std::vector<std::string>{"identifier " + path["path"].get<std::string>()});
            EXPECT_TRUE(logs->messages().empty());
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(logs->messages("eviction"), std::vector<std::string>{invalidLine});
        }
    }
}

TEST_F(Requests, LinesEndAtLineBreaksButNotAtUnicodeSeparators) {
    ids = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e\u2028f\u0085g\u2029", "5"}};
    // Carriage return, CR LF, vertical tab and form feed each end a line here, and the last line
    // ends with the file. U+2028, U+0085 and U+2029 stay part of the path, which "evict 5" proves,
    // as that identifier belongs to the whole name.
    write(line("a") + "\r" + line("b") + "\r\n" + line("c") + "\v" + line("d") + "\f" + line("e\u2028f\u0085g\u2029"));
    EXPECT_EQ(consume(), (Result{5, 0, 0}));
    EXPECT_EQ(calls.back(), "evict 5");
    EXPECT_TRUE(logs->messages().empty());
}

TEST_F(Requests, ALineThatIsNotUtf8DropsOnlyItself) {
    ids = {{"a", "1"}, {"b", "2"}};
    // The byte 0xff never occurs in UTF-8, and 0xc0 0xaf is an overlong form that it forbids. The
    // lines around them are still carried out.
    write(line("a") + "\n" + line("bad\xff") + "\n" + line("b") + "\n" + "\xc0\xaf\n");
    EXPECT_EQ(consume(), (Result{2, 0, 0}));
    // Two lines fail to decode, but the message appears once for the drain.
    EXPECT_EQ(logs->messages("eviction"), std::vector<std::string>{invalidData});
}

TEST_F(Requests, ExcludedOrUnknownPathsAreSkipped) {
    excluded = {"x"};
    ids = {{"x", "1"}};
    write(line("x") + "\n" + line("unknown") + "\n");
    // Both lines count as skipped and not as attempted, and with nothing attempted no status file
    // is created.
    EXPECT_EQ(consume(), (Result{0, 2, 0}));
    EXPECT_EQ(calls, std::vector<std::string>{"identifier unknown"});  // not asked for the excluded path
    EXPECT_FALSE(std::filesystem::exists(statusFile));
}

TEST_F(Requests, OutcomesWithoutRetries) {
    struct Case {
        const char* name;
        ProviderError error;
        bool unpin;
        std::vector<std::string> calls;
        std::string code;
        std::vector<std::string> pinned;
    };
    // Unsynced edits and "not evictable" are recorded under short names, other errors as domain
    // and number. The path is listed as pinned only for "not evictable". When unpinning is refused
    // there is neither a retry nor a repin.
    const Case cases[] = {
        {"unsynced edits", fp(ProviderError::unsyncedEdits), true, {"evict 1"}, "unsyncedEdits", {}},
        {"not evictable, unpin refused", fp(ProviderError::nonEvictable), false, {"evict 1", "unpin p"},
         "nonEvictable", {"p"}},
        {"another code", fp(ProviderError::noSuchItem), true, {"evict 1"}, "NSFileProviderErrorDomain:-1005", {}},
        {"another domain", ProviderError::cocoa(512, "write"), true, {"evict 1"}, "NSCocoaErrorDomain:512", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts without a record, so that the errors read below come from this case alone.
        std::filesystem::remove(statusFile);
        calls.clear();
        ids = {{"p", "1"}};
        outcomes = {{"1", {c.error}}};
        unpinAnswer = c.unpin;
        write(line("p") + "\n");
        EXPECT_EQ(consume(), (Result{1, 0, 1}));
        calls.erase(calls.begin());  // the identifier lookup
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(errorCodes(), std::vector<std::string>{"p " + c.code});
        EXPECT_EQ(status().pinned, c.pinned);
        // None of these cases waits; the clock stands at zero even after the last one.
        EXPECT_EQ(d.elapsed().count(), 0.0);
    }
}

TEST_F(Requests, UnpinnedItemEvictedOnTheFirstRetryClearsItsStatus) {
    // Leaves an error and a pin from an earlier attempt, so there is something for the success to
    // clear.
    StatusFile::recordManualEviction(statusFile, "p", "nonEvictable");
    ASSERT_EQ(status().pinned, std::vector<std::string>{"p"});
    ids = {{"p", "1"}};
    outcomes = {{"1", {fp(ProviderError::nonEvictable), std::nullopt}}};
    write(line("p") + "\n");
    EXPECT_EQ(consume(), (Result{1, 0, 0}));
    // Unpinning comes between the refusal and the retry, and there is no repin after a success:
    // the item stays unpinned.
    EXPECT_EQ(calls, (std::vector<std::string>{"identifier p", "evict 1", "unpin p", "evict 1"}));
    // The first retry follows half a second after the refusal.
    EXPECT_EQ(evictTimes, (std::vector<double>{0.0, 0.5}));
    EXPECT_TRUE(errorCodes().empty());
    EXPECT_TRUE(status().pinned.empty());
}

TEST_F(Requests, TheFullRetrySchedule) {
    ids = {{"p", "old"}};
    // With a single outcome in the list, each identifier refuses however often it is tried.
    outcomes = {{"old", {fp(ProviderError::nonEvictable)}}, {"new", {fp(ProviderError::nonEvictable)}}};
    onReimport = [&] { ids["p"] = "new"; };  // the item comes back under a new identifier
    write(line("p") + "\n");
    EXPECT_EQ(consume(), (Result{1, 0, 1}));
    // The first retry still uses the old identifier. When that fails too the item is imported
    // again, and it must then be unpinned and looked up afresh, because the retries that follow go
    // to the new identifier.
    std::vector<std::string> expected = {"identifier p", "evict old", "unpin p", "evict old",
                                         "reimport old", "unpin p",   "identifier p"};
    // Ten attempts in all: the first one, one retry before the re-import and eight after it.
    for (int i = 0; i < 8; ++i) expected.push_back("evict new");
    // The item was unpinned for the retries and is still there at the end, so its pin is put back.
    expected.push_back("repin p");
    EXPECT_EQ(calls, expected);
    // The gaps are 0.5, 1, 1, 2, 2, 3, 3, 4 and 4 seconds, together 20.5. The re-import adds no
    // wait of its own: it falls at 0.5 and the next attempt comes one second later.
    EXPECT_EQ(evictTimes, (std::vector<double>{0, 0.5, 1.5, 2.5, 4.5, 6.5, 9.5, 12.5, 16.5, 20.5}));
    EXPECT_EQ(errorCodes(), std::vector<std::string>{"p nonEvictable"});
    EXPECT_EQ(status().pinned, std::vector<std::string>{"p"});
    // Dated by the task's clock: 20.5 s after the start, in whole seconds.
    EXPECT_EQ(platform::files::formatIso8601(status().evictionErrors.at(0).at), "2026-01-01T00:00:20Z");
}

TEST_F(Requests, RetriesStopAtAnotherError) {
    struct Case {
        const char* name;
        std::vector<std::optional<ProviderError>> outcomes;
        std::vector<double> delays;
        std::vector<std::string> calls;
        std::string code;
    };
    // Retries go on only while the answer is "not evictable"; another error ends them and is the
    // one recorded. Since the unpinning had succeeded, all three cases end with a repin, even the
    // one without any delays.
    const Case cases[] = {
        {"another error on a retry",
         {fp(ProviderError::nonEvictable), fp(ProviderError::unsyncedEdits)},
         EvictionRequests::retryDelays,
         {"evict 1", "unpin p", "evict 1", "repin p"},
         "unsyncedEdits"},
        {"after the re-import",
         {fp(ProviderError::nonEvictable), fp(ProviderError::nonEvictable), ProviderError::cocoa(4, "gone")},
         EvictionRequests::retryDelays,
         {"evict 1", "unpin p", "evict 1", "reimport 1", "unpin p", "identifier p", "evict 1", "repin p"},
         "NSCocoaErrorDomain:4"},
        {"no retries at all", {fp(ProviderError::nonEvictable)}, {}, {"evict 1", "unpin p", "repin p"}, "nonEvictable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(statusFile);
        calls.clear();
        ids = {{"p", "1"}};
        outcomes = {{"1", c.outcomes}};
        write(line("p") + "\n");
        EXPECT_EQ(consume(c.delays), (Result{1, 0, 1}));
        // Takes off the first lookup only; the one after a re-import remains and is part of the
        // expected calls.
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(errorCodes(), std::vector<std::string>{"p " + c.code});
    }
}

TEST_F(Requests, LinesAppendedMeanwhileWaitForTheNextDrain) {
    ids = {{"a", "1"}, {"b", "2"}};
    duringEvict = [&] {
        // The condition makes the hook append once: in the second drain the last call is "evict
        // 2", and nothing more is written.
        if (calls.back() == "evict 1") write(line("b") + "\n");
    };
    write(line("a") + "\n");
    EXPECT_EQ(consume(), (Result{1, 0, 0}));
    // The new line survives the drain, so the file can't be emptied after the evictions: that
    // would throw away a request nobody has read.
    EXPECT_EQ(readFile(requestFile), line("b") + "\n");
    EXPECT_EQ(consume(), (Result{1, 0, 0}));
    EXPECT_EQ(calls.back(), "evict 2");
}

TEST_F(Requests, OnlyARegularFileIsDrained) {
    const auto other = temp / "precious.txt";
    std::ofstream(other) << line("a") << "\n";
    std::filesystem::create_symlink(other, requestFile);
    // Makes the request in the linked file one that would be carried out, so an empty result shows
    // that the link wasn't followed.
    ids = {{"a", "1"}};
    EXPECT_EQ(consume(), Result{});
    EXPECT_EQ(readFile(other), line("a") + "\n");  // neither read nor emptied

    std::filesystem::remove(requestFile);
    // A plain open for reading would block on a pipe that has no writer, and this test would hang.
    ASSERT_EQ(::mkfifo(requestFile.c_str(), 0600), 0);
    EXPECT_EQ(consume(), Result{});  // returns at once instead of waiting for a writer

    std::filesystem::remove(requestFile);
    std::filesystem::create_directory(requestFile);
    EXPECT_EQ(consume(), Result{});
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logs->messages().empty());
}

// The writers' contract across processes: a child appends bursts of lines under flock on the request file
// itself while the test drains it again and again. Every line arrives exactly once and whole.
TEST_F(Requests, AWriterInAnotherProcess) {
    constexpr int bursts = 40, perBurst = 5;
    std::vector<std::string> burstText;
    for (int b = 0; b < bursts; ++b) {
        std::string text;
        for (int i = 0; i < perBurst; ++i) {
            // The padding makes a line many times longer than the seven-byte writes below, so
            // there are plenty of points at which a read could cut it.
            const std::string path = "burst" + std::to_string(b) + "/file-" + std::to_string(i) + std::string(40, 'x');
            // The identifier is the path itself, so the recorded evictions can be matched with the
            // lines written.
            ids[path] = path;
            text += line(path) + "\n";
        }
        burstText.push_back(std::move(text));
    }
    // The texts are complete before the fork, so the child has little more to do than make system
    // calls.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (const auto& text : burstText) {
            // Opened anew for each burst and locked before the first byte is written; the lock
            // covers all five lines of the burst.
            const int fd = ::open(requestFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            // Appended in small writes, so that a reader ignoring the lock would see torn lines.
            for (std::size_t at = 0; at < text.size(); at += 7) {
                // The last piece of a burst may be shorter than seven bytes. A failure ends the
                // child with _exit, which runs no destructors, so the parent's temporary folder
                // isn't removed from under it.
                if (::write(fd, text.data() + at, std::min<std::size_t>(7, text.size() - at)) < 0) ::_exit(2);
            }
            ::flock(fd, LOCK_UN);
            ::close(fd);
            ::usleep(2000);
        }
        ::_exit(0);
    }
    struct Reap {
        pid_t pid;
        int status = -1;
        // Covers a failed assertion, which returns from the test early: the child is killed and
        // waited for, so it neither keeps writing nor stays behind as a zombie.
        ~Reap() {
            // The check matters, because kill with a pid of -1 would signal every process this
            // user may signal.
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{child};

    Result total;
    for (;;) {
        // Asked before the drain and not after it. If the child has already ended, the drain that
        // follows sees everything it wrote; the other way round, a burst written between the two
        // would be missed.
        const bool done = ::waitpid(child, &reap.status, WNOHANG) == child;
        const Result r = consume();  // one more drain after the child has finished
        total.attempted += r.attempted;
        if (done) break;
    }
    // The child has been waited for, so its number may be reused and must not be signalled any
    // more.
    reap.pid = -1;
    ASSERT_TRUE(WIFEXITED(reap.status) && WEXITSTATUS(reap.status) == 0) << reap.status;
    EXPECT_TRUE(logs->messages().empty());  // no torn line
    std::map<std::string, int> seen;
    for (const auto& call : calls) {
        // Picks out the evictions and cuts off the six characters of "evict ", leaving the path.
        if (call.rfind("evict ", 0) == 0) ++seen[call.substr(6)];
    }
    // As many different paths as were written means none is missing; the loop below rules out a
    // line that was read twice.
    EXPECT_EQ(seen.size(), ids.size());
    for (const auto& [path, count] : seen) EXPECT_EQ(count, 1) << path;
    // 40 bursts of 5 lines make 200 attempts, summed over however many drains it took.
    EXPECT_EQ(total.attempted, bursts * perBurst);
}

}  // namespace
