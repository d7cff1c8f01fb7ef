/*
 * Runs whole documents through scan and checks the outcome and, for scans that finish or are
 * stopped, the trace of events. The helper scanned feeds a Recorder, which flattens starts, ends
 * and text into one string. Adjacent text pieces are joined there, so the trace does not depend on
 * where scan splits text at references. For Unsure only the outcome is compared, because the
 * events before it are void.
 */
#include "xml-scan/scan.h"

#include <gtest/gtest.h>

#include <string>

namespace q4::xml_scan {
namespace {

// Writes the events as "<name>", "[text]" (joined pieces), "</>"; stops at
// the event numbered `stop_at` (from 0) when it is a start or an end.
struct Recorder {
  // Must be set before a lasting piece arrives, and the string must outlive the scan, since data
  // compares addresses with it.
  const std::string* doc = nullptr;
  std::string got;
  int count = 0;
  // The default -1 never equals count, which starts at 0, so the scan runs on.
  int stop_at = -1;
  bool in_text = false;
  bool misplaced = false;  // a lasting piece outside the document

  bool start(std::string_view name) {
    in_text = false;
    got += "<" + std::string(name) + ">";
    // The event is written before the answer is given, so a trace includes the start or end that
    // stopped the scan. Text does not advance count.
    return count++ != stop_at;
  }
  bool end() {
    in_text = false;
    got += "</>";
    return count++ != stop_at;
  }
  void data(std::string_view s, bool lasting) {
    if (lasting && (s.data() < doc->data() || s.data() + s.size() > doc->data() + doc->size())) misplaced = true;
    // Drops the closing bracket to extend the open text: "[x]" followed by "<" becomes "[x" and
    // then "[x<]".
    if (in_text)
      got.pop_back();
    else
      got += "[";
    got += std::string(s) + "]";
    in_text = true;
  }
};
static_assert(Events<Recorder>);

std::pair<Outcome, std::string> scanned(const std::string& doc, int stop_at = -1) {
  Recorder r{&doc};
  r.stop_at = stop_at;
  Outcome o = scan(doc, r);
  EXPECT_FALSE(r.misplaced) << doc;
  return {o, r.got};
}

TEST(Scan, PlainDocumentsGiveTheirEvents) {
  // Some cases sit on a limit: &#0000067; has seven digits, the most accepted, and gives C; &#13;
  // delivers a carriage return that would be refused as a raw byte; "]] >" passes because only
  // "]]>" with nothing between is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"<a/>", "<a></>"},
      {"<?xml version=\"1.0\"?>\n <a >x</a >", "<a>[x]</>"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", "<a></>"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", "<a></>"},
      {" \r\n\t<a\r\n/>", "<a></>"},
      {"<a.b-c_1><_x/>\n<y></y></a.b-c_1>", "<a.b-c_1><_x></>[\n]<y></></>"},
      {"<a>x&lt;&gt;&amp;&quot;&apos;y</a>", "<a>[x<>&\"'y]</>"},
      {"<a>&#65;&#x42;&#0000067;&#x1F600;&#9;&#13;</a>", "<a>[ABC\xf0\x9f\x98\x80\t\r]</>"},
      {"<a>caf\xc3\xa9 \xe2\x82\xac ] ]] > \x7e</a>", "<a>[caf\xc3\xa9 \xe2\x82\xac ] ]] > ~]</>"},
      {"<a/>bytes after <the root never read", "<a></>"},
      {"<a>1</a><b>", "<a>[1]</>"},
  };
  for (const auto& [doc, events] : cases) EXPECT_EQ(scanned(doc), std::pair(Outcome::Done, events)) << doc;
}

// Everything outside plain documents, well-formed or not, is left to expat.
TEST(Scan, OtherMarkupIsUnsure) {
  // The entry holding a NUL gives its length, 8, because the string would otherwise end at that
  // byte. &#12345678; is refused for its eight digits before any value is computed.
  const std::string docs[] = {
      "",
      "  ",
      "x<a/>",
      "\xef\xbb\xbf<a/>",
      " <?xml version=\"1.0\"?><a/>",
      "<?xml version='1.0'?><a/>",
      "<?xml version=\"1.1\"?><a/>",
      "<?xml version=\"1.0\" standalone=\"yes\"?><a/>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
      "<?xml-stylesheet href=\"x\"?><a/>",
      "<?pi?><a/>",
      "<!-- c --><a/>",
      "<!DOCTYPE a><a/>",
      "<a k=\"v\"/>",
      "<p:a/>",
      "<a><p:b/></a>",
      "<1/>",
      "< a/>",
      "<a/ >",
      "<a>1</ a>",
      "<a>1</b>",
      "<a><b></a></b>",
      "</a>",
      "<a>x<!--c--></a>",
      "<a><![CDATA[x]]></a>",
      "<a><?pi?></a>",
      "<a>]]></a>",
      "<a>a\rb</a>",
      std::string("<a>\0</a>", 8),
      "<a>\x01</a>",
      "<a>\x7f</a>",
      "<a>\xff</a>",
      "<a>\xc0\xaf</a>",
      "<a>\xe0\x80\xaf</a>",
      "<a>\xed\xa0\x80</a>",
      "<a>\xef\xbf\xbe</a>",
      "<a>\xef\xbf\xbf</a>",
      "<a>\xf4\x90\x80\x80</a>",
      "<a>\xc3</a>",
      "<a>&nbsp;</a>",
      "<a>&lt</a>",
      "<a>a & b</a>",
      "<a>&#;</a>",
      "<a>&#x;</a>",
      "<a>&#X41;</a>",
      "<a>&#1a;</a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a>&#xFFFE;</a>",
      "<a>&#x110000;</a>",
      "<a>&#12345678;</a>",
  };
  for (const auto& doc : docs) EXPECT_EQ(scanned(doc).first, Outcome::Unsure) << doc;
}

TEST(Scan, EveryTruncationIsUnsure) {
  const std::string doc = "<?xml version=\"1.0\"?><r><a>x&amp;\xc3\xa9&#x41;</a><b/></r>";
  // The whole document must pass first, so that each Unsure below comes from the cut alone. The
  // longest prefix lacks just the final '>'.
  ASSERT_EQ(scanned(doc).first, Outcome::Done);
  for (std::size_t n = 0; n < doc.size(); ++n) EXPECT_EQ(scanned(doc.substr(0, n)).first, Outcome::Unsure) << n;
}

TEST(Scan, AReceiverStopsTheScan) {
  // Starts and ends are numbered 0 <r>, 1 <a>, 2 its end, 3 <b>, 4 its end. The empty element <a/>
  // counts twice, so stopping at 1 leaves its end undelivered.
  const std::string doc = "<r><a/>x<b>y</b></r>";
  EXPECT_EQ(scanned(doc, 0), std::pair(Outcome::Stopped, std::string("<r>")));
  EXPECT_EQ(scanned(doc, 1), std::pair(Outcome::Stopped, std::string("<r><a>")));
  EXPECT_EQ(scanned(doc, 2), std::pair(Outcome::Stopped, std::string("<r><a></>")));
  EXPECT_EQ(scanned(doc, 4), std::pair(Outcome::Stopped, std::string("<r><a></>[x]<b>[y]</>")));
}

}  // namespace
}  // namespace q4::xml_scan
