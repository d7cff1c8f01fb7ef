#include "xml-light2/xml.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "base/strings.h"
#include "testing/child.h"
#include "testing/expat_reads.h"
#include "testing/failure.h"
#include "testing/fragments.h"
#include "testing/temp_dir.h"
#include "xml-light2/internal/xml_expat.h"

using q4::test::expat_bytes_read;

namespace q4::xml {
// Failures show trees in their compact printing.
void PrintTo(const Xml& x, std::ostream* os) { *os << to_string(x); }

namespace {

using test::kFragmentSizes;

Xml el(std::string tag, std::vector<Xml> children = {}, Attributes attrs = {}) {
  return Element{std::move(tag), std::move(attrs), std::move(children)};
}
Xml text(std::string s) { return PCData{std::move(s)}; }

// A source that hands out `doc` `fragment` bytes per call and then reports a
// read that would block as a test failure: a reader must stop at the end of
// the root element without asking for more.
Source fragments(const std::string& doc, std::size_t fragment, std::size_t& calls_past_end) {
  return [pieces = test::Fragments(doc, fragment), &calls_past_end](char* buf, std::size_t n) mutable -> std::size_t {
    if (pieces.done()) {
      ++calls_past_end;
      return 0;
    }
    std::string_view piece = pieces.next(n);
    std::memcpy(buf, piece.data(), piece.size());
    return piece.size();
  };
}

struct ParseCase {
  const char* name;
  std::string doc;
  Xml tree;
};

const ParseCase kParses[] = {
    {"blank text dropped", "<a>  \n\t </a>", el("a")},
    {"spaces around text kept", "<a> x </a>", el("a", {text(" x ")})},
    {"carriage return is not blank", "<a>&#13;</a>", el("a", {text("\r")})},
    {"line ends normalised", "<a>x\r\ny\rz</a>", el("a", {text("x\ny\nz")})},
    {"adjacent data is one node", "<a>x&amp;y<![CDATA[<z>]]>\nw<!-- c -->v&#x41;</a>",
     el("a", {text("x&y<z>\nwvA")})},
    {"declarations dropped", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE r>\n<r>\n  <x/>\n</r>\n",
     el("r", {el("x")})},
    {"local names only", "<p:a xmlns:q=\"urn:q\" p:b=\"1\" q:c=\"2\"><q:d/></p:a>",
     el("a", {el("d")}, {{"q", "urn:q"}, {"b", "1"}, {"c", "2"}})},
    {"attributes in order and unescaped", "<a z='1' y=\"&lt;&quot;&amp;\" x=''/>",
     el("a", {}, {{"z", "1"}, {"y", "<\"&"}, {"x", ""}})},
    {"mixed content", "<r>a<b>1</b> <c/>d</r>", el("r", {text("a"), el("b", {text("1")}), el("c"), text("d")})},
    {"bytes after the root never read", "<a/>not xml at all <<<", el("a")},
    {"internal entity expanded", "<!DOCTYPE a [<!ENTITY e \"ee\">]><a>&e;</a>", el("a", {text("ee")})},
};

TEST(Parse, GoldensAtEveryFragmentSize) {
  for (const auto& c : kParses) {
    EXPECT_EQ(parse_string(c.doc), c.tree) << c.name;
    for (std::size_t fragment : kFragmentSizes) {
      std::size_t past_end = 0;
      EXPECT_EQ(parse_in(fragments(c.doc, fragment, past_end)), c.tree) << c.name << " / " << fragment;
      EXPECT_EQ(past_end, 0u) << c.name << " / " << fragment;
    }
  }
}

TEST(Parse, StopsAtTheRootOnAnOpenDescriptor) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string doc = "<methodResponse><params/></methodResponse>";
  ASSERT_EQ(::write(sv[1], doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  // The writer stays open: a reader waiting for end of file would hang here.
  EXPECT_EQ(parse_in(fd_source(sv[0])), el("methodResponse", {el("params")}));
  ::close(sv[0]);
  ::close(sv[1]);
}

struct BadCase {
  const char* name;
  std::string doc;
  std::int64_t line;
};

const BadCase kBad[] = {
    {"unterminated", "<a>", 1},
    {"empty", "", 1},
    {"only blanks", "  \n ", 2},
    {"mismatched", "<a>\n</b>", 2},
    {"text first", "hello", 1},
    {"undefined entity", "<a>&nope;</a>", 1},
    {"bad encoding", "<a>\xff</a>", 1},
    {"empty local name", "<r>\n<a:/></r>", 2},
    {"colon as the name", "<:/>", 1},
    {"empty local attribute name", "<r p:=\"1\"/>", 1},
    {"too deep", [] {
       std::string s;
       for (std::size_t i = 0; i <= kMaxDepth; ++i) s += "<a>";
       return s;
     }(),
     1},
};

TEST(Parse, MalformedDocumentsRaiseXmlError) {
  init();
  for (const auto& c : kBad) {
    for (std::size_t fragment : {std::size_t{1}, std::size_t{1} << 20}) {
      std::size_t past_end = 0;
      try {
        parse_in(fragments(c.doc, fragment, past_end));
        ADD_FAILURE() << c.name << " parsed";
      } catch (const Error& e) {
        EXPECT_EQ(e.info().pos.line, c.line) << c.name;
        EXPECT_FALSE(e.info().message.empty()) << c.name;
        const std::string suffix = " line " + std::to_string(c.line);
        EXPECT_TRUE(error(e.info()).ends_with(suffix)) << c.name;
        EXPECT_EQ(exn_text(e), "XML Error: " + error(e.info())) << c.name;
      }
    }
    EXPECT_THROW(parse_string(c.doc), Error) << c.name;
  }
  std::string deep_ok;
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep_ok += "<a>";
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep_ok += "</a>";
  EXPECT_NO_THROW(parse_string(deep_ok));
}

// A reader builds at most the bytes it is allowed, elements, attributes and
// text alike; the scanner and expat count the same tree the same.
TEST(Parse, ByteBudget) {
  const std::string long_text(100, 'x');
  for (const std::string& doc : std::vector<std::string>{"<r><a>1</a><b/></r>", "<r k='v'><a>1</a><b/></r>",
                                "<r><a>" + long_text + "</a><" + long_text + "/></r>"}) {
    // The least budget that reads it.
    std::int64_t lo = 0, hi = 1 << 20;
    while (lo < hi) {
      const std::int64_t mid = (lo + hi) / 2;
      try {
        parse_string(doc, mid);
        hi = mid;
      } catch (const Tree_too_large&) {
        lo = mid + 1;
      }
    }
    EXPECT_GE(lo, static_cast<std::int64_t>(4 * sizeof(Xml))) << doc;
    EXPECT_EQ(parse_string(doc, lo), parse_string(doc)) << doc;
    EXPECT_EQ(q4::test::raised_text([&] { parse_string(doc, lo - 1); }),
              "Xml.Tree_too_large(" + std::to_string(lo - 1) + ")")
        << doc;
    for (std::size_t fragment : kFragmentSizes) {
      std::size_t past_end = 0;
      EXPECT_THROW(parse_in(fragments(doc, fragment, past_end), lo - 1), Tree_too_large) << doc;
      EXPECT_EQ(parse_in(fragments(doc, fragment, past_end), lo), parse_string(doc)) << doc;
    }
  }
}

// Expat is given a document in bounded pieces, so that its own copy of it
// stays small: a document that builds nothing (a root holding only comments,
// which the plain scanner leaves to expat) is read in a few MiB whatever its
// size, by both of parse_string's readers.
TEST(Parse, ExpatCopiesBoundedPieces) {
  std::string doc = "<a>";
  while (doc.size() < (std::size_t{16} << 20)) doc += "<!-- comment -->";
  doc += "</a>";
  for (const auto& read : std::vector<std::function<Xml(std::string_view)>>{
           [](std::string_view t) { return parse_string(t); }, [](std::string_view t) { return parse_string_expat(t); }}) {
    const std::int64_t growth = q4::test::peak_memory_growth([&] {
      if (read(doc) != el("a", {})) std::abort();
    });
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, std::int64_t{4} << 20) << "a copy of the document is " << (doc.size() >> 20) << " MiB";
  }
}

// `ascii` in UTF-16LE after a byte order mark.
std::string utf16le(std::string_view ascii) {
  std::string s = "\xFF\xFE";
  for (const char c : ascii) s.append({c, '\0'});
  return s;
}

// A document's text ends with its root element, whatever follows; a
// malformed or truncated one ends where it was found to be.
TEST(Parse, DocumentTextEndsWithTheRoot) {
  struct Case {
    std::string doc;
    std::string text;  // empty: a malformed document, read up to its error
    bool source_ends = false;
  };
  const Case cases[] = {
      {"<a>x</a>", "<a>x</a>"},
      {"<?xml version=\"1.0\"?>\n<a><b/></a>\nmore <<<", "<?xml version=\"1.0\"?>\n<a><b/></a>"},
      {"<a/><b/>", "<a/>"},
      {"<a>unfinished", "<a>unfinished", true},
      {"<a></b>tail", ""},
      // UTF-16LE: the zero byte after the root's last '>' ends it.
      {utf16le("<a>x</a>"), utf16le("<a>x</a>")},
  };
  for (const auto& c : cases) {
    for (std::size_t fragment : kFragmentSizes) {
      std::size_t past_end = 0;
      const std::string got = read_document(fragments(c.doc, fragment, past_end));
      if (c.text.empty()) {
        EXPECT_TRUE(c.doc.starts_with(got) && got.size() >= 6) << c.doc << " / " << fragment;
      } else {
        EXPECT_EQ(got, c.text) << c.doc << " / " << fragment;
        EXPECT_EQ(past_end, c.source_ends ? 1u : 0u) << c.doc << " / " << fragment;
      }
    }
  }
}

// `bytes` of text holding '>', '-', '"' and line ends, which may all stand
// in a comment, a processing instruction, a value quoted with "'" and a
// literal likewise.
std::string long_text(std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 6);
  while (s.size() < bytes) s.append("x>-\"y\n");
  return s;
}

struct LongToken {
  std::string doc;
  Xml tree;           // when no error
  std::string error;  // as outcome() prints it, without "error "

