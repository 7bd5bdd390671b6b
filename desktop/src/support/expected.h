#pragma once
// Passing an error on in one line, for any std::expected:
//
//     VELUNE_RETURN_IF_ERROR(write_file(path, bytes));   // returns its error, if it has one
//     VELUNE_ASSIGN_OR_RETURN(auto node, json::parse(text));  // or binds its value to `node`
//
// The enclosing function returns a std::expected whose error type the expression's error converts
// to. Where an error gains context on the way, write the check out instead: the context stays
// visible. ASSIGN_OR_RETURN declares a temporary named after the line, so use it once per line;
// its first argument is a declaration (`auto x`, `const auto x`) or a variable assigned to.
#include <expected>
#include <utility>

#define VELUNE_EXPECTED_CONCAT_INNER(a, b) a##b
#define VELUNE_EXPECTED_CONCAT(a, b) VELUNE_EXPECTED_CONCAT_INNER(a, b)

#define VELUNE_RETURN_IF_ERROR(...)                                                                   \
    do {                                                                                              \
        auto&& velune_checked_ = (__VA_ARGS__);                                                       \
        if (!velune_checked_)                                                                         \
            return std::unexpected(std::forward<decltype(velune_checked_)>(velune_checked_).error()); \
    } while (false)

#define VELUNE_ASSIGN_OR_RETURN(target, ...) \
    VELUNE_ASSIGN_OR_RETURN_IMPL(VELUNE_EXPECTED_CONCAT(velune_result_, __LINE__), target, __VA_ARGS__)
#define VELUNE_ASSIGN_OR_RETURN_IMPL(result, target, ...)  \
    auto result = (__VA_ARGS__);                           \
    if (!result)                                           \
        return std::unexpected(std::move(result).error()); \
    target = std::move(*result)
