// The one exception base of the project.
//
// Every exception the system raises derives from `q4::Exn`: it carries a
// registered name (module path and exception name, e.g. "Idl.UnknownMethod")
// and the values it was raised with. Its text is what reaches the wire and the
// logs: "Name" alone, or "Name(v1, v2)" with integers in decimal, texts in
// double quotes escaped by `escaped`, floats by `string_of_float`, and any
// other value as "_". A printer registered with `register_printer` may replace
// that text for the exceptions it recognises.
//
// Always turn an exception into text with `exn_text`, never with `what()`
// directly: only `exn_text` consults the printer registry and names foreign
// (non-`Exn`) exceptions consistently.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace q4 {

// One value carried by an exception.
struct ExnArg {
  struct Opaque {
    bool operator==(const Opaque&) const = default;
  };
  // A constant constructor printed by its bare name (e.g. an errno name).
  struct Symbol {
    std::string name;
    bool operator==(const Symbol&) const = default;
  };
  std::variant<std::int64_t, std::string, double, Symbol, Opaque> value;

  static ExnArg integer(std::int64_t v) { return {v}; }
  static ExnArg text(std::string s) { return {std::move(s)}; }
  static ExnArg number(double d) { return {d}; }
  static ExnArg symbol(std::string s) { return {Symbol{std::move(s)}}; }
  static ExnArg opaque() { return {Opaque{}}; }

  bool operator==(const ExnArg&) const = default;
};

// Return addresses captured when an exception is constructed; symbolised only
// when printed. Capturing is a few microseconds at most.
struct RaisePoint {
  static constexpr int kMaxFrames = 32;
  void* frames[kMaxFrames];
  int count = 0;
};

class Exn : public std::exception {
 public:
  Exn(std::string name, std::vector<ExnArg> args = {});

  const std::string& name() const noexcept { return name_; }
  const std::vector<ExnArg>& args() const noexcept { return args_; }
  const RaisePoint& raise_point() const noexcept { return raise_point_; }

  // The default text, "Name" or "Name(v1, v2)"; printers are not consulted.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& default_text() const noexcept { return text_; }

 private:
  std::string name_;
  std::vector<ExnArg> args_;
  std::string text_;
  RaisePoint raise_point_;
};

// The general failure carrying a message: Failure("...").
class Failure : public Exn {
 public:
  explicit Failure(std::string message);
  const std::string& message() const noexcept;
};

// A lookup that found nothing: Not_found.
class Not_found : public Exn {
 public:
  Not_found();
};

// A read met the end of its input: End_of_file.
class End_of_file : public Exn {
 public:
  End_of_file();
};

// An argument outside what a function accepts: Invalid_argument("...").
class Invalid_argument : public Exn {
 public:
  explicit Invalid_argument(std::string message);
  const std::string& message() const noexcept;
};

// A failed system call: Unix_error(ENOENT, "open", "/x"). The error is
// printed by its symbolic errno name.
class Unix_error : public Exn {
 public:
  Unix_error(int err, std::string call, std::string arg = {});
  int err() const noexcept { return err_; }
  const std::string& call() const noexcept;
  const std::string& arg() const noexcept;

 private:
  int err_;
};

// A syntax error of the JSON reader: Json.Parse_error("...").
class Json_parse_error : public Exn {
 public:
  explicit Json_parse_error(std::string message);
  const std::string& message() const noexcept;
};

// Throws Failure(message). For call sites that read like the idiom `failwith`.
[[noreturn]] void failwith(std::string message);

// A printer answers a text for exceptions it recognises and nullopt otherwise.
// The most recently registered printer is asked first. Register printers from
// `init` functions at start-up; registration is thread-safe.
using ExnPrinter = std::function<std::optional<std::string>(const Exn&)>;
void register_printer(ExnPrinter printer);

// The text of any exception: a registered printer's text, the default text of
// an `Exn`, "Out_of_memory" for std::bad_alloc, Failure("<what>") for another
// std::exception, and "_" for anything else. Never throws.
std::string exn_text(const std::exception_ptr& e) noexcept;
std::string exn_text(const Exn& e) noexcept;

// The text of the exception currently being handled (inside a catch block).
std::string current_exn_text() noexcept;

// Symbolic name of an errno value ("ENOENT"); "EUNKNOWNERR <n>" if unknown.
std::string errno_name(int err);

}  // namespace q4
