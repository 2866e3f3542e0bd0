#pragma once
// Where one namespace's engine stands between its opening and the end of its latest pass. Change
// enumerations report the engine's change log only after a complete pass, and only up to the change
// sequence number that pass reached.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VellumarKit/Engine/EngineModels.hpp"

namespace vellumar::kit {

class ListingState {
public:
    enum class Case { failed, complete, noEngine, noPass };

    // The latest pass ended with this error (or the engine's status was unreadable after it).
    static ListingState failed(std::string error) { return ListingState(Case::failed, std::move(error), 0); }
    // The latest pass ended without error, with the engine's change log at this number.
    static ListingState complete(std::uint64_t changeSeq) { return ListingState(Case::complete, {}, changeSeq); }
    static ListingState noEngine() { return ListingState(Case::noEngine, {}, 0); }
    // An engine was opened or restarted and no pass has ended since.
    static ListingState noPass() { return ListingState(Case::noPass, {}, 0); }

    Case kind() const { return case_; }
    bool isComplete() const { return case_ == Case::complete; }
    const std::string& error() const { return error_; }      // failed only
    std::uint64_t changeSeq() const { return changeSeq_; }   // complete only

    bool operator==(const ListingState& other) const {
        return case_ == other.case_ && (case_ != Case::failed || error_ == other.error_) &&
               (case_ != Case::complete || changeSeq_ == other.changeSeq_);
    }

private:
    ListingState(Case c, std::string error, std::uint64_t changeSeq)
        : case_(c), error_(std::move(error)), changeSeq_(changeSeq) {}
    Case case_;
    std::string error_;
    std::uint64_t changeSeq_;
};

class ListingGate {
public:
    ListingState state() const;
    // The host started or restarted its engine.
    void opened();
    // The host stopped its engine.
    void closed();
    // A pass ended: failed with the error when one is given, else complete at the number. True for the first
    // complete pass after an opening, a restart or a failure.
    bool passFinished(const std::optional<std::string>& error, std::uint64_t changeSeq);

    // The items whose path `excluded` does not exclude, in their order; all of them when `includingExcluded`.
    static std::vector<EngineItem> visible(std::vector<EngineItem> items,
                                           const std::function<bool(const std::string&)>& excluded,
                                           bool includingExcluded);

private:
    mutable std::mutex lock_;
    ListingState current_ = ListingState::noEngine();
};

}  // namespace vellumar::kit
