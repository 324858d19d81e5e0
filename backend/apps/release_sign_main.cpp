// plyv-release-sign: the maker's release tooling for signed update manifests (keygen, sign).
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "backend/support/json.hpp"
#include "backend/support/version.hpp"
#include "backend/update/updater.hpp"

namespace {

// Creates release key pairs and signs update manifests, one job per run. The first argument and
// the exact argument count pick the job; a call that fits none prints the usage and returns 2,
// while an exception thrown on the way is printed and returns 1. keygen writes the secret to a new
// file and prints just the public half, and sign reads such a file back to rewrite a manifest.
constexpr const char* USAGE =
    "usage: plyv-release-sign keygen SECRET_FILE    write a new secret key (mode 0600), print its public key\n"
    "       plyv-release-sign sign SECRET_FILE MANIFEST.json    add \"signature\" to the manifest, in place\n"
    "       plyv-release-sign --version\n"
    "The public key goes into the build (RELEASE_PUBLIC_KEY) or PLYV_UPDATE_PUBLIC_KEY; keep the secret file off\n"
    "the machines that serve releases.\n";

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int keygen(const std::string& secret_path) {
    const plyv::update::ReleaseKeyPair pair = plyv::update::make_release_key_pair();
    // The mask takes all rights from group and others, so the file is created with 0666 less 077,
    // which is 0600. It holds for the whole process and is put back right after.
    const mode_t previous = ::umask(077);
    std::FILE* out = std::fopen(secret_path.c_str(), "wx");  // never overwrite a release key
    ::umask(previous);
    if (!out) throw std::runtime_error("cannot create " + secret_path + " (it may exist already)");
    const bool written = std::fputs((pair.secret_hex + "\n").c_str(), out) >= 0;
    // fclose stands first so that the file is closed even after a failed fputs; it also reports
    // buffered data that could not be written.
    if (std::fclose(out) != 0 || !written) throw std::runtime_error("cannot write " + secret_path);
    std::cout << pair.public_hex << "\n";
    return 0;
}

int sign(const std::string& secret_path, const std::string& manifest_path) {
    plyv::json::Value manifest = plyv::json::parse(read_whole(manifest_path));
    manifest = plyv::update::sign_manifest(std::move(manifest), read_whole(secret_path));
    // The new text goes to a file beside the manifest and is renamed over it, so a failed write
    // leaves the manifest as it was.
    const std::string partial = manifest_path + ".signing";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << manifest.dump(2) << "\n";
        if (!out.flush()) throw std::runtime_error("cannot write " + partial);
    }
    if (std::rename(partial.c_str(), manifest_path.c_str()) != 0)
        throw std::runtime_error("cannot replace " + manifest_path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "--version") {
            std::cout << "plyv-release-sign " << plyv::PROGRAM_VERSION << "\n";
            return 0;
        }
        if (command == "keygen" && argc == 3) return keygen(argv[2]);
        if (command == "sign" && argc == 4) return sign(argv[2], argv[3]);
        std::cerr << USAGE;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "plyv-release-sign: " << e.what() << "\n";
        return 1;
    }
}
