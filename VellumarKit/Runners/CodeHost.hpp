#pragma once
// The code-hosting site the runners serve: its web root, and the addresses of its repositories,
// organisations and pages built on it.

#include <string>
#include <string_view>

namespace vellumar::kit {

struct CodeHost {
    static constexpr std::string_view baseURL = "https://github.com";

    // The base URL, one "/" and the path (leading "/" of the path dropped): "acme" -> "https://github.com/acme".
    static std::string url(std::string_view path) {
        while (path.starts_with('/')) path.remove_prefix(1);
        std::string out(baseURL);
        out += '/';
        out += path;
        return out;
    }
};

}  // namespace vellumar::kit
