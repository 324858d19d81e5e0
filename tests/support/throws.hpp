// Test helper: the message a call refuses with, for the refusals a user reads.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>

namespace plyv::testing {

// The message of the E the call throws; a marker naming what happened instead when it throws nothing or
// something else, so that a comparison with the expected message fails and says why.
template <typename E, typename Call>
std::string message_of(Call&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<not the expected exception: ") + typeid(e).name() + ": " + e.what() + ">";
    } catch (...) {
        return "<not the expected exception>";
    }
    return "<nothing thrown>";
}

}  // namespace plyv::testing

// The statement throws `type` with exactly `message`.
#define EXPECT_THROW_MSG(statement, type, message) \
    EXPECT_EQ(::plyv::testing::message_of<type>([&] { statement; }), message)
