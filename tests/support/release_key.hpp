// Test helper: an Ed25519 release key pair made at run time, and manifests signed with it as the maker's
// release tooling signs them. The service under test is told the public half (PLYV_UPDATE_PUBLIC_KEY).
#pragma once

#include <sodium.h>

#include <stdexcept>
#include <string>

#include "backend/support/json.hpp"
#include "backend/update/updater.hpp"

namespace plyv::testing {

// The key pair manifests are signed with in these tests, made at run time; the service is told its public half.
struct TestReleaseKey {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    TestReleaseKey() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
        crypto_sign_keypair(public_key, secret_key);
    }
    std::string public_hex() const {
        char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, public_key, sizeof public_key);
        return hex;
    }
};

inline const TestReleaseKey& release_key() {
    static const TestReleaseKey key;
    return key;
}

inline std::string manifest_field(const json::Value& manifest, const char* key) {
    const json::Value* v = json::find(manifest, key);
    if (!v || !json::has_content(*v)) return "";
    return v->is_string() ? v->get<std::string>() : json::text_form(*v);
}

// The manifest with "signature" added, signed by `secret` over its signed fields.
inline std::string signed_manifest(const std::string& text, const unsigned char* secret = release_key().secret_key) {
    json::Value doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception&) {
        return text;
    }
    if (!doc.is_object()) return text;
    const std::string message =
        update::signed_manifest_text(manifest_field(doc, "version"), manifest_field(doc, "download_url"),
                                      manifest_field(doc, "sha256"), manifest_field(doc, "size_bytes"));
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret);
    char hex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
    doc["signature"] = std::string(hex);
    return doc.dump();
}

}  // namespace plyv::testing
