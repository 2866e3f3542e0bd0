/*
 * Writes and reads whole files in binary mode, so text comes back byte for byte, and creates
 * missing parent folders before writing.
 */
#pragma once
// Whole files for the mirror tests' fixtures.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
