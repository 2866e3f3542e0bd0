#include "VellumarKit/Mirror/EvictionRequests.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files/Iso8601.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {

using platform::dispatch::Task;
using platform::fileprovider::ProviderError;

namespace {

const platform::log::Logger& logger() {
    static const platform::log::Logger log(platform::bundle::Bundle::main().identifier(), "eviction");
    return log;
}

// Not empty, not absolute, and no ".." component (empty components, as in "a//b", are not components).
bool validPath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}

// The request file's bytes, read and emptied under the lock on the file itself (the writers' contract);
// none when there is no regular file to drain. The open neither follows a link nor waits on a FIFO. At most
// maxDrainBytes are taken (some 50,000 requests); whatever lies beyond is emptied with the rest, so a runaway
// file costs one bounded read.
constexpr std::size_t maxDrainBytes = 16 << 20;

std::optional<std::string> drain(const std::filesystem::path& requestFile) {
    const int fd = ::open(requestFile.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct ::stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < maxDrainBytes) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, maxDrainBytes - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            bytes.clear();  // a read error counts as no data
            break;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // The drained bytes are now the only copy of the requests.
    // Errors of these three are ignored.
    ::lseek(fd, 0, SEEK_SET);
    if (::ftruncate(fd, 0) != 0) {
    }
    ::fsync(fd);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return bytes;
}

// The valid requests in order. Lines end at LF, CR, VT or FF, which a JSON line never holds raw (unlike
// U+0085, U+2028 and U+2029, which a JSON string may hold). A line that is not UTF-8 is dropped with one log
// line per drain; any other invalid line with one log line each.
std::vector<EvictionRequest> parse(std::string_view bytes) {
    std::vector<EvictionRequest> requests;
    bool badData = false;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find_first_of("\n\r\v\f", start);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (!paths::is_utf8(line)) {
            if (!std::exchange(badData, true)) logger().error("dropping invalid explicit eviction request data");
            continue;
        }
        if (auto request = EvictionRequest::decode(line)) {
            requests.push_back(std::move(*request));
        } else {
            logger().error("dropping invalid explicit eviction request line");
        }
    }
    return requests;
}

// The status-file code of an eviction error.
std::string outcomeCode(const ProviderError& error) {
    if (error.is(ProviderError::fileProviderDomain, ProviderError::nonEvictable)) return "nonEvictable";
    if (error.is(ProviderError::fileProviderDomain, ProviderError::unsyncedEdits)) return "unsyncedEdits";
    return error.domain() + ":" + std::to_string(error.code());
}

bool nonEvictable(const ProviderError& error) {
    return error.is(ProviderError::fileProviderDomain, ProviderError::nonEvictable);
}

// Evicts; the error it failed with, or none.
Task<std::optional<ProviderError>> attempt(const EvictionRequests::Evict& evict, const std::string& identifier) {
    try {
        co_await evict(identifier);
    } catch (const ProviderError& error) {
        co_return error;
    }
    co_return std::nullopt;
}

}  // namespace

std::optional<EvictionRequest> EvictionRequest::decode(std::string_view line) {
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto path = doc.find("path");
    auto at = doc.find("requestedAt");
    if (path == doc.end() || !path->is_string() || at == doc.end() || !at->is_string()) return std::nullopt;
    auto date = platform::files::parseIso8601(at->get_ref<const std::string&>());
    if (!date || !validPath(path->get_ref<const std::string&>())) return std::nullopt;
    return EvictionRequest{path->get<std::string>(), *date};
}

Task<EvictionRequests::Result> EvictionRequests::consume(std::filesystem::path requestFile,
                                                         std::filesystem::path statusFile, Identifier identifier,
                                                         IsExcluded isExcluded, Evict evict, Unpin unpin,
                                                         Repin repin, Reimport reimport,
                                                         std::vector<double> retryDelays) {
    Result result;
    const auto bytes = drain(requestFile);
    if (!bytes || bytes->empty()) co_return result;
    const auto queue = co_await platform::dispatch::currentQueue();
    auto record = [&](const std::string& path, const std::optional<std::string>& code) {
        StatusFile::recordManualEviction(statusFile, path, code, queue->now());
    };

    for (const auto& request : parse(*bytes)) {
        const std::string& path = request.path;
        std::optional<std::string> id;
        if (isExcluded(path) || !(id = identifier(path))) {
            ++result.skipped;
            continue;
        }
        ++result.attempted;
        auto error = co_await attempt(evict, *id);
        if (!error) {
            record(path, std::nullopt);
            continue;
        }
        if (!nonEvictable(*error) || !co_await unpin(path)) {
            ++result.failed;
            record(path, outcomeCode(*error));
            continue;
        }
        // Unpinned: retry on the schedule. The first not-evictable failure of the retries re-imports the item
        // once (it may come back under a new identifier).
        bool evicted = false;
        bool reimported = false;
        for (std::size_t k = 0; k < retryDelays.size(); ++k) {
            if (retryDelays[k] > 0) co_await platform::dispatch::sleep(platform::dispatch::Seconds(retryDelays[k]));
            error = co_await attempt(evict, *id);
            if (!error) {
                evicted = true;
                break;
            }
            if (!nonEvictable(*error)) break;
            if (!std::exchange(reimported, true)) {
                co_await reimport(*id);
                (void)co_await unpin(path);
                if (auto renewed = identifier(path)) id = std::move(renewed);
            }
        }
        if (evicted) {
            record(path, std::nullopt);
            continue;
        }
        co_await repin(path);
        ++result.failed;
        record(path, outcomeCode(*error));
    }
    co_return result;
}

}  // namespace vellumar::kit
