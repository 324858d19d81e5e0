// Entry point of relaybox, started by the update client with: installer, executable, process id.
#include "relay/relay.hpp"

int main(int argc, char** argv) {
    plyv::desktop::platform::ensure_standard_streams();
    return plyv::desktop::relay::run(plyv::desktop::platform::command_line_arguments(argc, argv));
}
