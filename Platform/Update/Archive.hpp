#pragma once
// An update archive: a gzip tar of the bundle folder's contents. It is checked against the bundle's Ed25519
// key before anything reads it, unpacked by /usr/bin/tar into a fresh sibling folder of the bundle (absolute
// and ".." members and links leading out of the folder refused), and installed by swapping the two folders
// in one step. Failures throw UpdateError and leave no unpacked folder behind.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Update/Feed.hpp"

namespace platform::update {

// The key: Base64 of 32 bytes. Throws UpdateError when it is not one.
std::string decodePublicKey(std::string_view base64);

// Throws UpdateError unless `signature` (Base64) is the key's Ed25519 signature of the bytes.
void verifySignature(std::string_view bytes, std::string_view signature, const std::string& publicKey);

// Unpacks the archive into a new folder "<bundle name>.update-XXXXXX" beside the bundle and returns it.
std::filesystem::path unpackBeside(const std::filesystem::path& bundle, std::string_view archive);

// Throws UpdateError unless the unpacked folder is a bundle that can start: its program is a regular,
// executable file and its information file holds a JSON object.
void checkBundle(const std::filesystem::path& folder, const std::string& executableName);

// Swaps the bundle folder and the unpacked one atomically: the bundle's path then holds the new files and
// `unpacked` the previous bundle.
void swapFolders(const std::filesystem::path& bundle, const std::filesystem::path& unpacked);

// Starts the program in a session of its own, not waiting for it. Throws UpdateError.
void launchDetached(const std::filesystem::path& program);

}  // namespace platform::update
