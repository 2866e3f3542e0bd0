/*
 * Installs the bundled vl as the managed copy, links to it, runs it for the onboarding steps and
 * turns each outcome into a sentence or an error. run() hands the chosen step to the worker with a
 * copy of this object, and the steps start the tool through runCLI(), which sets the child's
 * environment and maps failures. installAndRegister() replaces the managed copy first, then the
 * old launcher and the link, and only then checks version and announcement. The root and sync
 * steps run the managed copy, so they need it installed. syncManagedCLI() repeats the installation
 * when versions differ, unless the managed one is known to be newer.
 */
#include "VellumarKit/Setup/CLIOnboardingActions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Account/FileSupport.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {

using platform::files::FileError;

// ---- Errors ----

CLIOnboardingError CLIOnboardingError::launch(const std::string& path, const std::string& cause) {
    return {Kind::launch, "Could not run " + path + ". " + cause};
}
CLIOnboardingError CLIOnboardingError::commandFailed(const std::vector<std::string>& arguments, std::int32_t status,
                                                     const std::string& output) {
    // Arguments are joined for reading only, without quoting: {"files", "sync"} with status 1
    // gives "vl files sync failed with exit code 1. " and then the output.
    std::string joined;
    for (const auto& argument : arguments) joined += (joined.empty() ? "" : " ") + argument;
    return {Kind::commandFailed, "vl " + joined + " failed with exit code " + std::to_string(status) + ". " + output};
}
CLIOnboardingError CLIOnboardingError::invalidVersion(const std::string& output) {
    return {Kind::invalidVersion, "vl returned an invalid version. " + output};
}
CLIOnboardingError CLIOnboardingError::versionMismatch(const std::string& expected, const std::string& found) {
    return {Kind::versionMismatch,
            "vl version did not match. The app expected " + expected + " and found " + found + "."};
}
CLIOnboardingError CLIOnboardingError::registrationMismatch(const std::string& expected, const std::string& registered) {
    return {Kind::registrationMismatch, "vl registered " + registered + ", but the app expected " + expected + "."};
}
CLIOnboardingError CLIOnboardingError::rootNotCreated(const std::string& path) {
    return {Kind::rootNotCreated, "vl files sync init finished without creating " + path + "."};
}
CLIOnboardingError CLIOnboardingError::invalidLegacyLauncher(const std::string& path) {
    return {Kind::invalidLegacyLauncher,
            "Cannot remove the previous vl launcher at " + path + " because it is not a file or symlink."};
}
CLIOnboardingError CLIOnboardingError::notACLIStep(std::string_view title) {
    return {Kind::notACLIStep, "\"" + std::string(title) + "\" is not a step vl can run."};
}

// ---- Helpers ----

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text) {
    while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The path through every symbolic link, "." and ".." removed; the part that does not exist is kept as written.
std::filesystem::path resolved(const std::filesystem::path& path) {
    // Resolution can fail, for example on a loop of links. The fallback only tidies the text and
    // follows no link, so such a path matches another by spelling alone.
    std::error_code error;
    auto real = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : real;
}

// lstat that tells "nothing there" (false) from a failure (FileError, EIO when errno is 0).
bool lstatExisting(const std::filesystem::path& path, struct stat& info) {
    if (::lstat(path.c_str(), &info) == 0) return true;
    int error = errno;
    // Only ENOENT counts as absence. Other errors, ENOTDIR among them, are thrown, so that a
    // caller doesn't take a path it couldn't examine for a free one.
    if (error == ENOENT) return false;
    throw FileError("can't examine", path, error != 0 ? error : EIO);
}

// Removes the file at the path when it is still there when the scope ends; a failure is ignored.
struct RemoveOnExit {
    std::filesystem::path path;
    // After a successful rename the temporary name is gone and this unlink does nothing; when an
    // exception leaves the scope earlier, it clears away the unfinished file or link.
    ~RemoveOnExit() { ::unlink(path.c_str()); }
};

void createFolder(const std::filesystem::path& path) { platform::files::createDirectories(path, 0700); }

void copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    // With no copy option set, an existing target is an error and is not overwritten.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error);
    if (error) throw FileError("can't copy " + from.string() + " to", to, error.value());
}

void renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename() replaces an existing file or link in one step, but only within one file system. The
    // callers therefore make the temporary in the target's own folder.
    if (::rename(from.c_str(), to.c_str()) != 0) throw FileError("can't move " + from.string() + " to", to, errno);
}

void makeLink(const std::filesystem::path& at, const std::filesystem::path& destination) {
    // symlink() takes the destination first, the reverse of this function's order. The destination
    // need not exist.
    if (::symlink(destination.c_str(), at.c_str()) != 0) throw FileError("can't create the link", at, errno);
}

}  // namespace

