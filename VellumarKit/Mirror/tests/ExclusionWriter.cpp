// Records `count` paths "<prefix><n>" into one exclusion file, as a second process beside the tests.
//   mirror_exclusion_writer FILE PREFIX COUNT
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "VellumarKit/Mirror/Exclusion.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mirror_exclusion_writer FILE PREFIX COUNT\n");
        return 2;
    }
    try {
        vellumar::kit::Exclusion exclusion(argv[1]);
        const int count = std::stoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            exclusion.record(argv[2] + std::to_string(i), vellumar::kit::Exclusion::Reason::syncignore,
                             std::chrono::system_clock::now());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mirror_exclusion_writer: %s\n", e.what());
        return 1;
    }
    return 0;
}
