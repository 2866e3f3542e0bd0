/*
 * Builds a message from a format and typed arguments and hands it, with time and level, to the
 * sink the process has at that moment. Logger::log formats on the calling thread; Logger::write
 * then copies the shared pointer from the slot under sinkMutex and calls the sink with the mutex
 * released, so a slow sink does not block setSink. The level threshold sits in the stderr and
 * journal sinks, so a message they discard has still been formatted. CapturingSink keeps entries
 * of every level.
 */
#include "Platform/Log/Logger.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#define SD_JOURNAL_SUPPRESS_LOCATION  // the logger's own line says nothing about the caller
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "Platform/Files/Iso8601.hpp"

namespace platform::log {

const char* levelName(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::notice: return "default";
        case Level::error: return "error";
        case Level::fault: return "fault";
    }
    return "default";
}

namespace {

void writeStderr(const std::string& line) {
    // One write per line keeps lines of concurrent threads apart.
    const char* data = line.data();
    // write may take only part of the line, so the loop goes on with the rest. On an error the
    // remainder is dropped, as a log line has no further place to go.
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// Static so that JournalSink can print the same line when the journal refuses an entry.
std::string StderrSink::formatLine(const Entry& entry) {
    return files::formatIso8601Milliseconds(entry.at) + " " + entry.subsystem + "[" + entry.category + "] " + levelName(entry.level) + ": " +
           entry.message + "\n";
}

void StderrSink::write(const Entry& entry) {
    if (entry.level < minimum_) return;
    writeStderr(formatLine(entry));
}

// Syslog severities, where a lower number is more urgent: the reverse of the order of Level that
// the minimum_ check relies on.
int JournalSink::priority(Level level) {
    switch (level) {
        case Level::debug: return 7;
        case Level::info: return 6;
        case Level::notice: return 5;
        case Level::error: return 3;
        case Level::fault: return 2;
    }
    return 5;
}

void JournalSink::write(const Entry& entry) {
    if (entry.level < minimum_) return;
    // The vector below points into these strings, so they must live until the send returns.
    // Lengths are passed along, so a message with line breaks stays one field.
    std::string fields[] = {
        "MESSAGE=" + entry.message,
        "PRIORITY=" + std::to_string(priority(entry.level)),
        "SUBSYSTEM=" + entry.subsystem,
        "CATEGORY=" + entry.category,
    };
    iovec vector[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i) vector[i] = {fields[i].data(), fields[i].size()};
    if (sd_journal_sendv(vector, static_cast<int>(std::size(fields))) < 0) writeStderr(StderrSink::formatLine(entry));
}

// The variable alone proves nothing: a child inherits it even when its standard error was
// redirected. Only a match with the device and inode of the open descriptor counts.
bool isJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr) return false;
    std::string_view text(journalStream);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto number = [](std::string_view digits, unsigned long long& out) {
        if (digits.empty()) return false;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // The number must fill its whole part: "8:1234" gives device 8 and inode 1234, while "8:"
        // and "8:12x" are rejected.
        return ec == std::errc() && end == digits.data() + digits.size();
    };
    unsigned long long device = 0, inode = 0;
    if (!number(text.substr(0, colon), device) || !number(text.substr(colon + 1), inode)) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    return static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}

std::shared_ptr<Sink> defaultSink() {
    if (isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) return std::make_shared<JournalSink>();
    return std::make_shared<StderrSink>();
}

void CapturingSink::write(const Entry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<Entry> CapturingSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CapturingSink::messages(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& e : entries_)
        if (category.empty() || e.category == category) out.push_back(e.message);
    return out;
}

void CapturingSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

namespace {
std::mutex sinkMutex;
// Callers hold sinkMutex. The slot is made on first use and never freed, so code that logs during
// static destruction still finds it.
std::shared_ptr<Sink>& sinkSlot() {
    static auto* slot = new std::shared_ptr<Sink>(defaultSink());
    return *slot;
}
}  // namespace

// On a first call the slot is filled with the default sink before it is replaced, so the caller
// gets a real sink to put back. Setting null silences logging, as Logger::write then returns
// early.
std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sinkMutex);
    auto previous = std::move(sinkSlot());
    sinkSlot() = std::move(sink);
    return previous;
}

std::shared_ptr<Sink> currentSink() {
    std::lock_guard lock(sinkMutex);
    return sinkSlot();
}

void Logger::write(Level level, std::string message) const {
    // This own reference keeps the sink alive through the write even if another thread replaces it
    // meanwhile.
    auto sink = currentSink();
    if (!sink) return;
    sink->write(Entry{std::chrono::system_clock::now(), subsystem_, category_, level, std::move(message)});
}

