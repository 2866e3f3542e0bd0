#pragma once
// Checks a view tree's dump for the fragments a case expects to see and those it expects to miss.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

inline void expectFragments(const std::string& dump, const std::vector<std::string>& shown,
                            const std::vector<std::string>& absent) {
    for (const auto& fragment : shown) EXPECT_NE(dump.find(fragment), std::string::npos) << fragment << "\nin\n" << dump;
    for (const auto& fragment : absent) EXPECT_EQ(dump.find(fragment), std::string::npos) << fragment << "\nin\n" << dump;
}

}  // namespace
