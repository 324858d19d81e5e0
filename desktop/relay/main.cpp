// Entry point of relaybox, started by the update client with: installer, executable, process id.
#include <cstdio>
#include <cstring>

#include "relay/relay.hpp"

int main(int argc, char** argv) {
    plyv::desktop::platform::ensure_standard_streams();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("relaybox %s\n", PLYV_PROGRAM_VERSION);
        return 0;
    }
    return plyv::desktop::relay::run(plyv::desktop::platform::command_line_arguments(argc, argv));
}
