#pragma once
// The information-property-list keys the updater reads, and the built-in feed's address.

namespace platform::update {

inline constexpr const char* feedURLKey = "VLUpdateFeedURL";
inline constexpr const char* publicKeyKey = "VLUpdatePublicKey";  // Ed25519, Base64 of 32 bytes
inline constexpr const char* automaticChecksKey = "VLUpdateAutomaticChecks";
inline constexpr const char* checkIntervalKey = "VLUpdateCheckInterval";  // seconds
inline constexpr const char* automaticallyUpdateKey = "VLUpdateAutomaticallyUpdate";

inline constexpr const char* feedPath = "/macos/appcast.xml";

}  // namespace platform::update
