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

TEST(ExpectedHelpers, ReturnIfErrorLeavesACheckedVariableAsItWas) {
    auto pass_on =
        [](const std::expected<std::string, std::string>& given) -> std::expected<void, std::string> {
        VELUNE_RETURN_IF_ERROR(given);
        return {};
    };
    const std::expected<std::string, std::string> failed = std::unexpected("kept");
    EXPECT_EQ(pass_on(failed).error(), "kept");
    EXPECT_EQ(failed.error(), "kept");
    EXPECT_TRUE(pass_on(std::string("fine")).has_value());
}

}  // namespace
}  // namespace zephra_desktop::support