// ---- Actions ----

CLIOnboardingActions::CLIOnboardingActions(Path bundledCLI, Path home, Path dataDirectory,
                                           platform::process::Environment environment,
                                           platform::dispatch::QueuePtr worker)
    : bundledCLI_(detail::itself(bundledCLI)),
      home_(detail::itself(home)),
      dataDirectory_(detail::itself(dataDirectory)),
      environment_(std::move(environment)),
      worker_(std::move(worker)) {}

CLIOnboardingActions::Path CLIOnboardingActions::resourceCopy(const platform::bundle::Bundle& bundle) {
    // The fallback path is built without checking that a file is there; a wrong one shows up when
    // the tool is run.
    return bundle.resource("vl", "cli").value_or(bundle.resourcesPath() / "cli" / "vl");
}

platform::dispatch::Task<std::string> CLIOnboardingActions::run(OnboardingStep step) {
    // Refused before anything is offloaded; in the switch below this step would fall to the
    // default and start an installation.
    if (step == OnboardingStep::finder) throw CLIOnboardingError::notACLIStep(title(step));
    // A copy goes with the work, so the step does not depend on this object while it runs. The awaiter is a
    // named local: GCC 12 destroys a capturing lambda twice when it is a temporary of a co_await expression.
    auto work = [actions = *this, step] {
        switch (step) {
        case OnboardingStep::root: return actions.prepareRoot();
        case OnboardingStep::sync: return actions.initializeSync();
        default: return actions.installAndRegister();
        }
    };
    auto offloaded = platform::dispatch::offload(worker_, std::move(work));
    std::string message = co_await offloaded;
    co_return message;
}

platform::process::Environment CLIOnboardingActions::childEnvironment() const {
    // Works on a copy, so the stored environment stays as given. The child gets this object's home
    // and data folders in place of inherited values, and an inherited VL_HOME is not passed on.
    auto environment = environment_;
    environment["HOME"] = home_.string();
    environment.erase("VL_HOME");
    environment["VL_APP_GROUP_DIR"] = dataDirectory_.string();
    return environment;
}

std::string CLIOnboardingActions::runCLI(const Path& tool, const std::vector<std::string>& arguments,
                                         const std::optional<std::string>& input) const {
    // A relative path would be looked up in PATH or the current folder: only absolute paths are run.
    if (!tool.is_absolute()) throw CLIOnboardingError::launch(tool.string(), std::strerror(ENOENT));
    platform::process::Options options;
    options.executable = tool.string();
    options.arguments = arguments;
    options.environment = childEnvironment();
    options.input = input;
    platform::process::Result result;
    try {
        result = platform::process::run(options);
    } catch (const platform::process::LaunchError& error) {
        throw CLIOnboardingError::launch(tool.string(), std::strerror(error.code()));
    }
    std::string output;
    // Standard output comes first, then standard error, with a newline between them only when both
    // have text. Bytes that aren't valid UTF-8 can't break the message, since the conversion is
    // lossy.
    for (const auto* bytes : {&result.standardOutput, &result.standardError}) {
        if (bytes->empty()) continue;
        if (!output.empty()) output += '\n';
        output += paths::lossy_utf8(*bytes);
    }
    // For a tool ended by a signal, the signal number takes the place of the exit code in the
    // message. The failure text carries the output untrimmed; only the successful result is
    // trimmed.
    if (result.exitCode != 0) {
        throw CLIOnboardingError::commandFailed(arguments, result.signal != 0 ? result.signal : result.exitCode, output);
    }
    // A tool that failed and stopped reading its input says why above; one that succeeded without taking
    // all of it did not get what it was given.
    if (result.inputError != 0) throw CLIOnboardingError::launch(tool.string(), std::strerror(result.inputError));
    return trimmed(output);
}

// Takes the last word of the output, so both "1.2.3" and "vl version 1.2.3" give "1.2.3". Whether
// that word looks like a version is not checked here; parseVersion() decides that when two
// versions are compared.
std::string CLIOnboardingActions::version(const Path& tool) const {
    std::string output = runCLI(tool, {"--version"});
    auto end = output.find_last_not_of(" \t\n\r\v\f");
    if (end == std::string::npos) throw CLIOnboardingError::invalidVersion(output);
    auto start = output.find_last_of(" \t\n\r\v\f", end);
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, end + 1 - start);
}

