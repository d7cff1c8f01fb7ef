// Reading a 1 MB XML-RPC methodResponse into an XML tree, beside raw expat
// with no tree (the floor), the tree's expat path alone (how it reads
// documents that are not plain) and the rpc codec's own reader. The document is
// the one bench_codecs decodes: an array of structures of 20 members (i4,
// boolean and string values) after an XML declaration, about 1 MB. It is
// built here with the tree builders, which print the codec's bytes. The
// readers also report their allocations (calls of operator new) per MB.
// Then a fault answer of 16, 32 and 64 MiB that is one comment before its
// value, which every reader gives expat in pieces (each call reads an
// unfinished token again from its start): the codec's reader, the tree's,
// and the document's end found in reads of 16 KiB (an answer without
// Content-Length), beside raw expat given it whole.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bench/alloc_count.h"
#include "bench/rates.h"
#include "http-svr/xmlrpc_tree.h"
#include "rpc/src/lib/xmlrpc.h"
#include "xml-light2/internal/xml_expat.h"
#include "xml-light2/xml.h"

namespace {

namespace to = q4::xmlrpc_tree::to;

const std::string& document() {
  static const std::string text = [] {
    std::vector<q4::xml::Xml> structs;
    std::size_t size = 0;
    for (int i = 0; size < (1u << 20); ++i) {
      std::vector<std::pair<std::string, q4::xml::Xml>> members;
      for (int m = 0; m < 20; ++m) {
        q4::xml::Xml v = m % 4 == 0   ? to::int_(i * 20 + m)
                         : m % 4 == 1 ? to::boolean(m % 2)
                                      : to::string("value " + std::to_string(i) + "/" + std::to_string(m));
        members.emplace_back("member_" + std::to_string(m), std::move(v));
      }
      structs.push_back(to::structure(std::move(members)));
      size += q4::xml::to_string(structs.back()).size();
    }
    return "<?xml version=\"1.0\"?>" +
           q4::xml::to_string(to::methodResponse(q4::xmlrpc_tree::Success{{to::array(std::move(structs))}}));
  }();
  return text;
}

void bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void xml_tree_parse(benchmark::State& state) {
  const std::string& text = document();
  q4::bench::Alloc_counter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(q4::xml::parse_string(text));
  allocs.report(state, text.size());
  bytes(state);
}

// The tree's expat path alone, as it reads documents that are not plain.
void xml_tree_parse_expat(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) benchmark::DoNotOptimize(q4::xml::parse_string_expat(text));
  bytes(state);
}

void xml_tree_response(benchmark::State& state) {
  const std::string& text = document();
  q4::bench::Alloc_counter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(q4::xmlrpc_tree::from::methodResponse(q4::xml::parse_string(text)));
  allocs.report(state, text.size());
  bytes(state);
}

void xml_codec_read(benchmark::State& state) {
  const std::string& text = document();
  q4::bench::Alloc_counter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(q4::xmlrpc::response_of_string(text));
  allocs.report(state, text.size());
  bytes(state);
}

// Element and text callbacks that only count: what any tree builder pays at least.
void raw_expat(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    std::size_t n = 0;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &n);
    XML_SetElementHandler(p, [](void* u, const XML_Char*, const XML_Char**) { ++*static_cast<std::size_t*>(u); },
                          [](void* u, const XML_Char*) { ++*static_cast<std::size_t*>(u); });
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char*, int) { ++*static_cast<std::size_t*>(u); });
    if (XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) state.SkipWithError("expat");
    XML_ParserFree(p);
    benchmark::DoNotOptimize(n);
  }
  bytes(state);
}

// A fault whose comment makes it `mib` MiB.
std::string commented_fault(std::size_t mib) {
  std::string text = "<?xml version=\"1.0\"?><methodResponse><fault><!--";
  text.resize(mib << 20, 'c');
  text += "--><value><struct><member><name>faultCode</name><value><int>4</int></value></member><member><name>"
          "faultString</name><value>no</value></member></struct></value></fault></methodResponse>";
  return text;
}

void long_comment(benchmark::State& state, std::size_t mib, const std::function<void(const std::string&)>& read) {
  const std::string text = commented_fault(mib);
  for (auto _ : state) read(text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void long_comment_codec_read(const std::string& text) {
  benchmark::DoNotOptimize(q4::xmlrpc::response_of_string(text));
}
void long_comment_tree_parse(const std::string& text) { benchmark::DoNotOptimize(q4::xml::parse_string(text)); }
void long_comment_read_document(const std::string& text) {
  std::size_t at = 0;
  benchmark::DoNotOptimize(q4::xml::read_document([&](char* buf, std::size_t n) {
    n = std::min(n, text.size() - at);
    std::memcpy(buf, text.data() + at, n);
    at += n;
    return n;
  }));
}
void long_comment_raw_expat(const std::string& text) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) std::abort();
  XML_ParserFree(p);
}

constexpr std::size_t kCommentMiB[] = {16, 32, 64};

BENCHMARK(xml_tree_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(xml_tree_parse_expat)->Unit(benchmark::kMillisecond);
BENCHMARK(xml_tree_response)->Unit(benchmark::kMillisecond);
BENCHMARK(xml_codec_read)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_expat)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, void (*)(const std::string&)> long_readers[] = {
      {"long_comment_codec_read", long_comment_codec_read},
      {"long_comment_tree_parse", long_comment_tree_parse},
      {"long_comment_read_document", long_comment_read_document},
      {"long_comment_raw_expat", long_comment_raw_expat},
  };
  for (std::size_t mib : kCommentMiB)
    for (const auto& [name, read] : long_readers)
      benchmark::RegisterBenchmark((std::string(name) + "_" + std::to_string(mib) + "MiB").c_str(), long_comment, mib,
                                   read)
          ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  std::printf("input: XML-RPC methodResponse of %zu bytes\n", document().size());
  q4::bench::Rates rates("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&rates);
  std::printf("\nratios (MB/s over MB/s):\n");
  rates.ratio("raw expat / tree parse", "raw_expat", "xml_tree_parse", "target <= 1.5");
  rates.ratio("raw expat / tree parse, expat path", "raw_expat", "xml_tree_parse_expat", "no target");
  rates.ratio("raw expat / tree parse + XMLRPC read", "raw_expat", "xml_tree_response", "no target");
  rates.ratio("raw expat / codec read", "raw_expat", "xml_codec_read", "no target");
  for (std::size_t mib : kCommentMiB) {
    const std::string floor = "long_comment_raw_expat_" + std::to_string(mib) + "MiB";
    for (const char* reader : {"codec_read", "tree_parse", "read_document"}) {
      const std::string what = "raw expat / " + std::string(reader) + ", " + std::to_string(mib) + " MiB comment";
      rates.ratio(what.c_str(), floor, "long_comment_" + std::string(reader) + "_" + std::to_string(mib) + "MiB",
                  "target <= 4");
    }
  }
  benchmark::Shutdown();
  return 0;
}
