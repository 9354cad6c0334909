// Early return on failure for Result-returning calls, so the byte-level code
// reads as a straight sequence of fields.
#pragma once

#include <utility>

#include "common/error.h"

// Binds the value of a Result to `var`, or returns its error from the caller.
#define VD_TRY_ASSIGN(var, expr)                                                 \
    auto var##_result_ = (expr);                                                 \
    if (!var##_result_) return tl::unexpected(std::move(var##_result_.error())); \
    auto var = std::move(*var##_result_)

// Returns the error of a Result<void> (or any Result) from the caller.
#define VD_TRY(expr)                                                                                                 \
    do {                                                                                                             \
        if (auto vd_try_result_ = (expr); !vd_try_result_) return tl::unexpected(std::move(vd_try_result_.error())); \
    } while (0)
