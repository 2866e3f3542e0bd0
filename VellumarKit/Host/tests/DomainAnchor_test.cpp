// The domain anchor's bytes, its decoding and its equality.
#include <gtest/gtest.h>

#include <random>

#include "VellumarKit/Host/DomainAnchor.hpp"

using namespace vellumar::kit;
using platform::fileprovider::SyncAnchor;

namespace {
// The encoded form, prefix included, as the plain string that the tests compare.
std::string text(const DomainAnchor& anchor) { return anchor.syncAnchor().bytes; }
// Takes the complete bytes with the prefix; nullopt means they were refused.
std::optional<DomainAnchor> decode(const std::string& bytes) { return DomainAnchor::decode(SyncAnchor{bytes}); }
}  // namespace

TEST(DomainAnchor, BytesHaveSortedKeysAndEscapedSlashes) {
    EXPECT_EQ(text(DomainAnchor::make({{"me", 5}}, {}, 0, 1)), R"(multi:{"orgs":[],"pins":1,"seqs":{"me":5}})");
    // Namespaces are sorted by byte value, so "Zed" stands before "acme". The organisations keep
    // the order they were given in, and the largest 64 bit number is written in full.
    EXPECT_EQ(text(DomainAnchor::make({{"me", 18446744073709551615u}, {"acme", 0}, {"Zed", 2}}, {"zeta", "acme"}, 7, 1)),
              R"(multi:{"orgs":["zeta","acme"],"pins":1,"policies":7,"seqs":{"Zed":2,"acme":0,"me":18446744073709551615}})");

    auto slashed = DomainAnchor::make({{"me", 1}}, {"a/b", "q\"\\\x01"}, 0, 0);
    EXPECT_EQ(text(slashed), R"(multi:{"orgs":["a\/b","q\"\\\u0001"],"seqs":{"me":1}})");
    EXPECT_EQ(decode(text(slashed)), slashed);
    EXPECT_EQ(decode(text(slashed))->orgs[0], "a/b");
}

TEST(DomainAnchor, MadeWithZeroLeavesTheFieldOut) {
    // A zero for policies or pins means the field is absent and not present with 0, so neither
    // name appears in the bytes.
    auto anchor = DomainAnchor::make({{"me", 3}}, {}, 0, 0);
    EXPECT_FALSE(anchor.policies);
    EXPECT_FALSE(anchor.pins);
    EXPECT_EQ(text(anchor).find("policies"), std::string::npos);
    EXPECT_EQ(decode(text(anchor)), DomainAnchor::make({{"me", 3}}, {}, 0, 0));
    // A decoded anchor may say 0; it is then present, and unequal to an absent one.
    auto zero = decode(R"(multi:{"orgs":[],"pins":0,"seqs":{}})");
    // Decoding keeps the difference between 0 and absent, which an anchor built by make cannot
    // express.
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->pins, 0u);
    EXPECT_NE(*zero, DomainAnchor::make({}, {}, 0, 0));
}

TEST(DomainAnchor, OrgsInAnotherOrderAreUnequal) {
    // The order of the organisations is part of the anchor's identity, so sorting them on the way
    // in or out would change which anchors are equal.
    EXPECT_NE(DomainAnchor::make({}, {"a", "b"}, 0, 1), DomainAnchor::make({}, {"b", "a"}, 0, 1));
    EXPECT_EQ(DomainAnchor::make({{"me", 1}}, {"a"}, 2, 1), DomainAnchor::make({{"me", 1}}, {"a"}, 2, 1));
}

