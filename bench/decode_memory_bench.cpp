// What reading one answer through Xmlrpc_client costs in resident memory,
// beside the peak its header states, and what failed answers leave behind.
//
//   bench_decode_memory [MiB per answer, default 64] [case name prefix]
//
// "rpc <kind>": an answer the project's own writer makes, a flat array (or
// struct) of one kind of value filling the given size, read through
// Rpc_call_protocol with its length announced. "tree ...": a document that
// fills the tree format's budget, with and without a leading comment (the
// comment makes expat read it); "long: ...": one comment or attribute
// filling the answer. The answer is written to a memory file and
// freed; a child reads it, and its peak is how far the child's resident set
// grew while reading (a refusal is printed before the row).
// "failures": six failing answers of 32 MiB each read inside one
// `with_backtraces` scope with the backtrace recorder installed, as the
// daemon runs; the resident set after each call and after the scope.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backtrace/lib/backtrace.h"
#include "bench/proc_status.h"
#include "base/numbers.h"
#include "http-svr/xmlrpc_client.h"
#include "http-svr/xmlrpc_client_protocol.h"
#include "rpc/src/lib/xmlrpc.h"
#include "stdext/lib/sarn-stdext-pervasives/backtrace_hook.h"
#include "stdext/lib/sarn-stdext-pervasives/pervasiveext.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/io.h"
#include "testing/child.h"

