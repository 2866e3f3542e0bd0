#pragma once
// Unified logging: a logger has a subsystem (the application identifier) and a category ("push", "domains",
// ...). Messages use printf-style formats with the privacy markers of the system's logging:
//   logger.info("poll for %{public}s: %{public}s", ns, result);
//   logger.notice("push: %{public}s; reconnecting in %lds", reason, seconds);
// Conversions: %s %@ (any argument as text), %d %i %ld %lld %u %lu %zu (integers), %f %.Nf, %x, %%.
// "%{public}" shows the argument, "%{private}" replaces it with "<private>"; without a marker it is shown.
// Control characters in text arguments are shown escaped ("\n", "\x1b"), so an argument cannot forge lines.
// Entries go to the process's sink: the systemd journal when standard error is the journal's stream (the
// service manager says so in JOURNAL_STREAM), standard error otherwise, a CapturingSink in tests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::log {

enum class Level { debug, info, notice, error, fault };  // notice is the system's "default" level

const char* levelName(Level level);  // "debug", "info", "default", "error", "fault"

struct Entry {
    std::chrono::system_clock::time_point at;
    std::string subsystem;
    std::string category;
    Level level;
    std::string message;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Entry& entry) = 0;  // called from any thread
};

// One line per entry on standard error: "2026-03-01T12:00:05.123Z subsystem[category] level: message".
class StderrSink final : public Sink {
public:
    explicit StderrSink(Level minimum = Level::info) : minimum_(minimum) {}
    void write(const Entry& entry) override;
    static std::string formatLine(const Entry& entry);

private:
    Level minimum_;
};

// One journal entry per log entry: MESSAGE, PRIORITY (debug 7, info 6, default 5, error 3, fault 2), SUBSYSTEM
// and CATEGORY. An entry the journal does not take goes to standard error instead.
class JournalSink final : public Sink {
public:
    explicit JournalSink(Level minimum = Level::info) : minimum_(minimum) {}
    void write(const Entry& entry) override;
    static int priority(Level level);

private:
    Level minimum_;
};

// Whether `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", in decimal) names.
bool isJournalStream(const char* journalStream, int fd);
// The process's default sink: JournalSink when standard error is the journal's stream, else StderrSink.
std::shared_ptr<Sink> defaultSink();

// Keeps every entry in memory (for tests).
class CapturingSink final : public Sink {
public:
    void write(const Entry& entry) override;
    std::vector<Entry> entries() const;
    // The messages of one category (all categories when empty), in order.
    std::vector<std::string> messages(std::string_view category = {}) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Replaces the process's sink and returns the previous one.
std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> currentSink();

// Installs a CapturingSink for its lifetime and puts the previous sink back afterwards.
class CaptureLogs {
public:
    CaptureLogs() : sink_(std::make_shared<CapturingSink>()), previous_(setSink(sink_)) {}
    ~CaptureLogs() { setSink(previous_); }
    CaptureLogs(const CaptureLogs&) = delete;
    CaptureLogs& operator=(const CaptureLogs&) = delete;
    CapturingSink& operator*() const { return *sink_; }
    CapturingSink* operator->() const { return sink_.get(); }

private:
    std::shared_ptr<CapturingSink> sink_;
    std::shared_ptr<Sink> previous_;
};

namespace detail {
struct Arg {
    enum class Kind { text, integer, unsignedInteger, real } kind;
    std::string text;
    long long integer = 0;
    unsigned long long unsignedInteger = 0;
    double real = 0;

    Arg(std::string_view s) : kind(Kind::text), text(s) {}
    Arg(const std::string& s) : kind(Kind::text), text(s) {}
    Arg(const char* s) : kind(Kind::text), text(s ? s : "(null)") {}
    Arg(bool b) : kind(Kind::text), text(b ? "true" : "false") {}
    Arg(char c) : kind(Kind::text), text(1, c) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Arg(T v) : kind(Kind::integer), integer(v) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    Arg(T v) : kind(Kind::unsignedInteger), unsignedInteger(v) {}
    template <class T>
        requires std::is_floating_point_v<T>
    Arg(T v) : kind(Kind::real), real(static_cast<double>(v)) {}
};
}  // namespace detail

// Formats a message as the logger does.
std::string format(std::string_view format, const std::vector<detail::Arg>& args);

class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <class... A>
    void log(Level level, std::string_view fmt, const A&... args) const {
        write(level, format(fmt, {detail::Arg(args)...}));
    }
    template <class... A>
    void debug(std::string_view fmt, const A&... args) const { log(Level::debug, fmt, args...); }
    template <class... A>
    void info(std::string_view fmt, const A&... args) const { log(Level::info, fmt, args...); }
    // The system's default level.
    template <class... A>
    void notice(std::string_view fmt, const A&... args) const { log(Level::notice, fmt, args...); }
    template <class... A>
    void error(std::string_view fmt, const A&... args) const { log(Level::error, fmt, args...); }
    template <class... A>
    void fault(std::string_view fmt, const A&... args) const { log(Level::fault, fmt, args...); }

private:
    void write(Level level, std::string message) const;
    std::string subsystem_;
    std::string category_;
};

}  // namespace platform::log
