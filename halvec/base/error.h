#pragma once
// Error values: a fixed phrase, compared by identity.

#include <memory>
#include <string>
#include <string_view>

namespace boost::system {
class error_code;
}

namespace halvec {

class Error {
 public:
  Error() noexcept = default;

  // A new error with its own identity. Fixed errors are made once and kept
  // (`inline const Error ErrX = Error::New("...")`) so that callers can compare them.
  static Error New(std::string text) { return Error(std::make_shared<const std::string>(std::move(text))); }
  // The text of a system or library error code; empty code gives no error.
  static Error From(const boost::system::error_code& ec);

  explicit operator bool() const noexcept { return text_ != nullptr; }
  std::string_view Text() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
  std::string String() const { return text_ ? *text_ : std::string(); }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.text_ == b.text_; }

 private:
  explicit Error(std::shared_ptr<const std::string> t) : text_(std::move(t)) {}
  std::shared_ptr<const std::string> text_;
};

// The error of a context that was cancelled without a reason of its own.
inline const Error ErrCanceled = Error::New("context canceled");

}  // namespace halvec