  std::string want() const { return error.empty() ? "tree " + to_string(tree) : "error " + error; }
};

// The tree or the error, printed so that failures show either.
template <class F>
std::string outcome(F parse) {
  try {
    return "tree " + to_string(parse());
  } catch (const Error& e) {
    return "error " + e.info().message + " " + std::to_string(e.info().pos.line) + ":" +
           std::to_string(e.info().pos.col_min);
  }
}

// Documents ending just after one long token, of each kind that may hold a
// '>', with errors after it, inside it and at its unfinished end.
std::vector<LongToken> long_tokens(std::size_t bytes) {
  const std::string t = long_text(bytes);
  std::string value = t;
  std::replace(value.begin(), value.end(), '\n', ' ');
  const auto lines = std::count(t.begin(), t.end(), '\n');
  const std::string end = std::to_string(lines + 1);  // the line after t
  return {
      {"<a><!--" + t + "--></a>", el("a")},
      {"<a><?p " + t + "?></a>", el("a")},
      {"<a x='" + t + "'/>", el("a", {}, {{"x", value}})},
      {"<a><b x='" + t + "'>1</b></a>", el("a", {el("b", {text("1")}, {{"x", value}})})},
      {"<!DOCTYPE a SYSTEM '" + t + "'><a/>", el("a")},
      {"<a><!--" + t + "-->\n</b>", el("a"), "mismatched tag " + std::to_string(lines + 2) + ":3"},
      {"<a><!--" + t + "--x--></a>", el("a"), "not well-formed (invalid token) " + end + ":3"},
      {"<a x='" + t + "<'/>", el("a"), "not well-formed (invalid token) " + end + ":1"},
      {"<a><?p " + t, el("a"), "unclosed token 1:4"},
  };
}

// Long tokens read by every reader at every fragment size, and tokens longer
// than a piece in reads of 4 KiB and whole: the same tree or error, expat
// reads the document a bounded number of times, and the stream readers stop
// at the root's end without asking for more though the bytes that end it
// come after the token.
TEST(Parse, LongTokensReadAlikeAtEveryFragmentSize) {
  const std::vector<std::size_t> few = {4096, 1 << 20};
  for (const auto& [bytes, sizes] : {std::pair(std::size_t{3000}, std::vector<std::size_t>(std::begin(kFragmentSizes),
                                                                                          std::end(kFragmentSizes))),
                                     std::pair(std::size_t{80'000}, few)}) {
    for (const LongToken& c : long_tokens(bytes)) {
      const std::string name = c.doc.substr(0, 12) + " ... " + c.doc.substr(c.doc.size() - 12);
      const std::string want = c.want();
      EXPECT_EQ(outcome([&] { return parse_string(c.doc); }), want) << name;
      EXPECT_EQ(outcome([&] { return parse_string_expat(c.doc); }), want) << name;
      for (std::size_t fragment : sizes) {
        // Expat reads the document a few times over, however small the reads.
        const auto most = static_cast<std::int64_t>(6 * c.doc.size());
        std::size_t past_end = 0;
        expat_bytes_read = 0;
        EXPECT_EQ(outcome([&] { return parse_in(fragments(c.doc, fragment, past_end)); }), want)
            << name << " / " << fragment;
        EXPECT_LE(expat_bytes_read, most) << name << " / " << fragment;
        expat_bytes_read = 0;
        const std::string text = read_document(fragments(c.doc, fragment, past_end));
        EXPECT_LE(expat_bytes_read, most) << name << " / " << fragment;
        if (c.error.empty()) {
          EXPECT_EQ(text, c.doc) << name << " / " << fragment;
          EXPECT_EQ(past_end, 0u) << name << " / " << fragment;
        } else {
          EXPECT_TRUE(c.doc.starts_with(text)) << name << " / " << fragment;
        }
      }
    }
  }
}

// A peer that sends a document and keeps the connection open: a source that
// raises when it is asked for more after the document's last byte. The
// stream readers see the end of a document that ends shortly after a long
// token (an attribute, a comment, a processing instruction) without asking
// for more, at every read size: expat reads the unfinished token again each
// time it is given bytes, never waiting for many more first.
TEST(Parse, DocumentsEndingShortlyAfterALongTokenNeedNoMoreInput) {
  struct Asked_past_the_end {};
  const auto open_connection = [](const std::string& doc, std::size_t fragment) -> Source {
    return [pieces = test::Fragments(doc, fragment)](char* buf, std::size_t n) mutable -> std::size_t {
      if (pieces.done()) throw Asked_past_the_end{};
      const std::string_view piece = pieces.next(n);
      std::memcpy(buf, piece.data(), piece.size());
      return piece.size();
    };
  };
  for (std::size_t bytes : {20'000, 60'000, 150'000, 400'000}) {
    const std::string t = long_text(bytes);
    std::string value = t;
    std::replace(value.begin(), value.end(), '\n', ' ');
    const std::pair<std::string, Xml> docs[] = {
        {"<r><a x='" + t + "'/></r>", el("r", {el("a", {}, {{"x", value}})})},
        {"<r><a x='" + t + "'/><b>ok</b></r>\n", el("r", {el("a", {}, {{"x", value}}), el("b", {text("ok")})})},
        {"<r><!--" + t + "--></r>", el("r")},
        {"<r><!--" + t + "-->ok</r>", el("r", {text("ok")})},
        {"<r><?p " + t + "?></r>", el("r")},
        {"<r><?p " + t + "?><b/></r>", el("r", {el("b")})},
    };
    for (const auto& [doc, tree] : docs) {
      for (std::size_t fragment : {1000, 4096, 16384}) {
        const std::string name = doc.substr(0, 9) + " ... " + doc.substr(doc.size() - 12) + " / " +
                                 std::to_string(bytes) + " / " + std::to_string(fragment);
        try {
          EXPECT_EQ(parse_in(open_connection(doc, fragment)), tree) << name;
        } catch (const Asked_past_the_end&) {
          ADD_FAILURE() << "parse_in asked for more: " << name;
        }
        try {
          EXPECT_EQ(read_document(open_connection(doc, fragment)), doc.substr(0, doc.rfind('>') + 1)) << name;
        } catch (const Asked_past_the_end&) {
          ADD_FAILURE() << "read_document asked for more: " << name;
        }
      }
    }
  }
}

// Each call to expat reads an unfinished token again from its start: the
// readers give a long token to expat in growing pieces, so that expat reads
// the document a few times over, not once more per piece (for 1 MiB, about
// 8 times over in pieces of 64 KiB, 128 times in reads of 4 KiB).
TEST(Parse, ExpatReadsALongTokenAFewTimes) {
  for (const LongToken& c : long_tokens(std::size_t{1} << 20)) {
    const std::string name = c.doc.substr(0, 12) + " ... " + c.doc.substr(c.doc.size() - 12);
    std::size_t past_end = 0;
    const std::function<void()> reads[] = {
        [&] { (void)parse_string(c.doc); },
        [&] { (void)parse_string_expat(c.doc); },
        [&] { (void)parse_in(fragments(c.doc, 4096, past_end)); },
        [&] { (void)read_document(fragments(c.doc, 4096, past_end)); },
    };
    for (std::size_t i = 0; i < std::size(reads); ++i) {
      expat_bytes_read = 0;
      try {
        reads[i]();
      } catch (const Error&) {
      }
      EXPECT_GE(expat_bytes_read, static_cast<std::int64_t>(c.doc.size() / 2)) << name << " / reader " << i;
      EXPECT_LE(expat_bytes_read, static_cast<std::int64_t>(4 * c.doc.size())) << name << " / reader " << i;
    }
  }
}

TEST(Parse, SourceFailuresPassThrough) {
  Source failing = [](char*, std::size_t) -> std::size_t { throw Unix_error(ECONNRESET, "read", ""); };
  EXPECT_THROW(parse_in(failing), Unix_error);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  EXPECT_THROW(parse_in(fd_source(sv[0])), Error);  // end of input before any element
  ::close(sv[0]);
}

void expect_read_alike(const std::string& doc) {
  EXPECT_EQ(outcome([&] { return parse_string(doc); }), outcome([&] { return parse_string_expat(doc); })) << doc;
}

// parse_string reads plain documents with the scanner: at every form around
// the scanner's edges, and at every length of a document holding them, it
// gives the tree or the error expat alone gives.
TEST(Parse, ScannerEdgesReadAsExpatReadsThem) {
  std::string deep, too_deep;
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep += "<a>";
  too_deep = deep + "<a>";
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep += "</a>";
  const std::string docs[] = {
      "<a>x&lt;&gt;&amp;&quot;&apos;y</a>",
      "<a>&#65;&#x42;&#X43;&#0000067;&#x1F600;&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;&#9;&#10;&#13;</a>",
      "<a>&#0;</a>", "<a>&#xD800;</a>", "<a>&#xFFFE;</a>", "<a>&#x110000;</a>", "<a>&#12345678;</a>",
      "<a>&#;</a>", "<a>&#x;</a>", "<a>&#1a;</a>", "<a>&nbsp;</a>", "<a>&lt</a>", "<a>a & b</a>",
      "<a>caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\x80</a>",
      "<a>\xc0\xaf</a>", "<a>\xe0\x80\xaf</a>", "<a>\xed\xa0\x80</a>", "<a>\xef\xbf\xbe</a>", "<a>\xef\xbf\xbf</a>",
      "<a>\xf4\x90\x80\x80</a>", "<a>\xc3</a>", "<a>\xff</a>", "<a>\x7f</a>", std::string("<a>x\0y</a>", 10),
      "<a>\x01</a>", "<a>x\ry</a>", "<a>x\r\ny</a>", "<a>\r</a>", "<a>]]></a>", "<a>]] ></a>", "<a>]</a>", "<a>x>y</a>",
      "<a> \n\t </a>", "<a> <b/> x <c>\n</c>y</a>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>1</a>", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>1</a>",
      "<?xml version='1.0'?><a>1</a>", "<?xml version=\"1.0\" standalone=\"yes\"?><a>1</a>",
      "<?xml version=\"1.1\"?><a>1</a>", " <?xml version=\"1.0\"?><a>1</a>", "<?xml-stylesheet href=\"x\"?><a/>",
      "<?xml version=\"1.0\"?>", "\xef\xbb\xbf<a>1</a>", " \r\n\t<a>1</a>", "x<a>1</a>", "<!-- c --><a>1</a>",
      "<a >1</a >", "<a\r\n>1</a\t>", "<a/ >", "<a / >", "< a>1</a>", "<a>1</ a>", "<a>1</b>", "<a>1</a",
      "<a k=\"1\">1</a>", "<a><b/ ></a>", "<a><x:b>s</x:b></a>", "<a><b>s</b:x></a>", "<a><_x.y-z/></a>",
      "<a><1/></a>", "<a>1</a> trailing <junk", "<a>1</a><a>2</a>", "</a>", "", "  \n ", deep, too_deep,
  };
  for (const auto& doc : docs) expect_read_alike(doc);
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<r>\n <k>a&amp;b&#x41;</k>\n <v>caf\xc3\xa9 &#x1F600;</v><e/>\n <v> </v></r>";
  for (std::size_t n = 0; n <= doc.size(); ++n) expect_read_alike(doc.substr(0, n));
}

class ParseFile : public test::TempDir {};

TEST_F(ParseFile, ReadsAFileAndReportsOpenFailures) {
  std::ofstream(path("doc.xml")) << "<?xml version=\"1.0\"?><a><b>1</b></a>";
  EXPECT_EQ(parse_file(path("doc.xml")), el("a", {el("b", {text("1")})}));
  try {
    parse_file(path("missing.xml"));
    ADD_FAILURE();
  } catch (const Unix_error& e) {
    EXPECT_EQ(e.err(), ENOENT);
    EXPECT_EQ(e.arg(), path("missing.xml"));
  }
  std::ofstream(path("bad.xml")) << "<a>";
  EXPECT_THROW(parse_file(path("bad.xml")), Error);
}

TEST(Print, CompactGoldens) {
  const std::pair<Xml, std::string> cases[] = {
      {el("a", {}, {{"k", "x<y"}}), "<a k=\"x&lt;y\"/>"},
      {text("a'b"), "a'b"},
      {text("a\x01" "b\tc\r\n\x7f\xc3\xa9"), "ab\tc\r\n\x7f\xc3\xa9"},
      {text("\"<>&"), "&quot;&lt;&gt;&amp;"},
      {el("r", {el("a", {text("1")}), el("b")}, {{"x", "1"}, {"y", "\""}}),
       "<r x=\"1\" y=\"&quot;\"><a>1</a><b/></r>"},
  };
  for (const auto& [x, want] : cases) {
    EXPECT_EQ(to_string(x), want);
    std::string pieces;
    to_fct(x, [&](std::string_view p) { pieces.append(p); });
    EXPECT_EQ(pieces, want);
  }
  EXPECT_EQ(esc_pcdata("a\x02<"), "a&lt;");
  EXPECT_EQ(str_of_attrs({}), "");
  EXPECT_EQ(str_of_attrs({{"a", "1"}, {"b", "&"}}), " a=\"1\" b=\"&amp;\"");
}

TEST(Print, IndentedGoldens) {
  const std::pair<Xml, std::string> cases[] = {
      {el("r", {el("a", {text("1")}), el("b")}), "<r>\n  <a>1</a>\n  <b/>\n</r>"},
      {el("r"), "<r/>"},
      {text("x"), "x"},
      {el("r", {el("a", {el("b", {}, {{"k", "v"}}), text("t")})}),
       "<r>\n  <a>\n    <b k=\"v\"/>\nt\n  </a>\n</r>"},  // character data is not indented
  };
  for (const auto& [x, want] : cases) {
    EXPECT_EQ(to_string_fmt(x), want);
    std::string pieces;
    to_fct_fmt(x, [&](std::string_view p) { pieces.append(p); });
    EXPECT_EQ(pieces, want);
  }
}

TEST(Print, PrintedTreesParseBack) {
  const Xml trees[] = {
      el("r", {el("a", {text(" <&> \"q\" ")}, {{"k", "&\"'"}}), el("b"), text("tail\n")}),
      el("methodCall", {el("methodName", {text("system.isAlive:x")}), el("params")}),
  };
  for (const auto& x : trees) {
    EXPECT_EQ(parse_string(to_string(x)), x);
  }
}

TEST(Accessors, ReportTheOffendingNode) {
  const Xml e = el("a", {text("1")}, {{"k", "v"}});
  EXPECT_EQ(tag(e), "a");
  EXPECT_EQ(children(e).size(), 1u);
  EXPECT_EQ(pcdata(children(e)[0]), "1");
  try {
    pcdata(e);
    ADD_FAILURE();
  } catch (const Not_pcdata& x) {
    EXPECT_EQ(x.default_text(), "Xml.Not_pcdata(\"<a k=\\\"v\\\">1</a>\")");
  }
  try {
    tag(text("x&y"));
    ADD_FAILURE();
  } catch (const Not_element& x) {
    EXPECT_EQ(x.default_text(), "Xml.Not_element(\"x&amp;y\")");
  }
  EXPECT_THROW(children(text("x")), Not_element);
  // A large node is quoted by its first kExcerptBytes.
  try {
    tag(text(std::string(1 << 16, 'x')));
    ADD_FAILURE();
  } catch (const Not_element& x) {
    EXPECT_EQ(x.default_text(), "Xml.Not_element(\"" + std::string(kExcerptBytes, 'x') + "...\")");
  }
  EXPECT_EQ(excerpt(el("a", std::vector<Xml>(1 << 14, text("y")))).size(), kExcerptBytes + 3);
}

}  // namespace
}  // namespace q4::xml