namespace {

namespace xc = q4::xmlrpc_client;
using q4::rpc::Value;

constexpr double kMiB = 1024.0 * 1024.0;

// The resident memory of this process, in MiB.
double resident_mib() { return static_cast<double>(q4::bench::status_kb(::getpid(), "VmRSS:")) / 1024.0; }

// The answer in a memory file; `text` is emptied and its memory given back.
q4::unixext::Fd memory_file(std::string& text) {
  q4::unixext::Fd fd(::memfd_create("answer", MFD_CLOEXEC));
  if (fd.get() < 0) std::abort();
  q4::unixext::really_write_string(fd.get(), text);
  std::string().swap(text);
  ::lseek(fd.get(), 0, SEEK_SET);
  ::malloc_trim(0);
  return fd;
}

q4::http::response::t head(std::size_t length) {
  q4::http::response::t h;
  h.content_length = static_cast<std::int64_t>(length);
  return h;
}

// `body` with `item` repeated in place of its first occurrence, to `size`
// bytes.
std::string filled(const std::string& body, const std::string& item, std::size_t size) {
  const std::size_t at = body.find(item);
  if (at == std::string::npos) std::abort();
  std::string out = body.substr(0, at);
  const std::size_t times = (size - body.size()) / item.size() + 1;
  out.reserve(body.size() + (times - 1) * item.size());
  for (std::size_t i = 0; i < times; ++i) out += item;
  out += body.substr(at + item.size());
  return out;
}

// The writer's answer of an array of `e`, or of a struct of members named
// `name` holding `e`, about `size` bytes.
std::string rpc_answer(const Value& e, std::size_t size, const char* name = nullptr) {
  if (!name) return filled(q4::xmlrpc::string_of_response({true, Value::Enum({e})}), q4::xmlrpc::to_string(e), size);
  const std::string member = std::string("<member><name>") + name + "</name>" + q4::xmlrpc::to_string(e) + "</member>";
  return filled(q4::xmlrpc::string_of_response({true, Value::Dict({{name, e}})}), member, size);
}

struct Case {
  std::string name;
  std::function<std::string(std::size_t size)> answer;
  bool tree = false;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  auto array_of = [&](std::string name, Value e) {
    c.push_back({"rpc " + name, [e](std::size_t size) { return rpc_answer(e, size); }});
  };
  array_of("int64 42", Value::Int(42));
  array_of("int64 7", Value::Int(7));
  array_of("empty string", Value::String(""));
  array_of("two-letter string", Value::String("ab"));
  array_of("boolean", Value::Bool(true));
  array_of("double", Value::Float(0));
  array_of("int32", Value::Int32(0));
  array_of("nil", Value::Null());
  array_of("empty array", Value::Enum({}));
  array_of("empty struct", Value::Dict({}));
  array_of("16-byte string", Value::String(std::string(16, 's')));
  c.push_back({"rpc struct, one-letter names", [](std::size_t size) { return rpc_answer(Value::String(""), size, "a"); }});
  c.push_back({"rpc struct, empty names", [](std::size_t size) { return rpc_answer(Value::String(""), size, ""); }});
  // Short strings as trees, the densest the tree budget lets through, read
  // by expat (after a comment) and by the plain scanner.
  auto tree_of = [&](std::string name, std::string prefix, std::string item) {
    c.push_back({"tree " + name,
                 [prefix, item](std::size_t size) {
                   return prefix + filled("<methodResponse><params><param><value><array><data>" + item +
                                              "</data></array></value></param></params></methodResponse>",
                                          item, size);
                 },
                 true});
  };
  tree_of("two-letter strings, comment", "<!-- c -->", "<value>ab</value>");
  tree_of("two-letter strings", "", "<value>ab</value>");
  tree_of("one-letter strings, comment", "<!-- c -->", "<value>a</value>");
  tree_of("one-letter strings", "", "<value>a</value>");
  // One long token filling the answer, which expat reads in growing pieces:
  // a comment before a fault's value (the direct reader leaves faults to the
  // full one) or before an answer, an attribute of a value.
  auto long_token = [&](std::string name, std::string body, bool tree) {
    c.push_back({name, [body](std::size_t size) { return filled(body, "x", size); }, tree});
  };
  const std::string ok = "<methodResponse><params><param><value>ok</value></param></params></methodResponse>";
  long_token("long: rpc fault, comment",
             "<methodResponse><fault><!--x--><value><struct><member><name>faultCode</name><value><int>4</int>"
             "</value></member><member><name>faultString</name><value>no</value></member></struct></value>"
             "</fault></methodResponse>",
             false);
  long_token("long: rpc attribute",
             "<methodResponse><params><param><value><string a='x'>ok</string></value></param></params>"
             "</methodResponse>",
             false);
  long_token("long: tree comment", "<!--x-->" + ok, true);
  long_token("long: tree attribute",
             "<methodResponse><params><param><value><string a='x'>ok</string></value></param></params>"
             "</methodResponse>",
             true);
  return c;
}

// The stated peaks (xmlrpc_client.h), for an answer of `b` bytes.
double stated_peak(const Case& c, double b) {
  const double allowance = static_cast<double>(xc::decoding_allowance().get());
  return (c.tree ? 18 : 8) * b + allowance + 8 * kMiB;
}

void run(const Case& c, std::size_t size) {
  std::string text = c.answer(size);
  const auto b = static_cast<double>(text.size());
  const q4::http::response::t h = head(text.size());
  const q4::unixext::Fd fd = memory_file(text);
  std::fflush(stdout);
  const std::int64_t peak = q4::test::peak_memory_growth([&] {
    try {
      if (c.tree)
        xc::Xml_tree_protocol::read_response(h, fd.get());
      else
        xc::Rpc_call_protocol::read_response(h, fd.get());
    } catch (...) {
      std::printf("%s: %s\n", c.name.c_str(), q4::current_exn_text().c_str());
      std::fflush(stdout);
    }
  });
  std::printf("%-34s %8.1f %9.1f %9.1f %6.2f\n", c.name.c_str(), b / kMiB, static_cast<double>(peak) / kMiB,
              stated_peak(c, b) / kMiB, static_cast<double>(peak) / b);
}

// Six failing answers inside one scope with the recorder installed, in a
// child.
void failures() {
  std::string junk;
  while (junk.size() < (std::size_t{32} << 20)) junk += "<a>xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx</a>";
  const std::string text = "<methodResponse><junk>" + junk +
                           "</junk><params><param><value>x</value></param></params></methodResponse>";
  std::string().swap(junk);
  ::malloc_trim(0);
  std::fflush(stdout);
  (void)q4::test::peak_memory_growth([&] {
    q4::backtrace_hook::set_recorder([](const std::exception_ptr& e) noexcept { q4::backtrace::is_important(e); });
    std::printf("failures: %.1f MiB answers; RSS before %.1f MiB, after each call:", text.size() / kMiB,
                resident_mib());
    (void)q4::backtrace::with_backtraces([&] {
      for (int i = 0; i < 6; ++i) {
        try {
          q4::pervasiveext::finally([&] { return xc::Rpc_call_format::response_of_string(text); }, [] {});
        } catch (...) {
        }
        std::printf(" %.1f", resident_mib());
        std::fflush(stdout);
      }
    });
    std::printf("; after the scope %.1f\n", resident_mib());
    std::fflush(stdout);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 64;
  if (argc > 1) {
    const auto n = q4::parse_int(argv[1]);
    if (!n || *n < 1) {
      std::fprintf(stderr, "usage: %s [MiB per answer] [case name prefix]\n", argv[0]);
      return 2;
    }
    mib = static_cast<std::size_t>(*n);
  }
  const std::string_view only = argc > 2 ? argv[2] : "";
  std::printf("%-34s %8s %9s %9s %6s\n", "case", "MiB", "peak MiB", "stated", "peak/B");
  for (const Case& c : cases())
    if (c.name.starts_with(only)) run(c, mib << 20);
  if (std::string_view("failures").starts_with(only)) failures();
  return 0;
}
