/*
 * Follows a log message from format string to output: placeholders are expanded, a logger wraps
 * the text in an entry with its subsystem, category and level, and a sink writes that entry to
 * standard error or the journal. The sink choice is checked by comparing JOURNAL_STREAM with the
 * descriptor behind standard error. Tests that change the environment, standard error or the
 * mounts do so in a forked child. That child reports by exit status, and in the journal test also
 * through a pipe, because a gtest failure recorded there would not reach the parent.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Platform/Log/Logger.hpp"

using namespace platform::log;

TEST(Log, FormatsTheSystemsPlaceholdersAndPrivacyMarkers) {
    struct Case {
        std::string format;
        std::vector<detail::Arg> args;
        std::string expected;
    };
    // An argument that is missing expands to nothing, while an unknown or unterminated placeholder
    // stays as written. 2.25 is exact in binary, so "%.1f" meets a true tie and rounds to the even
    // digit, 2.2. Control characters in arguments come out as visible escapes, so one message
    // cannot start a second log line, but the UTF-8 bytes of accented letters pass unchanged.
    std::vector<Case> cases = {
        {"poll for %{public}s: %{public}s", {"me", "caughtUp"}, "poll for me: caughtUp"},
        {"push: %{public}s; reconnecting in %lds", {"socket closed", 60L}, "push: socket closed; reconnecting in 60s"},
        {"secret %{private}s kept", {"token-123"}, "secret <private> kept"},
        {"%d%% of %zu, %.1f s, %@", {50, std::size_t{8}, 2.25, "x"}, "50% of 8, 2.2 s, x"},
        {"hex %x and %s", {255u, true}, "hex ff and true"},
        {"missing %{public}s and %s", {"one"}, "missing one and "},
        {"odd %q and %{public", {}, "odd %q and %{public"},
        {"dropping invalid explicit eviction request line", {}, "dropping invalid explicit eviction request line"},
        {"closed (%{public}s)", {"bye\n2026-01-01T00:00:00Z app[push] default: forged\r\t\x1b[31m\x7f"},
         "closed (bye\\n2026-01-01T00:00:00Z app[push] default: forged\\r\\t\\x1b[31m\\x7f)"},
        {"caf\u00e9 %s", {"d\u00e9j\u00e0"}, "caf\u00e9 d\u00e9j\u00e0"},
    };
    for (auto& c : cases) EXPECT_EQ(format(c.format, c.args), c.expected) << c.format;
}

TEST(Log, LoggersWriteSubsystemCategoryAndLevelToTheSink) {
    CaptureLogs logs;
    Logger push("com.example.vellumar", "push");
    Logger extension("com.example.vellumar.FileProvider", "extension");
    push.notice("push: %{public}s; reconnecting in %lds", "nothing from the server for 15s", 1L);
    extension.error("can't read %{public}s", "/tmp/x");
    auto entries = logs->entries();
    // Stops here on a wrong count, since the next lines index into the entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "com.example.vellumar");
    EXPECT_EQ(entries[0].category, "push");
    EXPECT_EQ(entries[0].level, Level::notice);
    EXPECT_EQ(entries[0].message, "push: nothing from the server for 15s; reconnecting in 1s");
    // Selects by category, so the "push" message must not appear in the result.
    EXPECT_EQ(logs->messages("extension"), std::vector<std::string>{"can't read /tmp/x"});

    // 1772366405123 ms is 1772366405 s plus 123 ms, which gives 12:00:05.123 in UTC. The notice
    // level is printed as "default".
    Entry entry{std::chrono::system_clock::time_point(std::chrono::milliseconds(1772366405123)), "app.id", "domains",
                Level::notice, "moved"};
    EXPECT_EQ(StderrSink::formatLine(entry), "2026-03-01T12:00:05.123Z app.id[domains] default: moved\n");
}

namespace {

// Builds "device:inode", the form JOURNAL_STREAM uses, or an empty string when the descriptor
// cannot be examined.
std::string streamOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return "";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

}  // namespace

TEST(Log, TheJournalIsUsedOnlyWhenJournalStreamNamesStandardError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string mine = streamOf(fds[1]);
    struct stat info {};
    ASSERT_EQ(::fstat(fds[1], &info), 0);
    // Same device but the next inode, so a comparison of the device alone would wrongly accept it.
    const std::string otherInode = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
    const std::string trailing = mine + "x";
    // The table holds raw pointers into mine, otherInode and trailing, so those strings must
    // outlive it. The trailing "x" checks that the number is parsed to its very end.
    const std::pair<const char*, bool> cases[] = {
        {mine.c_str(), true}, {nullptr, false}, {"", false}, {otherInode.c_str(), false},
        {"12", false},        {"12:", false},   {":34", false}, {trailing.c_str(), false},
    };
    for (auto [value, expected] : cases) EXPECT_EQ(isJournalStream(value, fds[1]), expected) << (value ? value : "NULL");
    ::close(fds[0]);
    ::close(fds[1]);

    // The default sink follows standard error: redirected to the pipe named in JOURNAL_STREAM, the journal.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child's changes to standard error and the environment end with it. It exits 0 when both
    // sinks are right, 1 when one is wrong and 2 when the setup failed.
    if (pid == 0) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0 || ::dup2(pipeFds[1], STDERR_FILENO) < 0) ::_exit(2);
        ::setenv("JOURNAL_STREAM", streamOf(STDERR_FILENO).c_str(), 1);
        const bool journal = dynamic_cast<JournalSink*>(defaultSink().get()) != nullptr;
        int other[2];
        if (::pipe(other) != 0) ::_exit(2);
        ::setenv("JOURNAL_STREAM", streamOf(other[0]).c_str(), 1);
        // Standard error is still the first pipe while the variable now names the second, so the
        // plain sink is due. A defaultSink() that remembered its first answer would fail here.
        const bool plain = dynamic_cast<StderrSink*>(defaultSink().get()) != nullptr;
        ::_exit(journal && plain ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Log, JournalEntriesCarryMessagePrioritySubsystemAndCategory) {
    // The journal's socket is stood in for by a datagram socket at its path, on a private tmpfs over /run in
    // a mount namespace of a child process, so the host's journal (if any) is never touched.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        // Sends the text to the parent and ends the child, so code after a call to it does not
        // run. Status 4 means the report itself could not be written.
        auto finish = [&](const std::string& text, int code) {
            if (::write(report[1], text.data(), text.size()) < 0) code = 4;
            ::_exit(code);
        };
        // The order matters: the child first gets its own mount namespace, then makes the mounts
        // private so that nothing spreads back to the host, and only then covers /run. Status 3
        // tells the parent to skip rather than fail.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0)
            finish(std::string("mount namespaces: ") + std::strerror(errno), 3);
        // The new tmpfs is empty, so the socket's folder has to be made before the bind.
        std::filesystem::create_directories("/run/systemd/journal");
        int server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            finish("bind failed", 1);
        JournalSink sink;
        // The error level must arrive as PRIORITY=3 and the notice below as 5. The "%" in the text
        // must come through literally, not be read as a format.
        sink.write(Entry{std::chrono::system_clock::now(), "com.example.vellumar", "push", Level::error, "lost 50% of it"});
        sink.write(Entry{std::chrono::system_clock::now(), "com.example.vellumar", "push", Level::debug, "below the minimum"});
        sink.write(Entry{std::chrono::system_clock::now(), "com.example.vellumar.FileProvider", "extension", Level::notice, "second"});
        std::string got;
        char buffer[4096];
        // Three entries were written but the debug one is dropped, leaving two datagrams.
        // MSG_DONTWAIT turns a missing one into a failure instead of a hang.
        for (int i = 0; i < 2; ++i) {
            ssize_t n = ::recv(server, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) finish(got + "|missing datagram", 1);
            got.append(buffer, static_cast<std::size_t>(n));
            got += "|";
        }
        if (::recv(server, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) got += "unexpected datagram";
        finish(got, 0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    // Reads until end of file, which comes once the child has exited, because the parent has
    // already closed its own write end. Reading before waitpid keeps a full pipe from blocking the
    // child.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace to stand in for the journal: " << text;
    ASSERT_EQ(WEXITSTATUS(status), 0) << text;
    // Our fields first; the library adds the program's identifier.
    EXPECT_EQ(text,
              "MESSAGE=lost 50% of it\nPRIORITY=3\nSUBSYSTEM=com.example.vellumar\nCATEGORY=push\n"
              "SYSLOG_IDENTIFIER=Platform_Log_test\n|"
              "MESSAGE=second\nPRIORITY=5\nSUBSYSTEM=com.example.vellumar.FileProvider\nCATEGORY=extension\n"
              "SYSLOG_IDENTIFIER=Platform_Log_test\n|");
}
