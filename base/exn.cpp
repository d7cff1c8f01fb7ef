/*
 * Builds the exceptions of the program and turns any exception into text. An Exn formats its name
 * and arguments and records its call stack when constructed, and the derived types fix the name
 * and the argument positions that their accessors read back. Printing asks the registered printers
 * first, then falls back on the text made at construction. The printer list is shared by all
 * threads and guarded by a mutex.
 */
#include "base/exn.h"

#include <execinfo.h>

#include <cstring>
#include <mutex>
#include <new>

#include "base/numbers.h"
#include "base/strings.h"

namespace q4 {
namespace {

// Text is quoted but a symbol is printed bare, which lets an errno name appear as a plain word.
std::string arg_text(const ExnArg& arg) {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(const std::string& s) const { return quoted(s); }
    std::string operator()(double d) const { return string_of_float(d); }
    std::string operator()(const ExnArg::Symbol& s) const { return s.name; }
    std::string operator()(const ExnArg::Opaque&) const { return "_"; }
  };
  return std::visit(Visitor{}, arg.value);
}

std::string format_text(const std::string& name, const std::vector<ExnArg>& args) {
  if (args.empty()) return name;
  std::string out = name;
  out += '(';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += arg_text(args[i]);
  }
  out += ')';
  return out;
}

struct PrinterRegistry {
  std::mutex lock;
  std::vector<ExnPrinter> printers;
};

// Constructed on first use, so a static initialiser in another source file can register a printer
// whatever the initialisation order.
PrinterRegistry& registry() {
  static PrinterRegistry r;
  return r;
}

// The argument must exist and hold text: the accessors calling this are noexcept, so an exception
// from here would end the process.
const std::string& text_arg(const std::vector<ExnArg>& args, std::size_t i) {
  return std::get<std::string>(args.at(i).value);
}

}  // namespace

// The text is formatted from the members, since the parameters have been moved from; name_ and
// args_ must therefore be declared before text_.
Exn::Exn(std::string name, std::vector<ExnArg> args)
    : name_(std::move(name)), args_(std::move(args)), text_(format_text(name_, args_)) {
  // Stores only return addresses, at most kMaxFrames of them. The stack is that of the
  // construction, not of a later throw.
  raise_point_.count = ::backtrace(raise_point_.frames, RaisePoint::kMaxFrames);
}

Failure::Failure(std::string message) : Exn("Failure", {ExnArg::text(std::move(message))}) {}
const std::string& Failure::message() const noexcept { return std::get<std::string>(args()[0].value); }

Not_found::Not_found() : Exn("Not_found") {}

End_of_file::End_of_file() : Exn("End_of_file") {}

Invalid_argument::Invalid_argument(std::string message)
    : Exn("Invalid_argument", {ExnArg::text(std::move(message))}) {}
const std::string& Invalid_argument::message() const noexcept { return text_arg(args(), 0); }

// The accessors below rely on this order: errno name at 0, call at 1, arg at 2.
Unix_error::Unix_error(int err, std::string call, std::string arg)
    : Exn("Unix_error", {ExnArg::symbol(errno_name(err)), ExnArg::text(std::move(call)),
                         ExnArg::text(std::move(arg))}),
      err_(err) {}
const std::string& Unix_error::call() const noexcept { return text_arg(args(), 1); }
const std::string& Unix_error::arg() const noexcept { return text_arg(args(), 2); }

Json_parse_error::Json_parse_error(std::string message)
    : Exn("Json.Parse_error", {ExnArg::text(std::move(message))}) {}
const std::string& Json_parse_error::message() const noexcept { return text_arg(args(), 0); }

void failwith(std::string message) { throw Failure(std::move(message)); }

void register_printer(ExnPrinter printer) {
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.printers.push_back(std::move(printer));
}

std::string exn_text(const Exn& e) noexcept {
  try {
    std::vector<ExnPrinter> printers;
    {
      auto& r = registry();
      std::lock_guard<std::mutex> guard(r.lock);
      // Printers run on a copy, after the lock is released, so one may itself print or register
      // without deadlocking on the mutex.
      printers = r.printers;
    }
    // The newest printer is asked first and can override older ones.
    for (auto it = printers.rbegin(); it != printers.rend(); ++it) {
      try {
        if (auto text = (*it)(e)) return *text;
      } catch (...) {
        // A failing printer is skipped, as if it did not recognise the exception.
      }
    }
    return e.default_text();
  } catch (...) {
    return "Out_of_memory";
  }
}

std::string exn_text(const std::exception_ptr& e) noexcept {
  // Rethrowing a null pointer is undefined, so it is handled beforehand.
  if (!e) return "_";
  try {
    std::rethrow_exception(e);
  } catch (const Exn& x) {
    return exn_text(x);
  } catch (const std::bad_alloc&) {
    return "Out_of_memory";
  } catch (const std::exception& x) {
    // Handlers of the same try do not catch what this one throws, so a failed allocation here
    // would otherwise end the process.
    try {
      return "Failure(" + quoted(x.what()) + ")";
    } catch (...) {
      return "Out_of_memory";
    }
  } catch (...) {
    return "_";
  }
}

std::string current_exn_text() noexcept { return exn_text(std::current_exception()); }

std::string errno_name(int err) {
  // The lookup gives null for an unknown number, so 99999 becomes "EUNKNOWNERR 99999".
  const char* name = strerrorname_np(err);
  if (name) return name;
  return "EUNKNOWNERR " + std::to_string(err);
}

}  // namespace q4
