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

    // This error with its message marked as a sentence a person can act on
    // ("找不到这个视频（可能已删除或链接有误）"), its causes being the technical
    // account: the page shows the sentence first and the rest as the detail.
    [[nodiscard]] Error plainly() && {
        plain_ = true;
        return std::move(*this);
    }
    // The outermost plain sentence in the chain; empty when there is none.
    [[nodiscard]] std::string sentence() const {
        for (Error const* e = this; e != nullptr; e = e->cause())
            if (e->plain_) return e->message_;
        return {};
    }

private:
    std::string message_;
    std::shared_ptr<Error const> cause_;
    Tag const* tag_ = nullptr;
    bool plain_ = false;
};

// The network or the far end could not be reached, or a connection broke
// off: such a failure is waited out, not counted as a try.
inline Error::Tag const unreachableTag{};
// Trying again cannot help (a member-only episode for a login without the
// membership, a refusal of the service that names the video as gone).
inline Error::Tag const finalTag{};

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
