// SHA-256 digests over OpenSSL: of a text at once or of a stream fed piece by piece.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace plyv::sha256 {

using Digest = std::array<unsigned char, 32>;

class Hasher {
public:
    Hasher();  // std::runtime_error when the digest is unavailable
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::string_view bytes);
    Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

Digest of(std::string_view bytes);

std::string hex(const Digest& digest);     // lower-case hexadecimal
std::string base64(const Digest& digest);  // standard alphabet, padded

}  // namespace plyv::sha256
