#pragma once
// The one renderer of message texts with printf verbs. Verbs: %v (default text form), %s (text),
// %d (decimal integer), %q (double-quoted with backslash escapes), %T (type name), %w (an error's
// message, see Errorf), %x %X (hex), %t (bool), %c (character), %f %e %g (floats), %% (a percent sign).
// Flags "-+ #0", a width and a precision are honoured as printf does. A verb without an operand
// renders as "%!v(MISSING)", extra operands as "%!(EXTRA ...)", a wrong operand kind as "%!d(string=x)".
//
// Any type takes part by offering, found by argument-dependent lookup:
//   void AppendFormatValue(std::string& out, const T&);   // its %v / %s text
//   std::string_view FormatTypeName(const T&);            // its %T name
// or a member `String()` returning something convertible to std::string_view / std::string.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel {

class Error;

// One operand of Format: a small tagged view of the argument, valid for the call only.
struct FormatArg {
  enum class Kind : uint8_t { kBool, kInt, kUint, kDouble, kString, kCustom, kPointer, kNull };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
  const void* p = nullptr;
  void (*append)(std::string& out, const void* p) = nullptr;
  std::string_view (*type_name)(const void* p) = nullptr;
  const Error* error = nullptr;  // set when the operand is an Error (for %w)
  std::string_view static_type;  // %T of scalars
};

// Renders `fmt` with `n` operands.
std::string FormatList(std::string_view fmt, const FormatArg* args, size_t n);
// Appends the rendering to `out`.
void AppendFormatList(std::string& out, std::string_view fmt, const FormatArg* args, size_t n);

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args);

// Double-quotes `s` with backslash escapes: \a \b \f \n \r \t \v \\ \", other control characters and
// bytes that are not UTF-8 as \xHH, unprintable characters as \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
// The text Quote puts between the quotes.
void AppendQuotedBody(std::string& out, std::string_view s);
// Like Quote, but every character outside printable ASCII is escaped.
std::string QuoteASCII(std::string_view s);

// The default text form of a 64-bit float: shortest round-trip digits, exponent form ("1e+21",
// "1e-07") when the decimal exponent is below -4 or at least 21.
std::string FormatFloat(double d);

namespace detail {

template <class T>
concept HasAppendFormatValue = requires(std::string& out, const T& v) {
  AppendFormatValue(out, v);
};
template <class T>
concept HasStringMember = requires(const T& v) {
  std::string_view(v.String());
}
|| requires(const T& v) { std::string(v.String()); };
template <class T>
concept HasFormatTypeName = requires(const T& v) {
  std::string_view(FormatTypeName(v));
};

template <class T>
void AppendCustom(std::string& out, const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (HasAppendFormatValue<T>) {
    AppendFormatValue(out, v);
  } else {
    out += v.String();
  }
}

template <class T>
std::string_view CustomTypeName(const void* p) {
  if constexpr (HasFormatTypeName<T>) {
    return FormatTypeName(*static_cast<const T*>(p));
  } else {
    return "?";
  }
}

}  // namespace detail

template <class T>
FormatArg MakeFormatArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  FormatArg a;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = FormatArg::Kind::kBool;
    a.b = v;
    a.static_type = "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = FormatArg::Kind::kInt;
    a.i = static_cast<unsigned char>(v);
    a.static_type = "int32";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FormatArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
    a.static_type = sizeof(U) == 8 ? "int64" : "int";
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FormatArg::Kind::kUint;
    a.u = static_cast<uint64_t>(v);
    a.static_type = sizeof(U) == 8 ? "uint64" : "uint32";
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = FormatArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
    a.static_type = "int";
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FormatArg::Kind::kDouble;
    a.d = static_cast<double>(v);
    a.static_type = "float64";
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    // A null C string (an unset environment variable, say) prints as <nil> instead of crashing.
    if (v == nullptr) {
      a.kind = FormatArg::Kind::kNull;
      a.static_type = "<nil>";
    } else {
      a.kind = FormatArg::Kind::kString;
      a.s = std::string_view(v);
      a.static_type = "string";
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = FormatArg::Kind::kString;
    a.s = std::string_view(v);
    a.static_type = "string";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = FormatArg::Kind::kNull;
    a.static_type = "<nil>";
  } else if constexpr (detail::HasAppendFormatValue<U> || detail::HasStringMember<U>) {
    a.kind = FormatArg::Kind::kCustom;
    a.p = &v;
    a.append = &detail::AppendCustom<U>;
    a.type_name = &detail::CustomTypeName<U>;
    if constexpr (std::is_same_v<U, Error>) a.error = &v;
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (detail::HasAppendFormatValue<P> || detail::HasStringMember<P>) {
      if (v == nullptr) {
        a.kind = FormatArg::Kind::kNull;
        a.static_type = "<nil>";
      } else {
        a = MakeFormatArg(*v);
      }
    } else {
      a.kind = FormatArg::Kind::kPointer;
      a.u = reinterpret_cast<uintptr_t>(v);
      a.static_type = "pointer";
    }
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: give it AppendFormatValue or String()");
  }
  return a;
}

// Inline definitions.

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatList(fmt, nullptr, 0);
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return FormatList(fmt, list, sizeof...(Args));
  }
}

}  // namespace ostrel