std::optional<CLIOnboardingActions::Version> CLIOnboardingActions::parseVersion(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at <= text.size();) {
        auto dot = std::min(text.find('.', at), text.size());
        // Empty pieces are skipped, so "1..2.3" also has three. After the last piece, at becomes
        // text.size() + 1, which ends the loop.
        if (dot > at) pieces.push_back(text.substr(at, dot - at));
        at = dot + 1;
    }
    if (pieces.size() < 3) return std::nullopt;
    Version version{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto piece = pieces[i];
        bool negative = false;
        // from_chars accepts a minus but no plus, so the sign is taken off here and only a minus
        // is put back.
        if (piece.front() == '+' || piece.front() == '-') {
            negative = piece.front() == '-';
            piece.remove_prefix(1);
        }
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        // Parsed with its sign so that the most negative value still fits.
        std::string digits = (negative ? "-" : "") + std::string(piece);
        // A number too large for the element type is reported as an error and makes the whole
        // version unreadable, not cut short.
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version[i]);
        if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    }
    return version;
}

// Numbers are compared from left to right, so "1.10.0" is newer than "1.9.0". An empty result
// means that at least one side couldn't be read, which callers must keep apart from 0, equal.
std::optional<int> CLIOnboardingActions::compareVersions(std::string_view a, std::string_view b) {
    auto left = parseVersion(a), right = parseVersion(b);
    if (!left || !right) return std::nullopt;
    if (*left == *right) return 0;
    return *left < *right ? -1 : 1;
}

void CLIOnboardingActions::removeLegacyLauncher() const {
    Path launcher = legacyLauncher();
    struct stat info{};
    if (!lstatExisting(launcher, info)) return;
    // lstat() describes the link itself, so a link is removed and its target is left alone. A
    // folder or other kind of file there stops the installation.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        throw CLIOnboardingError::invalidLegacyLauncher(launcher.string());
    }
    if (::unlink(launcher.c_str()) != 0) throw FileError("can't remove", launcher, errno);
}

// Follows one link only. Nullopt covers both nothing at the path and something that isn't a link,
// so linkOnPath() has to tell these apart itself.
std::optional<CLIOnboardingActions::Path> CLIOnboardingActions::symlinkDestination(const Path& link) const {
    struct stat info{};
    if (!lstatExisting(link, info) || !S_ISLNK(info.st_mode)) return std::nullopt;
    std::error_code error;
    Path destination = std::filesystem::read_symlink(link, error);
    if (error) throw FileError("can't read the link", link, error.value());
    // A relative destination counts from the link's folder: "../x/vl" in "/h/bin" becomes
    // "/h/x/vl". An absolute one replaces the folder when joined.
    return (link.parent_path() / destination).lexically_normal();
}

// Both sides are resolved, so different spellings or links on the way still match. The launcher
// may already be deleted: the missing end of its path is kept as written and can still equal an
// old link's destination.
bool CLIOnboardingActions::isAppManaged(const Path& destination) const {
    Path target = resolved(destination);
    return target == resolved(managedCLI()) || target == resolved(legacyLauncher());
}

std::string CLIOnboardingActions::existingToolNote(const Path& tool, const std::string& expectedVersion) const {
    const std::string path = tool.string();
    const std::string advice = "; left it untouched. Update it with your existing install method if needed.";
    std::string existing;
    // A tool that can't report its version doesn't stop the installation; the reason goes into the
    // returned note.
    try {
        existing = version(tool);
    } catch (const std::exception& error) {
        return "Found your existing vl at " + path + ", but could not read its version" + advice +
               " Details: " + error.what();
    }
    auto order = compareVersions(existing, expectedVersion);
    if (!order) return "Found your existing vl at " + path + ", but could not compare version " + existing + advice;
    if (*order < 0) {
        return "Your existing vl " + existing + " at " + path + " is older than bundled vl " + expectedVersion +
               "; left it untouched. To update an npm install, run `npm install -g vellumar`, or use your package "
               "manager.";
    }
    return "using your existing vl " + existing + " at " + path + "; left it untouched.";
}

std::string CLIOnboardingActions::linkOnPath(const std::string& expectedVersion) const {
    const Path at = link();
    createFolder(at.parent_path());
    // Four cases follow: nothing there gets a new link, a file that is no link is kept, a link
    // leading elsewhere is kept, and a link to the managed copy or old launcher is replaced.
    auto destination = symlinkDestination(at);
    if (!destination) {
        if (detail::exists(at)) return existingToolNote(at, expectedVersion);
        // symlink(2) fails rather than replace something that appeared meanwhile.
        makeLink(at, managedCLI());
        return "Created the vl symlink at " + at.string() + ".";
    }
    if (!isAppManaged(*destination)) return existingToolNote(at, expectedVersion);
    // The new link is made beside the old one and renamed over it, so a failure leaves the old link in place.
    Path temporary = at.parent_path() / (".vl.relink-" + detail::uuidString());
    // Set up before the link is made, so a failed rename leaves no temporary behind.
    RemoveOnExit cleanup{temporary};
    makeLink(temporary, managedCLI());
    renameOver(temporary, at);
    return "Updated the previous app-managed vl symlink at " + at.string() + ".";
}

