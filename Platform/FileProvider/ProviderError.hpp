#pragma once
// The error the File Provider side reports: a domain, a code, a one-line message and, optionally, the error
// that caused it. Callers that classify errors follow the underlying chain (see `hasCode`).

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform::fileprovider {

// The platform release this stand-in behaves as. From release 26 on, a modification against an out-of-date
// base version is reported as versionOutOfDate; earlier releases reported versionNoLongerAvailable.
inline constexpr int platformMajorVersion = 26;

class ProviderError : public std::runtime_error {
public:
    static constexpr const char* fileProviderDomain = "NSFileProviderErrorDomain";
    static constexpr const char* cocoaDomain = "NSCocoaErrorDomain";

    // File Provider domain codes.
    static constexpr long serverUnreachable = -1004;
    static constexpr long noSuchItem = -1005;
    static constexpr long syncAnchorExpired = -1002;
    static constexpr long directoryNotEmpty = -1007;
    static constexpr long providerNotFound = -2001;
    static constexpr long unsyncedEdits = -2007;
    static constexpr long nonEvictable = -2008;
    static constexpr long versionNoLongerAvailable = -2009;
    static constexpr long excludedFromSync = -2010;
    static constexpr long versionOutOfDate = -2015;

    // Cocoa domain codes.
    static constexpr long cocoaFileWriteUnknown = 512;
    static constexpr long cocoaFileReadNoSuchFile = 260;
    static constexpr long cocoaFileNoSuchFile = 4;

    ProviderError(std::string domain, long code, std::string message,
                  std::shared_ptr<const ProviderError> underlying = nullptr)
        : std::runtime_error(message),
          domain_(std::move(domain)),
          code_(code),
          message_(std::move(message)),
          underlying_(std::move(underlying)) {}

    static ProviderError fileProvider(long code, std::string message,
                                      std::shared_ptr<const ProviderError> underlying = nullptr) {
        return ProviderError(fileProviderDomain, code, std::move(message), std::move(underlying));
    }
    static ProviderError cocoa(long code, std::string message,
                               std::shared_ptr<const ProviderError> underlying = nullptr) {
        return ProviderError(cocoaDomain, code, std::move(message), std::move(underlying));
    }

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::shared_ptr<const ProviderError>& underlying() const { return underlying_; }

    bool is(const std::string& domain, long code) const { return domain_ == domain && code_ == code; }

    // True when this error or any error in its underlying chain has the domain and code.
    bool hasCode(const std::string& domain, long code) const {
        for (const ProviderError* e = this; e != nullptr; e = e->underlying_.get()) {
            if (e->is(domain, code)) return true;
        }
        return false;
    }

private:
    std::string domain_;
    long code_;
    std::string message_;
    std::shared_ptr<const ProviderError> underlying_;
};

}  // namespace platform::fileprovider
