#pragma once
// The exclusion records of one namespace: paths that stay out of sync, with the reason for each, kept as
// JSON lines in an append-only file that several instances in two processes share without a lock. A path is
// covered when it or one of its folders has an active record; the last line for a path decides.
//
// Each write is one O_APPEND write(2) of a whole line (after a "\n" when the file's last byte is not one, so a
// line torn by a crash never swallows the next record), then fsync. Reading splits the bytes at "\n" and
// decodes each line by itself; a line that is not UTF-8 or not a valid record is skipped. The file is looked
// at again whenever its size or modification time differs from the last look, and after every own write;
// since it only grows, only the lines added since are read then.
// Record paths are keys only: nothing opens them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumar::kit {

class Exclusion {
public:
    using Date = std::chrono::system_clock::time_point;

    enum class Reason { stamped, syncignore, repos, gitDir };
    // "stamped", "syncignore", "repos", "git-dir".
    static std::string_view rawValue(Reason reason);
    static std::optional<Reason> reasonNamed(std::string_view raw);

    struct Record {
        std::string path;
        std::optional<Reason> reason;  // none in a removal line
        Date recordedAt;
        std::optional<bool> removed;   // true in a removal line, none otherwise

        bool operator==(const Record&) const = default;

        // The line without its line feed: sorted keys, "/" unescaped, absent fields left out, the date in UTC
        // with whole seconds. (Bytes of the path that are not UTF-8 come out as U+FFFD; nothing writes such
        // a path: recording one fails.)
        std::string line() const;
        // None for a line that is not UTF-8, not a JSON object, or not a valid record.
        static std::optional<Record> parse(std::string_view line);
    };

    // Touches no file.
    explicit Exclusion(std::filesystem::path file) : file_(std::move(file)) {}
    Exclusion(const Exclusion&) = delete;
    Exclusion& operator=(const Exclusion&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Every active record, sorted by path.
    std::vector<Record> all();
    // The record of the path or of its nearest recorded folder. Empty pieces are dropped ("a//b/" looks up
    // "a/b", then "a"); keys compare as Unicode text (canonically equivalent forms are one key).
    std::optional<Record> covering(std::string_view path);
    bool covers(std::string_view path) { return covering(path).has_value(); }

    // A path as the covering lookup compares it: NFC (bytes that are not UTF-8 as they are), empty pieces
    // dropped.
    static std::string key(std::string_view path);

    // Appends an exclusion line unless the path is empty or already covered; creates the folder and the file
    // when missing. Throws platform::files::FileError (EILSEQ for a path that is not UTF-8); the table is
    // unchanged then.
    void record(const std::string& path, Reason reason, Date at);
    // Appends a removal line when exactly this path has an active record (an ancestor's record is not
    // touched). The file is not created. Throws platform::files::FileError.
    void remove(const std::string& path, Date at);

private:
    struct Stamp {
        std::uint64_t size = 0;
        std::int64_t modified = 0;  // nanoseconds
        bool operator==(const Stamp&) const = default;
    };
    // Where the table's reading of the file stands: the file's identity and the end of its last whole line.
    struct Position {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t offset = 0;
    };
    void load();  // with lock_ held
    void apply(std::string_view text);
    void append(const Record& record, bool create);

    const std::filesystem::path file_;
    std::mutex lock_;
    std::map<std::string, Record> records_;  // by key (the path's canonical form)
    std::optional<Stamp> loaded_;
    std::optional<Position> parsed_;
};

}  // namespace vellumar::kit
