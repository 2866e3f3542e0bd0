/*
 * Checks the two texts shown for times: the countdown to a reset and the time of day in the
 * current zone. The countdown gets its clock as an argument, while the time of day depends on the
 * zone of the whole process, which a scoped helper changes and puts back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <unicode/timezone.h>

#include "VellumarKit/Pools/PoolFormatting.hpp"

namespace {

using vellumar::kit::PoolFormatting;

constexpr std::uint64_t now = 2'000'000;

TEST(PoolFormatting, ResetCountdown) {
    // Whole minutes are rounded down but never below 1m, so 59 and 119 seconds both give 1m. Hours
    // are not turned into days: 90000 seconds are 25h 0m.
    const struct {
        std::optional<std::uint64_t> seconds;  // after now; none: no reset
        const char* text;
    } cases[] = {
        {std::nullopt, "\u2014"}, {0, "\u2014"}, {1, "1m"},       {59, "1m"},        {60, "1m"},     {119, "1m"},
        {120, "2m"},              {3599, "59m"}, {3600, "1h 0m"}, {3660, "1h 1m"}, {90000, "25h 0m"},
    };
    for (const auto& c : cases) {
        std::optional<std::uint64_t> at;
        if (c.seconds) at = now + *c.seconds;
        EXPECT_EQ(PoolFormatting::resetCountdown(at, now), c.text) << c.seconds.value_or(9999999);
    }
    // A reset in the past must be caught before subtracting, as the unsigned difference would wrap
    // to a huge number.
    EXPECT_EQ(PoolFormatting::resetCountdown(now - 1, now), "\u2014");
}

// Sets TZ and has ICU take the default zone from it again, as a new process would.
class TimeZoneFromTZ {
public:
    explicit TimeZoneFromTZ(const char* zone) {
        // Copies the old value before set() changes the variable, since the pointer from getenv
        // may not outlive that.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        set(zone);
    }
    ~TimeZoneFromTZ() {
        if (previous_) {
            set(previous_->c_str());
        } else {
            ::unsetenv("TZ");
            ::tzset();
            icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
        }
    }

private:
    static void set(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        // ICU keeps its own default zone, so tzset alone does not reach it. adoptDefault takes
        // ownership of the new zone.
        icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
    }
    std::optional<std::string> previous_;
};

TEST(PoolFormatting, TimeOfDayInTheCurrentZone) {
    {
        TimeZoneFromTZ zone("UTC");
        EXPECT_EQ(PoolFormatting::timeHHMM(0), "00:00");
        // The 59 seconds are cut off, not rounded up.
        EXPECT_EQ(PoolFormatting::timeHHMM(13 * 3600 + 5 * 60 + 59), "13:05");
    }
    {
        TimeZoneFromTZ zone("Etc/GMT-2");  // two hours east of UTC
        EXPECT_EQ(PoolFormatting::timeHHMM(0), "02:00");
        // 22:00 UTC plus two hours passes midnight and wraps to 00:00.
        EXPECT_EQ(PoolFormatting::timeHHMM(22 * 3600), "00:00");
    }
}

}  // namespace
