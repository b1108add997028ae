// Error values shared by every layer of kyvo.
//
// Nothing in the library throws across its interface: fallible operations return
// `Result<T>` (a `std::expected<T, Error>`) or `Status` (`Result<void>`).
//
// `Result` is `[[nodiscard]]`: a call whose result is dropped draws a warning (an error
// in this project's own build, -Werror=unused-result). Every error goes back to a caller
// that can act on it. The rare place where dropping one is right (a close in a
// destructor, a best-effort cleanup after an earlier error that is being returned) says
// so through `IgnoreError(result, why)`, never through a bare cast to void.
//
// An `Error` carries a message, an identity and an optional wrapped cause. Named error
// values (`ErrFieldExists`, `ErrEOF`, ...) are defined once with `Error::Define` and have
// a unique identity; `Is(err, target)` walks the wrap chain looking for that identity, so
// a caller can recognise `ErrFieldExists` under "kyvo: insert: ...".
#ifndef KYVO_COMMON_ERROR_H_
#define KYVO_COMMON_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kyvo {

class Error {
 public:
  // An anonymous error with the given message; it matches no named error value.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A named error value with identity `id` (unique across the library, for example
  // "kyvo.core.ErrFieldExists") and a fixed message.
  static Error Define(std::string_view id, std::string message) {
    Error e(std::move(message));
    e.id_ = std::string(id);
    return e;
  }

  // An error whose message is `prefix` followed by the message of `cause`, keeping
  // `cause` reachable for `Is`: `Wrap("kyvo: insert: ", err)` says "kyvo: insert: "
  // and then what `err` says.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.message_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // The named error `named`, its message followed by ": " and the message of `cause`,
  // with `cause` reachable for `Is`: both `Is(e, named)` and `Is(e, <cause>)` hold.
  static Error Wrap(const Error& named, const Error& cause) {
    Error e(named.message_ + ": " + cause.message_);
    e.id_ = named.id_;
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // An error of the operating system: the message of `errnum` (strerror), with an
  // identity per errno value so callers can test for, say, ENOENT.
  static Error FromErrno(int errnum);

  const std::string& message() const { return message_; }
  const std::string& id() const { return id_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::string id_;  // empty for anonymous errors
  std::shared_ptr<const Error> cause_;
};

// True when `err` or any error it wraps has the identity of the named error `target`.
// An anonymous `target` matches nothing.
bool Is(const Error& err, const Error& target);

// A value of type T or an Error: `std::expected<T, Error>` that may not be dropped.
// It converts from and to `std::expected<T, Error>`, so any expected-returning code
// reads as before.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& e) : Base(e) {}
  Result(Base&& e) : Base(std::move(e)) {}
};
using Status = Result<void>;

// Drops `result` on purpose. `why` names the reason at the call (a close in a destructor
// has no caller to tell; a cleanup after an earlier error keeps that first error), so a
// reader sees each dropped error stated; it is not used otherwise.
template <typename T>
inline void IgnoreError(const Result<T>& result, std::string_view why) {
  static_cast<void>(result);
  static_cast<void>(why);
}

// Shorthand for returning an error from a function that returns Result<T> or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Returned by any page or header read that cannot fill its buffer.
inline const Error ErrEOF = Error::Define("kyvo.ErrEOF", "EOF");

}  // namespace kyvo

#endif  // KYVO_COMMON_ERROR_H_
