#pragma once
// Content types, named by MIME types of the freedesktop shared-mime-info database. A file's type comes from
// its name's extension (the text after the last "."), matched against the database's extension globs the
// way each glob says: case-insensitively unless it is marked case-sensitive. A matching case-sensitive glob
// decides first; among the matches of one kind the highest weight wins, and among equal weights the glob
// listed first.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fileprovider {

class ContentType {
public:
    explicit ContentType(std::string identifier) : identifier_(std::move(identifier)) {}
    const std::string& identifier() const { return identifier_; }

    static ContentType folder() { return ContentType("inode/directory"); }
    static ContentType symbolicLink() { return ContentType("inode/symlink"); }
    // The generic type of file content.
    static ContentType data() { return ContentType("application/octet-stream"); }

    // The type of a file name from the system's database; data when the name has no extension or the
    // database knows none for it.
    static ContentType forFilename(std::string_view name);

    bool operator==(const ContentType&) const = default;

private:
    std::string identifier_;
};

// The extension globs ("*.pdf") of a shared-mime-info globs2 file ("weight:type:glob[:flags]" lines). Other
// globs ("Makefile", "*.tar.gz", "*.so.[0-9]*") name no single extension and are left out.
class MimeGlobs {
public:
    static MimeGlobs parse(std::string_view text);
    // /usr/share/mime/globs2, read on first use; a missing database knows no extension.
    static const MimeGlobs& system();

    std::optional<std::string> typeForExtension(std::string_view extension) const;

private:
    struct Glob {
        int weight = 0;
        std::string type;
        std::string extension;  // as written
        bool caseSensitive = false;
    };
    std::map<std::string, std::vector<Glob>, std::less<>> byLowerExtension_;  // in file order
};

}  // namespace platform::fileprovider
