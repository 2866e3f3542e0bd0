#pragma once
// Installing and running the `vl` tool for the user: the managed copy in <data>/bin, the ~/.local/bin/vl
// link, the workspace root ~/vl, the credential hand-off and keeping the managed copy current.
//
// It runs three programs, each by its absolute path with an argument vector: the application's
// resource copy, the managed copy, and the user's tool at ~/.local/bin/vl (for its version). The child gets
// the base environment with HOME = the home folder, VL_HOME removed and VL_APP_GROUP_DIR = the data folder; a
// credential goes on standard input only. Runs have no time limit and block their caller, so nothing here
// belongs on the main queue: run() moves each step to the worker queue it was given.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Process/Process.hpp"
#include "VellumarKit/Account/Credentials.hpp"
#include "VellumarKit/Setup/Onboarding.hpp"

namespace platform::bundle {
class Bundle;
}

namespace vellumar::kit {

class CLIOnboardingError : public std::runtime_error {
public:
    enum class Kind {
        launch,
        commandFailed,
        invalidVersion,
        versionMismatch,
        registrationMismatch,
        rootNotCreated,
        invalidLegacyLauncher,
        notACLIStep,
    };

    static CLIOnboardingError launch(const std::string& path, const std::string& cause);
    static CLIOnboardingError commandFailed(const std::vector<std::string>& arguments, std::int32_t status,
                                            const std::string& output);
    static CLIOnboardingError invalidVersion(const std::string& output);
    static CLIOnboardingError versionMismatch(const std::string& expected, const std::string& found);
    static CLIOnboardingError registrationMismatch(const std::string& expected, const std::string& registered);
    static CLIOnboardingError rootNotCreated(const std::string& path);
    static CLIOnboardingError invalidLegacyLauncher(const std::string& path);
    static CLIOnboardingError notACLIStep(std::string_view title);

    Kind kind() const { return kind_; }

private:
    CLIOnboardingError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

class CLIOnboardingActions final : public OnboardingActions {
public:
    using Path = std::filesystem::path;
    using Version = std::array<std::int64_t, 3>;

    // worker: the queue that run() moves its blocking work to (a global queue).
    CLIOnboardingActions(Path bundledCLI, Path home, Path dataDirectory, platform::process::Environment environment,
                         platform::dispatch::QueuePtr worker);

    // The resource copy of a bundle: Resources/cli/vl (where it would be when the bundle carries none).
    static Path resourceCopy(const platform::bundle::Bundle& bundle);

    const Path& bundledCLI() const { return bundledCLI_; }
    const Path& home() const { return home_; }
    const Path& dataDirectory() const { return dataDirectory_; }

    Path managedCLI() const { return dataDirectory_ / "bin" / "vl"; }
    Path legacyLauncher() const { return dataDirectory_ / "bin" / "vl-launcher"; }
    Path announcement() const { return dataDirectory_ / "cli.json"; }
    Path link() const { return home_ / ".local" / "bin" / "vl"; }
    Path root() const { return home_ / "vl"; }

    // cli, root and sync; the finder step is refused (notACLIStep). Runs on the worker queue.
    platform::dispatch::Task<std::string> run(OnboardingStep step) override;

    // Hands the credential to the resource copy ("auth import", JSON on standard input); its trimmed output.
    std::string importCredential(const Credentials& credentials) const;
    // Reinstalls the managed copy when one exists and the resource copy is not older; true when it did.
    bool syncManagedCLI() const;

    // The steps.
    std::string installAndRegister() const;
    std::string prepareRoot() const;
    std::string initializeSync() const;

    // One run: the output (standard output, then standard error, the empty ones left out, joined with a line
    // feed), trimmed. A non-zero exit throws commandFailed with the output as it was.
    std::string runCLI(const Path& tool, const std::vector<std::string>& arguments,
                       const std::optional<std::string>& input = std::nullopt) const;
    // The last word that the tool prints for "--version".
    std::string version(const Path& tool) const;
    static std::optional<Version> parseVersion(std::string_view text);
    // -1 when a is older, 0 when equal, 1 when newer; none when either is no version.
    static std::optional<int> compareVersions(std::string_view a, std::string_view b);

    void removeLegacyLauncher() const;
    std::string linkOnPath(const std::string& expectedVersion) const;
    // Where the link points (resolved against its folder, "." and ".." removed); none when it is no link.
    std::optional<Path> symlinkDestination(const Path& link) const;
    bool isAppManaged(const Path& destination) const;
    std::string existingToolNote(const Path& tool, const std::string& expectedVersion) const;

private:
    platform::process::Environment childEnvironment() const;

    Path bundledCLI_;
    Path home_;
    Path dataDirectory_;
    platform::process::Environment environment_;
    platform::dispatch::QueuePtr worker_;
};

}  // namespace vellumar::kit
