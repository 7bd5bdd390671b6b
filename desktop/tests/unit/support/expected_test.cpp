#include "support/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace zephra_desktop::support {
namespace {

struct Refused {
    int code = 0;
};
// A wider error type the plain text converts to, as a command's error takes a reader's text.
using WideError = std::variant<std::string, Refused>;

std::expected<int, std::string> number(bool ok, int& calls) {
    ++calls;
    if (!ok)
        return std::unexpected("no number");
    return 7;
}

std::expected<std::unique_ptr<int>, std::string> boxed(int value) {
    return std::make_unique<int>(value);
}

std::expected<void, std::string> check(bool ok) {
    if (!ok)
        return std::unexpected("check failed");
    return {};
}

TEST(ExpectedHelpers, AssignBindsTheValueOrReturnsTheErrorWithTheExpressionRunOnce) {
    int calls = 0;
    int after = 0;
    auto twice = [&](bool ok) -> std::expected<int, std::string> {
        VELUNE_ASSIGN_OR_RETURN(auto value, number(ok, calls));
        ++after;
        return value * 2;
    };
    EXPECT_EQ(twice(true).value(), 14);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(after, 1);

    EXPECT_EQ(twice(false).error(), "no number");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(after, 1);
}

TEST(ExpectedHelpers, ErrorsConvertToTheFunctionsErrorType) {
    int calls = 0;
    auto wide = [&](bool ok) -> std::expected<int, WideError> {
        VELUNE_RETURN_IF_ERROR(check(ok));
        VELUNE_ASSIGN_OR_RETURN(const auto value, number(true, calls));
        return value;
    };
    EXPECT_EQ(wide(true).value(), 7);
    auto refused = wide(false);
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(std::holds_alternative<std::string>(refused.error()));
    EXPECT_EQ(std::get<std::string>(refused.error()), "check failed");
    EXPECT_EQ(calls, 1);  // the refused call stopped at the check
}

TEST(ExpectedHelpers, MoveOnlyValuesGoIntoDeclarationsAndExistingTargets) {
    struct Held {
        std::unique_ptr<int> first;
        std::unique_ptr<int> second;
    };
    auto hold = [](int a, int b) -> std::expected<Held, std::string> {
        Held held;
        VELUNE_ASSIGN_OR_RETURN(auto first, boxed(a));
        held.first = std::move(first);
        VELUNE_ASSIGN_OR_RETURN(held.second, boxed(b));
        return held;
    };
    auto held = hold(1, 2);
    ASSERT_TRUE(held.has_value());
    ASSERT_NE(held->first, nullptr);
    ASSERT_NE(held->second, nullptr);
    EXPECT_EQ(*held->first, 1);
    EXPECT_EQ(*held->second, 2);
}

// A named variable is checked in place: its error is copied out, never moved, so the caller still
// has it. A temporary's error is moved out (a move-only error passes).
TEST(ExpectedHelpers, ReturnIfErrorLeavesACheckedVariableAsItWas) {
    // Longer than the short-string buffer: a move takes the text away from the variable.
    const std::string text = "an error text that does not fit in the short-string buffer";
    std::expected<std::string, std::string> failed = std::unexpected(text);
    auto pass_on = [&failed]() -> std::expected<void, std::string> {
        VELUNE_RETURN_IF_ERROR(failed);
        return {};
    };
    EXPECT_EQ(pass_on().error(), text);
    EXPECT_EQ(failed.error(), text);
    failed = std::string("fine");
    EXPECT_TRUE(pass_on().has_value());
    EXPECT_EQ(failed.value(), "fine");

    auto move_only = []() -> std::expected<void, std::unique_ptr<int>> {
        VELUNE_RETURN_IF_ERROR(
            std::expected<int, std::unique_ptr<int>>(std::unexpect, std::make_unique<int>(3)));
        return {};
    };
    auto moved = move_only();
    ASSERT_FALSE(moved.has_value());
    ASSERT_NE(moved.error(), nullptr);
    EXPECT_EQ(*moved.error(), 3);
}

}  // namespace
}  // namespace zephra_desktop::support
