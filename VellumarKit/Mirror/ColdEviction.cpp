/*
 * Evicts large files that have gone unused for a while, working from a table of last-use dates
 * that threads share and that is saved to disk. Touches stamp the live table directly. A sweep
 * copies that table under lock_, runs the eviction pass on the copy with the lock released, then
 * merges in the touches made meanwhile and puts the result back. Evictions are awaited one by one,
 * so working on a copy keeps touches from waiting for them, and stillCold looks at the live table
 * again just before each eviction.
 */
#include "VellumarKit/Mirror/ColdEviction.hpp"

#include <set>
#include <utility>

namespace vellumar::kit {

using platform::dispatch::Task;
using platform::fileprovider::ProviderError;

ColdEviction::Answer ColdEviction::answer(const Error& error) {
    return error.hasCode(ProviderError::fileProviderDomain, ProviderError::unsyncedEdits) ? Answer::skip
                                                                                          : Answer::backOff;
}

Task<ColdEviction::Result> ColdEviction::sweep(Recency& table, std::vector<Recency::Candidate> materialized,
                                               Date now, std::size_t limit, double window,
                                               std::uint64_t threshold, StillCold stillCold, Evict evict) {
    std::set<std::string> ids;
    std::vector<std::string> large;
    std::map<std::string, std::string> namespaces;
    for (const auto& c : materialized) {
        ids.insert(c.id);
        if (c.isFile && c.size > threshold) large.push_back(c.id);
        namespaces.try_emplace(c.id, c.namespace_);
    }
    // Pruning and seeding come before eligible(), which reads the table they leave behind. A file
    // evicted below keeps its entry until a later sweep whose materialised list lacks it.
    table.prune(ids);
    table.seed(large, now);
    table.lastSweep = now;

    const std::vector<std::string> order = table.eligible(materialized, now, window, threshold);
    const auto until =
        now + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(Recency::backoffPeriod));
    Result result;
    auto keep = [&](const std::string& id) { ++result.notEvicted[namespaces[id]]; };
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& id = order[i];
        // The limit counts positions in the order, not evictions, so a file that was touched
        // meanwhile uses up a place too. With a limit of 200 and 250 eligible files, indices 200
        // to 249 are skipped without asking stillCold.
        if (i >= limit || !stillCold(id)) {
            ++result.skipped;
            keep(id);
            continue;
        }
        std::optional<Error> error = co_await evict(id);
        if (!error) {
            result.evicted.push_back(Evicted{id, namespaces[id]});
            continue;
        }
        keep(id);
        if (answer(*error) == Answer::skip) {
            ++result.skipped;
        } else {
            table.backoff(id, until);
            result.backedOff.push_back(id);
        }
    }
    co_return result;
}

// Members are initialised in their declared order: table_ needs file_, and savedSweep_ needs the
// loaded table_, so the fields must not be reordered.
ColdFiles::ColdFiles(std::filesystem::path file, Clock now)
    : file_(std::move(file)), now_(std::move(now)), table_(Recency::load(file_)), savedSweep_(table_.lastSweep) {}

Recency ColdFiles::recency() const {
    std::lock_guard guard(lock_);
    return table_;
}

// The caller holds lock_. savedSweep_ moves only after a successful save, so after a failed one it
// still tells what date the file holds.
void ColdFiles::saveLocked() const {
    try {
        table_.save(file_);
        savedSweep_ = table_.lastSweep;
    } catch (const std::exception&) {
        // The live table stays right in memory; the next save writes all of it.
    }
}

void ColdFiles::fetched(const std::string& id, std::optional<std::uint64_t> size) {
    // Exactly the threshold counts as small, as in the sweep's own size test; an unknown size is
    // touched.
    if (size && *size <= Recency::threshold) return;
    std::lock_guard guard(lock_);
    table_.touch(id, now_());
    saveLocked();
}

void ColdFiles::modified(const std::string& id, platform::fileprovider::ItemFields fields,
                         std::optional<std::uint64_t> size) {
    if (fields.contains(platform::fileprovider::ItemFields::lastUsedDate)) fetched(id, size);
}

bool ColdFiles::materializedItemsDidChange() { return !materializedChanged_.exchange(true); }

bool ColdFiles::sweepDue() const {
    std::lock_guard guard(lock_);
    return materializedChanged_ || !table_.lastSweep ||
           std::chrono::duration<double>(now_() - *table_.lastSweep).count() >= ColdEviction::interval;
}

Task<ColdEviction::Result> ColdFiles::sweep(std::vector<Recency::Candidate> materialized, ColdEviction::Evict evict) {
    Recency snapshot;
    Date now;
    {
        std::lock_guard guard(lock_);
        // One sweep at a time: a second one would merge against its own snapshot and undo the first one's
        // back-offs.
        if (sweeping_) co_return ColdEviction::Result{};
        sweeping_ = true;
        // Cleared as the sweep starts, not when it ends, so a change noted while it runs makes
        // another sweep due.
        materializedChanged_ = false;
        snapshot = table_;
        now = now_();
    }
    Recency working = snapshot;
    // An id missing from both tables counts as cold: a file seeded in this sweep has its date only
    // in the working copy.
    auto stillCold = [this, &snapshot](const std::string& id) {
        std::lock_guard guard(lock_);
        auto live = table_.lastTouched.find(id);
        auto then = snapshot.lastTouched.find(id);
        if (live == table_.lastTouched.end() || then == snapshot.lastTouched.end()) {
            return live == table_.lastTouched.end() && then == snapshot.lastTouched.end();
        }
        return live->second == then->second;
    };
    ColdEviction::Result result;
    try {
        result = co_await ColdEviction::sweep(working, std::move(materialized), now, ColdEviction::batch,
                                              Recency::window, Recency::threshold, stillCold, std::move(evict));
    } catch (...) {
        // Without this reset later sweeps would return empty at once. The working copy is dropped,
        // with its back-offs.
        std::lock_guard guard(lock_);
        sweeping_ = false;
        throw;
    }
    std::lock_guard guard(lock_);
    // Only dates that differ from the snapshot are carried over; copying all of them would bring
    // back entries the sweep pruned.
    for (const auto& [id, date] : table_.lastTouched) {
        auto then = snapshot.lastTouched.find(id);
        if (then == snapshot.lastTouched.end() || then->second != date) working.lastTouched[id] = date;
    }
    const bool changed = working.lastTouched != table_.lastTouched || working.backoffUntil != table_.backoffUntil;
    table_ = std::move(working);
    sweeping_ = false;
    // Every new file asks for a sweep; one that changed nothing but its date is saved only once the saved date
    // is an interval old, so that a stream of creates doesn't flush the table to disk after each.
    const bool dateDue = !savedSweep_ || !table_.lastSweep ||
                         std::chrono::duration<double>(*table_.lastSweep - *savedSweep_).count() >= ColdEviction::interval;
    // If the saved date is 12:00, a sweep at 12:10 that changes nothing else is not saved, but one
    // at 12:30 is, being 1800 s later.
    if (changed || dateDue) saveLocked();
    co_return result;
}

}  // namespace vellumar::kit
