// Errors as values: a user-facing message plus an optional wrapped cause,
// printed as "outer: cause". Nothing in core code throws for an expected
// failure; callers get a Result<T> and decide.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace vd {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    // The whole chain, as the user sees it: "outer: middle: inner".
    [[nodiscard]] std::string text() const {
        if (!cause_) return message_;
        return message_ + ": " + cause_->text();
    }
    [[nodiscard]] std::string const& message() const { return message_; }
    [[nodiscard]] Error const* cause() const { return cause_.get(); }

    // A few errors are recognised by identity rather than by text: such an
    // error carries the address of a tag object unique to it.
    struct Tag {};
    Error(std::string message, Tag const& tag) : message_(std::move(message)), tag_(&tag) {}
    Error(std::string message, Tag const& tag, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))), tag_(&tag) {}
    [[nodiscard]] bool is(Tag const& tag) const { return tag_ == &tag; }
    // This error or any cause it wraps carries `tag`.
    [[nodiscard]] bool has(Tag const& tag) const {
        for (Error const* e = this; e != nullptr; e = e->cause())
            if (e->is(tag)) return true;
        return false;
    }

private:
    std::string message_;
    std::shared_ptr<Error const> cause_;
    Tag const* tag_ = nullptr;
};

template <typename T = void>
using Result = tl::expected<T, Error>;

[[nodiscard]] inline tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline tl::unexpected<Error> fail(std::string message, Error cause) {
    return tl::unexpected<Error>(Error(std::move(message), std::move(cause)));
}

}  // namespace vd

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
