// Runs the C program that drives the engine's C interface against a fresh devserver account.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "devserver/testing/dev_server.hpp"
#include "hash/blake3.hpp"
#include "state/state.hpp"

namespace {

TEST(FfiCProgram, DrivesTheInterfaceAgainstTheDevServer) {
  devserver::testing::DevServer server;
  const auto account = server.create_account();
  const auto work = server.data().parent_path() / ("ffi-c-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  const std::string command = std::string(VL_FFI_C_PROGRAM) + " '" + server.url() + "' '" + account.credential +
                              "' '" + work.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  const int status = ::pclose(pipe);
  // The online open bound the state to the account and recorded which credential opened it.
  {
    auto state = state::State::open(work / "a-state" / "sync" / "me.sqlite");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->meta("account").value(), account.sub);
    EXPECT_EQ(state->meta("credential").value(), hash::hash_bytes(std::string_view(account.credential)));
  }
  std::filesystem::remove_all(work);
  EXPECT_EQ(status, 0) << output;
  std::printf("%s", output.c_str());
}

}  // namespace