std::string CLIOnboardingActions::installAndRegister() const {
    // Runs the bundled tool before any change, so one that can't start or gives no version leaves
    // the earlier installation as it was.
    const std::string bundledVersion = version(bundledCLI_);
    const Path managed = managedCLI();
    createFolder(managed.parent_path());

    Path temporary = managed.parent_path() / (".vl-onboarding-" + detail::uuidString());
    RemoveOnExit cleanup{temporary};
    copyFile(bundledCLI_, temporary);
    // Done before the rename, so the managed path doesn't show a copy that can't be executed yet.
    if (::chmod(temporary.c_str(), 0755) != 0) throw FileError("can't set the permissions of", temporary, errno);
    renameOver(temporary, managed);  // replaces an older managed copy in one step

    // Comes before the link step: if the old launcher is itself a link to another tool,
    // isAppManaged() would otherwise resolve it to that tool and count a link to the tool as the
    // app's own.
    removeLegacyLauncher();
    const std::string linkSentence = linkOnPath(bundledVersion);

    // Asks the copy at its final place, and the two texts must be identical; "1.2.3" and "1.02.3"
    // would not match.
    const std::string managedVersion = version(managed);
    if (managedVersion != bundledVersion) throw CLIOnboardingError::versionMismatch(bundledVersion, managedVersion);

    // The output is dropped; what counts is the announcement read next, which must exist and name
    // the managed copy.
    runCLI(managed, {"version"});
    auto bytes = platform::files::readFile(announcement());
    if (!bytes) throw FileError("can't read", announcement(), ENOENT);
    auto registered = CLIDetector::Announcement::decode(*bytes);
    if (!registered) throw std::runtime_error("can't read " + announcement().string() + ": no string \"path\" in it");
    // A relative announcement would be resolved against the current folder: it never matches.
    Path announced(registered->path);
    // Comparing resolved paths lets the tool announce itself under another spelling or through a
    // link.
    if (!announced.is_absolute() || resolved(announced) != resolved(managed)) {
        throw CLIOnboardingError::registrationMismatch(managed.string(), registered->path);
    }
    return "vl " + managedVersion + " installed and registered at " + managed.string() + ". " + linkSentence;
}

std::string CLIOnboardingActions::prepareRoot() const {
    const Path workspace = root();
    // Whatever exists at the root counts as set up, and the tool is not run.
    if (detail::exists(workspace)) return "Already set up at " + workspace.string();
    runCLI(managedCLI(), {"files", "sync", "init", "--root", workspace.string()});
    // A zero exit code is not enough; the folder must really be there before success is reported.
    if (!detail::exists(workspace)) throw CLIOnboardingError::rootNotCreated(workspace.string());
    return "Created " + workspace.string();
}

// Runs the same command as prepareRoot(), but without looking at the root first or afterwards, so
// it also runs when the root already exists.
std::string CLIOnboardingActions::initializeSync() const {
    runCLI(managedCLI(), {"files", "sync", "init", "--root", root().string()});
    return "Sync initialized for " + root().string();
}

std::string CLIOnboardingActions::importCredential(const Credentials& credentials) const {
    // Uses the bundled copy, so it works before any installation. The credentials travel as input,
    // not as arguments, which commandFailed() would quote in its message.
    return runCLI(bundledCLI_, {"auth", "import"}, credentials.encode());
}

bool CLIOnboardingActions::syncManagedCLI() const {
    // Without an executable managed copy there is nothing to keep up to date; a first installation
    // is left to the onboarding step.
    if (!CLIDetector::isExecutableFile(managedCLI()) || !CLIDetector::isExecutableFile(bundledCLI_)) return false;
    // Outside the try: when the bundled tool can't give its version, the error goes to the caller
    // and nothing is replaced.
    const std::string bundledVersion = version(bundledCLI_);
    std::string managedVersion;
    try {
        managedVersion = version(managedCLI());
    } catch (const std::exception&) {
        // An unreadable version is no version: the copy is reinstalled.
    }
    if (managedVersion == bundledVersion) return false;
    // Only a managed copy known to be newer is kept. An empty or unreadable version compares as
    // nullopt, which is not equal to 1, so it is reinstalled; 1.10.0 over a bundled 1.9.0 stays.
    if (compareVersions(managedVersion, bundledVersion) == 1) return false;
    installAndRegister();
    return true;
}

}  // namespace vellumar::kit
