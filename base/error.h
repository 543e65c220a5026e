#pragma once
// Errors are values: a readable text plus, for wrapped errors, the cause they wrap.
// Nothing in the core throws across a module boundary.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vellumo {

class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}

    // A wrapping error: `text` is the full message (it usually embeds cause.text(), the "%w" of a
    // format), and the cause stays reachable for callers that need to look past the prefix.
    static Error wrap(const Error& cause, std::string text) {
        Error e(std::move(text));
        e.cause_ = std::make_shared<const Error>(cause);
        return e;
    }

    const std::string& text() const { return text_; }
    const Error* cause() const { return cause_.get(); }

    // The innermost error of a wrap chain (itself when it wraps nothing).
    const Error& root() const {
        const Error* e = this;
        while (e->cause_) e = e->cause_.get();
        return *e;
    }

private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
};

// An operation that either fails or succeeds without a value: the "returning an error" of the
// service's operations. Empty means success.
using MaybeError = std::optional<Error>;

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T valueOr(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

    const Error& error() const { return std::get<1>(v_); }
    MaybeError maybeError() const { return ok() ? MaybeError{} : MaybeError{error()}; }

private:
    std::variant<T, Error> v_;
};

}  // namespace vellumo
