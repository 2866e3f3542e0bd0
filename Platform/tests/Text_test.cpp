/*
 * Checks relative time texts against ICU's default locale, which is shared by the whole process,
 * so the test saves it, switches to US English and then German, and restores it last.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include "Platform/Text/RelativeTime.hpp"

using namespace std::chrono_literals;

TEST(RelativeTime, LargestWholeUnitInTheDefaultLocale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale previous = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    auto now = std::chrono::system_clock::time_point(1767225600s);
    // Units are cut, not rounded: 150 s is 2.5 minutes and reads 2, 15 days read 2 weeks.
    struct Case {
        std::chrono::seconds offset;
        const char* text;
    } cases[] = {
        {-5s, "5 seconds ago"},     {-150s, "2 minutes ago"}, {-1h, "1 hour ago"},
        {-49h, "2 days ago"},       {-15 * 24h, "2 weeks ago"}, {-400 * 24h, "1 year ago"},
        {3h, "in 3 hours"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::text::relativeTime(now + c.offset, now), c.text);
    icu::Locale::setDefault(icu::Locale("de_DE"), status);
    EXPECT_EQ(platform::text::relativeTime(now - 150s, now), "vor 2 Minuten");
    icu::Locale::setDefault(previous, status);
}