TEST(DomainAnchor, EncodeThenDecodeGivesAnEqualAnchorWithTheSameBytes) {
    // The fixed seed gives the same 300 anchors in every run, so a failure can be repeated.
    std::mt19937_64 random(20261226);
    const std::vector<std::string> pieces{"a", "b", "z", "-", "0", "9", "/", "\"", "\\", "\x01", "\u00e9"};
    // Joins up to five pieces and may give an empty word. The pieces include the characters that
    // JSON has to escape and one that is not ASCII.
    auto word = [&] {
        std::string w;
        for (std::size_t n = random() % 6; n > 0; --n) w += pieces[random() % pieces.size()];
        return w;
    };
    // About half the numbers are 0 or the largest value, which a plain random draw would hardly
    // ever hit.
    auto number = [&]() -> std::uint64_t {
        switch (random() % 4) {
            case 0: return 0;
            case 1: return UINT64_MAX;
            case 2: return random() % 1000;
            default: return random();
        }
    };
    for (int i = 0; i < 300; ++i) {
        // Filled field by field and not through make, so that a policies or pins value of 0 stays
        // present and is covered as well.
        DomainAnchor anchor;
        // A word drawn twice overwrites its entry here, while the organisations below may hold the
        // same word more than once.
        for (std::size_t n = random() % 4; n > 0; --n) anchor.seqs[word()] = number();
        for (std::size_t n = random() % 4; n > 0; --n) anchor.orgs.push_back(word());
        if (random() % 2) anchor.policies = number();
        if (random() % 2) anchor.pins = number();
        auto bytes = text(anchor);
        auto back = decode(bytes);
        ASSERT_TRUE(back) << bytes;
        EXPECT_EQ(*back, anchor) << bytes;
        // Equal anchors alone would not show a change in how the bytes are written, so the text is
        // compared too.
        EXPECT_EQ(text(*back), bytes);
    }
}

TEST(DomainAnchor, DecodesToNoneUnlessItIsAnExactAnchor) {
    // The text in why names the case when it fails. Some of these would pass a lenient JSON
    // reader: 1e3 is refused although it equals 1000, 2^64 is not rounded or wrapped, and a
    // repeated key is refused even deep inside a member that is otherwise ignored.
    struct Case {
        const char* why;
        std::string bytes;
    } none[] = {
        {"empty", ""},
        {"empty object (the encoder's fallback)", "multi:{}"},
        {"change log anchor", "log:5"},
        {"prefix alone", "multi:"},
        {"not JSON", "multi:{orgs"},
        {"an array", R"(multi:[[],{}])"},
        {"missing orgs", R"(multi:{"seqs":{"me":1}})"},
        {"missing seqs", R"(multi:{"orgs":[]})"},
        {"seq of 2^64", R"(multi:{"orgs":[],"seqs":{"me":18446744073709551616}})"},
        {"negative seq", R"(multi:{"orgs":[],"seqs":{"me":-1}})"},
        {"fractional seq", R"(multi:{"orgs":[],"seqs":{"me":1.5}})"},
        {"exponent seq", R"(multi:{"orgs":[],"seqs":{"me":1e3}})"},
        {"seq as text", R"(multi:{"orgs":[],"seqs":{"me":"1"}})"},
        {"negative pins", R"(multi:{"orgs":[],"pins":-1,"seqs":{}})"},
        {"fractional policies", R"(multi:{"orgs":[],"policies":0.5,"seqs":{}})"},
        {"duplicate member", R"(multi:{"orgs":[],"orgs":[],"seqs":{}})"},
        {"duplicate namespace", R"(multi:{"orgs":[],"seqs":{"me":1,"me":2}})"},
        {"duplicate unknown member", R"(multi:{"orgs":[],"seqs":{},"x":1,"x":2})"},
        {"duplicate key inside an unknown member", R"(multi:{"orgs":[],"seqs":{},"x":[{"a":1,"a":1}]})"},
        {"org not a string", R"(multi:{"orgs":[1],"seqs":{}})"},
        {"prefix in capitals", R"(MULTI:{"orgs":[],"seqs":{}})"},
    };
    for (const auto& c : none) EXPECT_EQ(decode(c.bytes), std::nullopt) << c.why;

    // An unknown member without repeated keys is skipped, and a pins of null reads as absent, so
    // the result equals an anchor without either.
    auto extra = decode(R"(multi:{"extra":{"x":[1,2]},"orgs":["a"],"seqs":{"me":9},"pins":null})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, (DomainAnchor{{{"me", 9}}, {"a"}, std::nullopt, std::nullopt}));
}
