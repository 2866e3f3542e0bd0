// The device code's record and which of its URLs may go to the browser; how request URLs are formed.
#include <gtest/gtest.h>

#include "VellumarKit/Account/ApiRequest.hpp"
#include "VellumarKit/Account/DeviceFlow.hpp"

using namespace vellumar::kit;

TEST(DeviceCode, DecodesTheServersRecord) {
    auto code = DeviceCode::decode(
        R"({"deviceCode":"d","userCode":"BCDF-GHJK","verificationUri":"https://x/device","expiresIn":600,"interval":5,"extra":1})");
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, (DeviceCode{"d", "BCDF-GHJK", "https://x/device", std::nullopt, 600, 5}));
    EXPECT_EQ(DeviceCode::decode(
                  R"({"deviceCode":"d","userCode":"u","verificationUri":"v","verificationUriComplete":null,"expiresIn":1,"interval":0})")
                  ->verificationUriComplete,
              std::nullopt);

    for (const char* bad : {
             R"({"userCode":"u","verificationUri":"v","expiresIn":1,"interval":1})",
             R"({"deviceCode":"d","userCode":"u","verificationUri":"v","interval":1})",
             R"({"deviceCode":"d","userCode":"u","verificationUri":"v","expiresIn":"600","interval":1})",
             R"({"deviceCode":"d","userCode":"u","verificationUri":"v","expiresIn":1.5,"interval":1})",
             R"({"deviceCode":"d","userCode":"u","verificationUri":"v","expiresIn":9223372036854775808,"interval":1})",
             R"({"deviceCode":"d","userCode":"u","verificationUri":"v","verificationUriComplete":5,"expiresIn":1,"interval":1})",
             "[]", "",
         }) {
        EXPECT_EQ(DeviceCode::decode(bad), std::nullopt) << bad;
    }
}

TEST(DeviceCode, OnlyHttpsOrLoopbackHttpGoesToTheBrowser) {
    struct Case {
        const char* uri;
        std::optional<std::string> complete;
        std::optional<std::string> browser;
    };
    const Case cases[] = {
        {"https://x.test/device", "https://x.test/device?code=AB", "https://x.test/device?code=AB"},
        {"https://x.test/device", std::nullopt, "https://x.test/device"},
        {"http://127.0.0.1:8080/device", "http://127.0.0.1:8080/device?code=AB", "http://127.0.0.1:8080/device?code=AB"},
        {"http://localhost/device", std::nullopt, "http://localhost/device"},
        {"http://[::1]/device", std::nullopt, "http://[::1]/device"},
        {"http://x.test/device", std::nullopt, std::nullopt},
        {"https://x.test/device", "http://x.test/device?code=AB", "https://x.test/device"},
        {"https://x.test/device", "file:///etc/passwd", "https://x.test/device"},
        {"file:///etc/passwd", std::nullopt, std::nullopt},
        {"javascript:alert(1)", std::nullopt, std::nullopt},
        {"vellumar-helper://run", "x-scheme://code", std::nullopt},
        {"https://x.test/device", "not a url", "https://x.test/device"},
        {"not a url", "", std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        DeviceCode code{"d", "AB", c.uri, c.complete, 600, 5};
        EXPECT_EQ(code.browserURL(), c.browser) << c.uri << " / " << c.complete.value_or("(none)");
    }
}

TEST(DeviceFlowError, Descriptions) {
    EXPECT_STREQ(DeviceFlowError::failed("HTTP 500").what(), "Sign-in failed: HTTP 500");
    EXPECT_STREQ(DeviceFlowError::expired().what(), "The sign-in code expired; sign in again.");
    EXPECT_STREQ(DeviceFlowError::denied().what(), "Sign-in was denied.");
    EXPECT_EQ(DeviceFlowError::failed("a"), DeviceFlowError::failed("a"));
    EXPECT_FALSE(DeviceFlowError::failed("a") == DeviceFlowError::failed("b"));
    EXPECT_FALSE(DeviceFlowError::expired() == DeviceFlowError::denied());
}

TEST(ApiRequest, PathsAreAppendedAsOneComponent) {
    struct Case {
        const char* base;
        const char* component;
        const char* url;
    };
    const Case cases[] = {
        {"https://api.test", "auth/token", "https://api.test/auth/token"},
        {"https://api.test/", "/auth/device/code", "https://api.test/auth/device/code"},
        {"https://api.test/v1", "orgs", "https://api.test/v1/orgs"},
        {"https://api.test/v1/", "orgs", "https://api.test/v1/orgs"},
        {"https://api.test/v1?region=eu", "orgs", "https://api.test/v1/orgs?region=eu"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::appendingPathComponent(c.base, c.component), c.url) << c.base;
}
