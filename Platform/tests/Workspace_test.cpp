/*
 * Checks how wakes from sleep are observed and how programs are launched, with the system
 * workspace and with its recording fake. Real wakes travel as D-Bus signals over a private bus to
 * a serial queue, so that test waits on a condition variable; the others use a virtual dispatcher
 * or poll for a file. An observation lasts as long as its returned object, and resetting it ends
 * the delivery.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Workspace/Workspace.hpp"
#include "Platform/tests/PrivateBus.hpp"
#include "Platform/tests/TempFolder.hpp"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Sends PrepareForSleep(sleeping) as logind does, from a connection that owns logind's name.
void announceSleep(const std::string& address, bool sleeping) {
    sd_bus* bus = nullptr;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_GE(sd_bus_new(&bus), 0);
    sd_bus_set_address(bus, address.c_str());
    // Makes the connection greet the bus daemon when it starts, without which it could not own a
    // name.
    sd_bus_set_bus_client(bus, 1);
    ASSERT_GE(sd_bus_start(bus), 0);
    ASSERT_GE(sd_bus_request_name(bus, "org.freedesktop.login1", 0), 0);
    ASSERT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                 "b", int(sleeping)),
              0);
    // Flushing sends the signal before the connection closes. Closing gives the name back, so the
    // next call can take it.
    sd_bus_flush_close_unref(bus);
}

}  // namespace

TEST(Workspace, WakeComesFromLogindsPrepareForSleepFalseOnly) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    TempFolder folder;
    PrivateBus bus(folder.path());
    dispatch::SystemDispatcher dispatcher;
    auto queue = dispatcher.serialQueue("wake");
    std::mutex mutex;
    std::condition_variable changed;
    int wakes = 0;
    auto observation = workspace::SystemWorkspace::observeDidWake(bus.address(), "test", queue, [&] {
        std::lock_guard lock(mutex);
        ++wakes;
        changed.notify_all();
    });
    // The match is in place when observeDidWake returns; going to sleep wakes nobody.
    announceSleep(bus.address(), true);
    announceSleep(bus.address(), false);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return wakes > 0; }));
    // The callback needs this mutex, so it is released during the pause; a wrongly counted second
    // wake could then still arrive and be seen.
    lock.unlock();
    std::this_thread::sleep_for(100ms);
    lock.lock();
    EXPECT_EQ(wakes, 1);
    lock.unlock();
    observation.reset();
    announceSleep(bus.address(), false);
    std::this_thread::sleep_for(100ms);
    lock.lock();
    EXPECT_EQ(wakes, 1);  // nothing after the observation ended
}

TEST(Workspace, WithoutABusWakeIsNeverHeardAndSaidOnce) {
    TempFolder folder;
    log::CaptureLogs logs;
    dispatch::VirtualDispatcher dispatcher;
    bool woke = false;
    // No socket exists at this path, so connecting fails for both observers.
    std::string address = "unix:path=" + (folder / "none").string();
    auto first = workspace::SystemWorkspace::observeDidWake(address, "test", dispatcher.main(), [&] { woke = true; });
    auto second = workspace::SystemWorkspace::observeDidWake(address, "test", dispatcher.main(), [&] { woke = true; });
    dispatcher.advance(10s);
    EXPECT_FALSE(woke);
    auto messages = logs->messages("workspace");
    // The second observer fails in the same way but must not repeat the message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("wake from sleep is not followed"), std::string::npos);
}

TEST(Workspace, LaunchStartsTheProgramWithItsArgumentsAndReportsAMissingOne) {
    TempFolder folder;
    workspace::SystemWorkspace system("test", folder / "autostart");
    auto out = folder / "out";
    // With -c, the first argument after the script becomes $0, here the output file, and the rest
    // become "$@". printf repeats its format for each of them, giving "a b|$HOME;x|": the space
    // and the dollar sign arrive untouched.
    ASSERT_TRUE(system.launch("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), "a b", "$HOME;x"}));
    auto written = [&] {
        std::ifstream in(out);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // Waits for the content, not just the file, because the shell creates the file before printf
    // fills it.
    for (int i = 0; i < 500 && written() != "a b|$HOME;x|"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(written(), "a b|$HOME;x|");

    // Capturing starts after the first launch, so the one message counted belongs to the missing
    // program.
    log::CaptureLogs logs;
    EXPECT_FALSE(system.launch(folder / "no-such-program", {}));
    ASSERT_EQ(logs->messages("workspace").size(), 1u);
}

TEST(Workspace, RecordingFakeDeliversWakesToLiveObserversOnTheirQueue) {
    dispatch::VirtualDispatcher dispatcher;
    workspace::RecordingWorkspace fake;
    int wakes = 0;
    auto observation = fake.observeDidWake(dispatcher.main(), [&] { ++wakes; });
    fake.wake();
    EXPECT_EQ(wakes, 0);  // delivered on the queue, not inline
    dispatcher.runUntilIdle();
    EXPECT_EQ(wakes, 1);
    // With the observation gone, a wake reaches nobody even when the queue is run.
    observation.reset();
    fake.wake();
    dispatcher.runUntilIdle();
    EXPECT_EQ(wakes, 1);
}
