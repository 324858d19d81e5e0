/*
 * Computes SHA-256 through an OpenSSL digest context and writes the result as hexadecimal or
 * base64. A Hasher is started by its constructor, fed by any number of updates and closed by one
 * finish; of() runs that sequence for a single text.
 */
#include "backend/support/sha256.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace plyv::sha256 {

struct Hasher::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

Hasher::Hasher() : context_(std::make_unique<Context>()) {
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) {
    // An empty view may carry a null pointer and adds nothing to the digest, so it is skipped.
    if (!bytes.empty()) EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

// Closes the context without starting it again, so one Hasher yields one digest.
Digest Hasher::finish() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, digest.data(), &length);
    return digest;
}

Digest of(std::string_view bytes) {
    Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::string hex(const Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        // The high half comes first and leading zeros are kept: 0x0a becomes "0a", and the result
        // has 64 characters.
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

std::string base64(const Digest& digest) {
    // 32 bytes make 4 * 11 = 44 characters, plus one for the terminator that EVP_EncodeBlock
    // writes but leaves out of its length.
    unsigned char encoded[4 * ((sizeof(Digest) + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace plyv::sha256
