// Test helper: `openssl s_server -HTTP` on loopback with a certificate for localhost made for it; each file
// under its folder is one complete canned answer (status line, headers, body).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fixtures.hpp"

namespace plyv::testing {

// Makes a short-lived self-signed certificate, then forks an openssl server that runs inside the
// www folder and reports its port through a log file. After construction, put() places an answer
// that url() of the same name fetches, and a client has to trust cert() to connect. The destructor
// ends and reaps the child before the folder is removed.
class TlsServer {
public:
    TlsServer() {
        // Made before the fork, since the child changes into it.
        fs::create_directories(www());
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                          key().string() + "' -out '" + cert().string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
        fs::path log = dir_ / "server.log";
        pid_ = fork();
        if (pid_ == 0) {
            // The child leaves through _exit, so it does not run the parent's cleanup, which would
            // delete the shared folder.
            if (chdir(www().c_str()) != 0) _exit(126);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            // The parent reads the port from standard output; input and errors go to /dev/null.
            dup2(out, 1);
            dup2(null, 2);
            execlp("openssl", "openssl", "s_server", "-HTTP", "-accept", "127.0.0.1:0", "-cert", cert().c_str(),
                   "-key", key().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            std::string text = read_file(log);
            auto at = text.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port_ = std::stoi(text.substr(at + 17));
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (port_ == 0) throw std::runtime_error("openssl s_server did not start");
    }
    ~TlsServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::string url(const std::string& name) const { return "https://localhost:" + std::to_string(port_) + "/" + name; }
    fs::path cert() const { return dir_ / "cert.pem"; }
    void put(const std::string& name, const std::string& raw) const { write_file(www() / name, raw); }
    void remove(const std::string& name) const { fs::remove(www() / name); }

    // Extra headers must each end in CRLF, as they are joined on unchanged. Without a length, the
    // closing connection marks the body's end.
    static std::string answer(const std::string& body, bool with_length = true,
                              const std::string& status = "200 OK", const std::string& headers = "") {
        std::string raw = "HTTP/1.0 " + status + "\r\n" + headers;
        if (with_length) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return raw + "\r\n" + body;
    }

private:
    fs::path www() const { return dir_ / "www"; }
    fs::path key() const { return dir_ / "key.pem"; }

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace plyv::testing