namespace {
// Text arguments often come from outside (a server's close reason, a file name): control characters are
// shown escaped so that no argument can end a line or forge one.
void appendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        // Through unsigned char, bytes from 0x80 up count as large instead of negative, so UTF-8
        // text passes unchanged.
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            // An escape takes 4 characters and the ending zero, as "\x1b" for byte 0x1b.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", u);
            out += buffer;
        }
    }
}
}  // namespace

// Arguments are used up in order and extra ones are ignored. The kind stored in each argument
// decides how it is read and the conversion only picks the notation, so a mismatch gives odd text,
// not a bad memory read as in printf. In "%lds" with 5, the l is skipped, d prints "5", and the s
// follows as plain text: "5s".
std::string format(std::string_view fmt, const std::vector<detail::Arg>& args) {
    using Kind = detail::Arg::Kind;
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // Keeps the place of the '%', so that a specification that is cut off or unknown can be
        // copied as written.
        std::size_t start = i++;
        if (i < fmt.size() && fmt[i] == '%') {
            out += '%';
            continue;
        }
        bool hidden = false;
        if (i < fmt.size() && fmt[i] == '{') {
            std::size_t close = fmt.find('}', i);
            if (close == std::string_view::npos) {
                out.append(fmt.substr(start));
                break;
            }
            // Only the exact word hides the argument; any other marker text shows it.
            hidden = fmt.substr(i + 1, close - i - 1) == "private";
            i = close + 1;
        }
        // -1 means none given, which prints 6 decimals for f. ".3" gives 3 and a lone "." gives 0.
        int precision = -1;
        if (i < fmt.size() && fmt[i] == '.') {
            precision = 0;
            while (++i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision = precision * 10 + (fmt[i] - '0');
        }
        // Length modifiers carry no meaning here, because Arg has already widened every integer to
        // 64 bits or more.
        while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'z' || fmt[i] == 'j' || fmt[i] == 't' || fmt[i] == 'q'))
            ++i;
        if (i >= fmt.size()) {
            out.append(fmt.substr(start));
            break;
        }
        char conversion = fmt[i];
        // An unknown conversion is copied and takes no argument. Field widths fall here too: "%5d"
        // comes out as "%5d".
        if (std::string_view("s@diuxXf").find(conversion) == std::string_view::npos) {
            out.append(fmt.substr(start, i - start + 1));
            continue;
        }
        if (next >= args.size()) continue;  // a missing argument shows as nothing
        const detail::Arg& arg = args[next++];
        // Tested after the argument was taken, so that the following conversions keep their own
        // arguments.
        if (hidden) {
            out += "<private>";
            continue;
        }
        // snprintf cuts longer output at 63 characters, which a very large number with f can
        // reach.
        char buffer[64];
        switch (arg.kind) {
            case Kind::text: appendEscaped(out, arg.text); break;
            // Hexadecimal shows the two's complement bits: -1 gives ffffffffffffffff.
            case Kind::integer:
                if (conversion == 'x' || conversion == 'X')
                    std::snprintf(buffer, sizeof buffer, conversion == 'x' ? "%llx" : "%llX",
                                  static_cast<unsigned long long>(arg.integer));
                else if (conversion == 'f')
                    std::snprintf(buffer, sizeof buffer, "%.*f", precision < 0 ? 6 : precision, static_cast<double>(arg.integer));
                else
                    std::snprintf(buffer, sizeof buffer, "%lld", arg.integer);
                out += buffer;
                break;
            case Kind::unsignedInteger:
                if (conversion == 'x' || conversion == 'X')
                    std::snprintf(buffer, sizeof buffer, conversion == 'x' ? "%llx" : "%llX", arg.unsignedInteger);
                else if (conversion == 'f')
                    std::snprintf(buffer, sizeof buffer, "%.*f", precision < 0 ? 6 : precision, static_cast<double>(arg.unsignedInteger));
                else
                    std::snprintf(buffer, sizeof buffer, "%llu", arg.unsignedInteger);
                out += buffer;
                break;
            // Integer conversions cut the fraction, so 2.9 gives "2"; %s and %@ use the short
            // form, so 0.5 gives "0.5".
            case Kind::real:
                if (conversion == 'd' || conversion == 'i' || conversion == 'u')
                    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(arg.real));
                else if (conversion == 's' || conversion == '@')
                    std::snprintf(buffer, sizeof buffer, "%g", arg.real);
                else
                    std::snprintf(buffer, sizeof buffer, "%.*f", precision < 0 ? 6 : precision, arg.real);
                out += buffer;
                break;
        }
    }
    return out;
}

}  // namespace platform::log
