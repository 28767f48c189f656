// Registration-state documents: full and partial documents, versions, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sipstk_reginfo.h"

namespace {

// doc() writes this as the default namespace and the first test expects it back in info->ns. Roots
// written by hand below use "urn:x" or no namespace and still parse with 0, so acceptance does not
// hang on this value.
constexpr char kNs[] = "urn:ietf:params:xml:ns:reginfo";

// The version is text, not a number, so that a case can pass "x7" or a value too large for the
// field. Nothing is escaped: the body goes in as markup.
std::string doc(const std::string& state, const std::string& version, const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<reginfo xmlns=\"" + std::string(kNs) + "\" version=\"" + version +
         "\" state=\"" + state + "\">" + body + "</reginfo>";
}

// Only the id and the contacts vary, because merging goes by id. An empty contacts string gives a
// registration with no contact elements.
std::string reg(const std::string& id, const std::string& contacts) {
  return "<registration aor=\"sip:alice@ims.test\" id=\"" + id + "\" state=\"active\">" + contacts +
         "</registration>";
}

// Attributes are passed as raw text, so a test can leave one out altogether, which the merge
// treats differently from giving it a value.
std::string contact(const std::string& attributes, const std::string& children = "") {
  return "<contact " + attributes + ">" + children + "</contact>";
}

// The session's stored record, released at the end of a test.
struct Stored {
  // Null until a document is accepted. Successive parse() calls work on this same pointer, so a
  // test's second document meets the record left by its first.
  RegInfo* info = nullptr;
  // Also runs when an ASSERT leaves the test early and when info is still null; Free then returns
  // 1, which is ignored. Keep the object a plain local: a copy would free the same record again.
  ~Stored() { SIPStack_RegInfo_Free(&info); }
  int parse(const std::string& text) {
    return SIPStack_RegInfo_Parse(&info, text.data(), static_cast<uint32_t>(text.size()));
  }
};

// Gives the ids in list order, so comparisons also check the order. A null id is spelled out,
// since a std::string cannot be built from a null pointer. The caller must make sure that info is
// not null.
std::vector<std::string> registration_ids(const RegInfo* info) {
  std::vector<std::string> ids;
  for (const RegInfoRegistration* r = info->registrations; r != nullptr; r = r->next)
    ids.push_back(r->id != nullptr ? r->id : "(null)");
  return ids;
}

// The starting record for the version table: version 5 with the single registration r1, whose
// survival shows that a refusal changed nothing.
const std::string kVersion5 =
    doc("full", "5", reg("r1", contact("id=\"c1\" state=\"active\" event=\"registered\" expires=\"600\"")));

// With nothing stored, a partial document is taken with result 0 even at version 7. There is no
// earlier version to measure a gap against.
TEST(RegInfo, FirstPartialDocumentBuildsRecord) {
  Stored stored;
  ASSERT_EQ(0, stored.parse(doc("partial", "7", reg("r1", contact("id=\"c1\" state=\"active\"")))));
  ASSERT_NE(nullptr, stored.info);
  EXPECT_EQ(7, stored.info->version);
  EXPECT_STREQ("partial", stored.info->state);
  EXPECT_STREQ(kNs, stored.info->ns);
  EXPECT_EQ(1u, stored.info->registration_count);
  EXPECT_EQ(1u, stored.info->registrations->contact_count);
}

// Result 0 means taken, 1 taken although versions were skipped, 2 refused. From stored version 5,
// partial 6 is the direct successor and gives 0; partial 8 skips 6 and 7 and gives 1, yet 8 is
// stored. A full document needs no predecessor, so 8 gives 0. Full 0 is accepted although it is
// lower, while full 4 is refused.
TEST(RegInfo, VersionDecidesAgainstStoredRecord) {
  struct Case {
    std::string name;
    std::string text;
    int result;
    int32_t version;  // stored version afterwards
  } cases[] = {
      {"same version", doc("partial", "5", ""), 2, 5},
      {"older version", doc("full", "4", ""), 2, 5},
      {"next partial", doc("partial", "6", ""), 0, 6},
      {"partial with gap", doc("partial", "8", ""), 1, 8},
      {"full with gap", doc("full", "8", ""), 0, 8},
      {"new subscription starts at 0", doc("full", "0", ""), 0, 0},
      {"partial at 0", doc("partial", "0", ""), 2, 5},
      {"version not a number", doc("full", "x7", ""), 2, 5},
      {"not well formed", "<reginfo version=\"9\" state=\"full\">", 2, 5},
      {"other root", "<regstate version=\"9\" state=\"full\"/>", 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so that no accepted document shifts the version the next case
    // starts from.
    Stored stored;
    ASSERT_EQ(0, stored.parse(kVersion5));
    EXPECT_EQ(c.result, stored.parse(c.text));
    ASSERT_NE(nullptr, stored.info);
    EXPECT_EQ(c.version, stored.info->version);
    // A refused document leaves the record as it was.
    if (c.result == 2) {
      // The refused documents list no registrations, so applying a full one by mistake would lose
      // r1 here.
      EXPECT_EQ(std::vector<std::string>{"r1"}, registration_ids(stored.info));
    }
  }
}

// The two documents share no id, so a merge would leave r1, r2 and r3. The count is checked apart
// from the list because the record keeps it in its own field.
TEST(RegInfo, FullDocumentReplacesEverything) {
  Stored stored;
  ASSERT_EQ(0, stored.parse(doc("full", "1", reg("r1", "") + reg("r2", ""))));
  ASSERT_EQ(0, stored.parse(doc("full", "2", reg("r3", contact("id=\"c9\"")))));
  EXPECT_EQ(std::vector<std::string>{"r3"}, registration_ids(stored.info));
  EXPECT_EQ(1u, stored.info->registration_count);
}

// r1 is in both documents and is updated in place, r2 is missing from the partial one and stays,
// and r4 is new and goes to the end. Contacts inside r1 follow the same pattern: c1 is updated and
// c2 is added after it.
TEST(RegInfo, PartialDocumentMergesById) {
  Stored stored;
  ASSERT_EQ(0, stored.parse(doc("full", "1",
                                reg("r1", contact("id=\"c1\" state=\"active\" event=\"registered\" "
                                                  "expires=\"600\" cseq=\"3\" q=\"0.5\"")) +
                                    reg("r2", ""))));
  ASSERT_EQ(0, stored.parse(doc("partial", "2",
                                reg("r1", contact("id=\"c1\" state=\"terminated\" expires=\"0\"") +
                                              contact("id=\"c2\" state=\"active\" expires=\"60\"")) +
                                    reg("r4", ""))));
  EXPECT_EQ((std::vector<std::string>{"r1", "r2", "r4"}), registration_ids(stored.info));
  EXPECT_EQ(3u, stored.info->registration_count);
  const RegInfoRegistration* r1 = stored.info->registrations;
  ASSERT_EQ(2u, r1->contact_count);
  const RegInfoContact* c1 = r1->contacts;
  EXPECT_STREQ("terminated", c1->state);
  EXPECT_EQ(nullptr, c1->event);  // a text left out becomes none
  EXPECT_EQ(nullptr, c1->q);
  // This 0 was given in the second document; it is not the result of a missing attribute, which
  // would have kept 600.
  EXPECT_EQ(0u, c1->expires);
  EXPECT_EQ(3u, c1->cseq);  // a number left out keeps its value
  ASSERT_NE(nullptr, c1->next);
  EXPECT_STREQ("c2", c1->next->id);
  EXPECT_EQ(60u, c1->next->expires);
}

TEST(RegInfo, ContactReaderTakesChildrenAndLanguage) {
  Stored stored;
  ASSERT_EQ(0, stored.parse(
                   "<reginfo xmlns=\"urn:x\" xml:lang=\"ko\" version=\"0\" state=\"full\">"
                   "<registration aor=\"sip:a@b\" id=\"r\" state=\"init\">" +
                   contact("id=\"c\" state=\"active\" event=\"probation\" retry-after=\"30\" "
                           "duration-registered=\"4294967295\" callid=\"x@y\" cseq=\"7\"",
                           "<uri>sip:a@10.0.0.1</uri><display-name>Al</display-name>"
                           "<display-name xml:lang=\"en\">Alice</display-name>"
                           "<unknown-param name=\"p\">v</unknown-param>") +
                   "</registration></reginfo>"));
  const RegInfoContact* c = stored.info->registrations->contacts;
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("sip:a@10.0.0.1", c->uri);
  EXPECT_STREQ("Alice", c->display_name);  // the last one counts
  // The element's own language wins over the "ko" on the root.
  EXPECT_STREQ("en", c->display_name_lang);
  EXPECT_STREQ("v", c->unknown_param);
  EXPECT_STREQ("p", c->unknown_param_name);
  // The text of all children is joined in document order, so both display names appear here
  // although display_name holds only the last.
  EXPECT_STREQ("sip:a@10.0.0.1AlAlicev", c->contact_value);
  EXPECT_EQ(30u, c->retry_after);
  // 2^32 - 1, the largest value 32 unsigned bits can hold; the refusal test below uses one more.
  EXPECT_EQ(4294967295u, c->duration_registered);
  EXPECT_STREQ("x@y", c->callid);
  EXPECT_EQ(7u, c->cseq);

  // The language of an ancestor applies when the element has none of its own.
  Stored inherited;
  // The language sits on the root, three levels above the display-name, so the lookup has to climb
  // past the contact and the registration.
  ASSERT_EQ(0, inherited.parse("<reginfo xml:lang=\"ko\" version=\"1\" state=\"full\"><registration id=\"r\">" +
                               contact("id=\"c\"", "<display-name>Al</display-name>") +
                               "</registration></reginfo>"));
  EXPECT_STREQ("ko", inherited.info->registrations->contacts->display_name_lang);
  EXPECT_EQ(nullptr, inherited.info->ns);
}

// The expiry 4294967296 is 2^32 and the version 2147483648 is 2^31, each one past what its field
// holds. The next two carry a document type: one declares nested entities, where &b; would expand
// to 4 times 8 = 32 letters, and one names an external subset. The last is empty input.
TEST(RegInfo, RefusesNumbersThatDoNotFitAndDocumentTypes) {
  const std::string refused[] = {
      doc("full", "1", reg("r", contact("id=\"c\" expires=\"4294967296\""))),
      doc("full", "2147483648", ""),
      "<?xml version=\"1.0\"?><!DOCTYPE reginfo [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
      "<reginfo version=\"1\" state=\"full\"><registration id=\"r\"><contact id=\"c\">&b;</contact>"
      "</registration></reginfo>",
      "<?xml version=\"1.0\"?><!DOCTYPE reginfo SYSTEM \"http://127.0.0.1:1/reginfo.dtd\">"
      "<reginfo version=\"1\" state=\"full\"/>",
      "",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    Stored stored;
    EXPECT_EQ(2, stored.parse(text));
    // The refusal happens with nothing stored, so no half-built record may appear either.
    EXPECT_EQ(nullptr, stored.info);
  }
}

// Free clears the caller's pointer, which is why a second call finds null and returns 1 instead of
// releasing twice. The destructor then makes one more such call.
TEST(RegInfo, EmptyListsAndRelease) {
  Stored stored;
  ASSERT_EQ(0, stored.parse(doc("full", "1", reg("r", ""))));
  EXPECT_EQ(0u, stored.info->registrations->contact_count);
  EXPECT_EQ(nullptr, stored.info->registrations->contacts);
  EXPECT_EQ(0, SIPStack_RegInfo_Free(&stored.info));
  EXPECT_EQ(nullptr, stored.info);
  EXPECT_EQ(1, SIPStack_RegInfo_Free(&stored.info));
}

}  // namespace
