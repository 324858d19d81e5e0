// Test helper: the message a call refuses with, for the refusals a user reads.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>

namespace plyv::testing {

// What `read` makes of the E the call throws; a marker naming what happened instead when it throws nothing or
// something else, so that a comparison with the expected fact fails and says why.
template <typename E, typename Call, typename Read>
std::string fact_of(Call&& call, Read&& read) {
    try {
        call();
    } catch (const E& e) {
        return read(e);
    } catch (const std::exception& e) {
        return std::string("<not the expected exception: ") + typeid(e).name() + ": " + e.what() + ">";
    } catch (...) {
        return "<not the expected exception>";
    }
    return "<nothing thrown>";
}

// The message of the E the call throws, or the marker.
template <typename E, typename Call>
std::string message_of(Call&& call) {
    return fact_of<E>(call, [](const E& e) { return std::string(e.what()); });
}

// "code: message" of the refusal E the call throws, or the marker.
template <typename E, typename Call>
std::string code_and_message_of(Call&& call) {
    return fact_of<E>(call, [](const E& e) { return e.code + ": " + e.what(); });
}

}  // namespace plyv::testing

// The statement throws `type` with exactly `message`.
#define EXPECT_THROW_MSG(statement, type, message) \
    EXPECT_EQ(::plyv::testing::message_of<type>([&] { statement; }), message)

// The statement throws the refusal `type` with its stable `code` and exactly `message`.
#define EXPECT_REFUSAL(statement, type, code, message) \
    EXPECT_EQ(::plyv::testing::code_and_message_of<type>([&] { statement; }), std::string(code) + ": " + std::string(message))
