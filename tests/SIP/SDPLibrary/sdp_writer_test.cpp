// SDP writer: every result code, line order, round trips and the output capacity.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sdp_test_util.h"

namespace {

using sdptest::parse;
using sdptest::write;

// Every session-level line and a media section with every media-level line.
const std::string kFull =
    "v=0\r\n"
    "o=alice 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
    "s=SDP Seminar\r\n"
    "i=A Seminar\r\n"
    "u=http://x.org/s\r\n"
    "e=j.doe@example.com\r\n"
    "p=+1 617 555 6011\r\n"
    "c=IN IP4 224.2.17.12/127\r\n"
    "b=CT:128\r\n"
    "t=2873397496 2873404696\r\n"
    "k=prompt\r\n"
    "a=recvonly\r\n"
    "m=audio 49170 RTP/AVP 0\r\n"
    "i=voice\r\n"
    "c=IN IP4 10.0.0.1\r\n"
    "b=AS:64\r\n"
    "k=clear:secret\r\n"
    "a=ptime:20\r\n"
    "m=video 51372 RTP/AVP 31\r\n";

// One row of the result code table: change() alters a copy of the record parsed from kFull, and
// writing that copy must give code. A null line means that only the result is checked.
struct WriterCase {
  const char* what;
  // A std::function rather than a plain function pointer, since the rows that alter the audio
  // section capture the media helper by reference.
  std::function<void(SdpMessage&)> change;
  SdpResult code;
  const char* line = nullptr;  // a line the written text holds
};

TEST(SdpWriter, ResultCodeTable) {
  // The explicit SdpMedia& return type matters: a deduced type would return a copy, and the
  // changes made through media(m) would be lost with that temporary.
  auto media = [](SdpMessage& m) -> SdpMedia& { return m.session.media[SDP_MEDIA_AUDIO]; };
  const WriterCase cases[] = {
      {"unchanged", [](SdpMessage&) {}, 0},
      {"e= count 0", [](SdpMessage& m) { m.session.emailCount = 0; }, 1},
      {"p= count 2", [](SdpMessage& m) { m.session.phoneCount = 2; }, 1},
      {"session b= count 0", [](SdpMessage& m) { m.session.bandwidthCount = 0; }, 1},
      {"session b= count 5", [](SdpMessage& m) { m.session.bandwidthCount = 5; }, 1},
      {"t= count 2", [](SdpMessage& m) { m.session.timeCount = 2; }, 1},
      {"z= bit without zone", [](SdpMessage& m) { m.session.lineMask |= SDP_LINE_Z; }, 1},
      {"session a= count 11", [](SdpMessage& m) { m.session.attributeCount = 11; }, 1},
      {"media c= count 2", [&](SdpMessage& m) { media(m).connectionCount = 2; }, 1},
      {"media b= count 5", [&](SdpMessage& m) { media(m).bandwidthCount = 5; }, 1},
      {"media a= count 11", [&](SdpMessage& m) { media(m).attributeCount = 11; }, 1},
      {"c= address type 2", [](SdpMessage& m) { m.session.connection.addrType = 2; }, 6},
      {"e= address without at sign", [](SdpMessage& m) { strcpy(m.session.email.address, "jdoe"); }, 14},
      {"e= name with parenthesis",
       [](SdpMessage& m) {
         // The e= line of kFull is a bare address, so the flag is cleared as the name is set. The
         // parenthesis in the name is then what the row tests.
         m.session.email.addressOnly = 0;
         strcpy(m.session.email.name, "J(D");
       },
       14},
      {"two sessions", [](SdpMessage& m) { m.sessionCount = 2; }, 15},
      {"media count 6", [](SdpMessage& m) { m.session.mediaCount = 6; }, 15},
      {"format count 0", [&](SdpMessage& m) { media(m).formatCount = 0; }, 15},
      {"format count 11", [&](SdpMessage& m) { media(m).formatCount = 11; }, 15},
      {"c= network type 1", [](SdpMessage& m) { m.session.connection.netType = 1; }, 18},
      {"u= with doubled colon", [](SdpMessage& m) { strcpy(m.session.uri, "a::b"); }, 20},
      {"transport 7", [&](SdpMessage& m) { media(m).transport = 7; }, 29},
      {"format 2", [&](SdpMessage& m) { media(m).formats[0] = 2; }, 30},
      {"format 129", [&](SdpMessage& m) { media(m).formats[0] = 129; }, 30},
      {"o= user with space", [](SdpMessage& m) { strcpy(m.session.origin.user, "a b"); }, 52},
      {"o= address type 2", [](SdpMessage& m) { m.session.origin.addrType = 2; }, 52},
      {"o= bad address", [](SdpMessage& m) { strcpy(m.session.origin.address, "-x"); }, 52},
      {"p= without plus", [](SdpMessage& m) { strcpy(m.session.phone.address, "1 617 555"); }, 53},
      {"p= separator after plus", [](SdpMessage& m) { strcpy(m.session.phone.address, "+ 617"); }, 53},
      {"t= start of 5 digits", [](SdpMessage& m) { m.session.time.start = 12345; }, 55},
      {"z= unit 4",
       [](SdpMessage& m) {
         // kFull has no z= line, so both the bit and the count are set to get as far as the unit.
         // The bit alone would end with result 1, as the row "z= bit without zone" shows.
         m.session.lineMask |= SDP_LINE_Z;
         m.session.zoneCount = 1;
         m.session.zone.unit = 4;
       },
       56},
      {"k= method 9", [](SdpMessage& m) { m.session.key.method = 9; }, 57},
      {"k= key with quote", [&](SdpMessage& m) { strcpy(media(m).key.key, "a\"b"); }, 57},
      {"media type 7", [&](SdpMessage& m) { media(m).mediaType = 7; }, 59},
      {"c= unicast 0.0.0.0",
       [&](SdpMessage& m) { strcpy(media(m).connection.address.address, "0.0.0.0"); }, 60},
      {"c= kind 5", [&](SdpMessage& m) { media(m).connection.address.kind = 5; }, 60},
      {"c= TTL 256", [](SdpMessage& m) { m.session.connection.address.ttl = 256; }, 60},
      // An IP6 origin address is written as it stands; a phone number needs only its form.
      {"IP6 origin that is no IPv6 literal",
       [](SdpMessage& m) {
         m.session.origin.addrType = SDP_ADDR_IP6;
         strcpy(m.session.origin.address, "host.example.com");
       },
       0, "IN IP6 host.example.com\r\n"},
      {"phone with parentheses", [](SdpMessage& m) { strcpy(m.session.phone.address, "+1 (617) 555"); },
       0, "p=+1 (617) 555\r\n"},
  };
  auto base = parse(kFull);
  ASSERT_EQ(base.result, 0);
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.what);
    SdpMessage copy;
    // Every row starts again from the untouched base, so one change can't affect the next row. The
    // copy is bytewise and shares whatever the base points to; it is a local that must not be
    // passed to sdp_free_message.
    memcpy(&copy, base.msg.get(), sizeof(copy));
    c.change(copy);
    auto written = write(&copy);
    // EXPECT rather than ASSERT, so that a failing row is reported under its SCOPED_TRACE name and
    // the remaining rows still run.
    EXPECT_EQ(written.result, c.code);
    if (c.line != nullptr) {
      EXPECT_NE(written.text.find(c.line), std::string::npos) << written.text;
    }
  }
}

TEST(SdpWriter, LineOrderAndForms) {
  auto p = parse(kFull);
  ASSERT_EQ(p.result, 0);
  // Only the session id differs from the input: 2890844526 = 44110 * 65536 + 51566, so the line
  // becomes "o=alice 51566 2890842807 ...". The version after it keeps its full value. Read as a
  // signed 16-bit number, the id would come out as -13970.
  std::string expected = kFull;
  // The 16-bit session id is written as its unsigned value.
  expected.replace(expected.find("2890844526"), 10, std::to_string(2890844526u & 0xFFFF));
  EXPECT_EQ(write(p.msg.get()).text, expected);
}

TEST(SdpWriter, MediaForms) {
  const std::string head = "v=0\r\no=- 0 0 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n";
  auto p = parse(head + "m=video 6000 RTP/AVP 96\r\nm=audio 5000/2 RTP/SAVP 0 8 101 13\r\n");
  ASSERT_EQ(p.result, 0);
  // Audio comes first whatever the order of the text; RTP/SAVP is written RTP/AVP.
  EXPECT_EQ(write(p.msg.get()).text,
            head + "m=audio 5000/2 RTP/AVP 0 8 101 13\r\nm=video 6000 RTP/AVP 96\r\n");
  // Releasing the audio section takes its m= line out of the output and leaves the video section
  // as it was.
  ASSERT_EQ(sdp_release_media(p.msg.get(), SDP_MEDIA_AUDIO), 0);
  EXPECT_EQ(write(p.msg.get()).text, head + "m=video 6000 RTP/AVP 96\r\n");
  // The video section is still in the record here, yet setting this flag is enough to keep it out
  // of the text, leaving just the session lines.
  p.msg->session.mediaAbsent = 1;
  EXPECT_EQ(write(p.msg.get()).text, head);
}

TEST(SdpWriter, RemovedAttributesAreSkipped) {
  const std::string text = "v=0\r\ns=-\r\na=sendonly\r\na=tool:x\r\nm=audio 5000 RTP/AVP 0\r\na=sendonly\r\na=ptime:20\r\n";
  auto p = parse(text);
  ASSERT_EQ(p.result, 0);
  // The two calls differ only in their third argument, -1 and then 0. Between them they take out
  // both a=sendonly lines, the session one and the one under m=audio.
  ASSERT_EQ(sdp_remove_attribute(p.msg.get(), SDP_ATTRIB_SENDONLY, -1, 0), 0);
  ASSERT_EQ(sdp_remove_attribute(p.msg.get(), SDP_ATTRIB_SENDONLY, 0, 0), 0);
  // Removal doesn't lower the count: it still covers sendonly and tool, although only a=tool:x is
  // written. Code that walks the attributes must therefore skip removed entries and not take
  // attributeCount for the number of a= lines.
  EXPECT_EQ(p.msg->session.attributeCount, 2);
  EXPECT_EQ(write(p.msg.get()).text,
            "v=0\r\ns=-\r\na=tool:x\r\nm=audio 5000 RTP/AVP 0\r\na=ptime:20\r\n");
}

TEST(SdpWriter, AddressForms) {
  auto p = parse("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\nc=IN IP4 127.0.0.1\r\n");
  ASSERT_EQ(p.result, 0);
  // Loopback addresses are plain unicast addresses.
  EXPECT_EQ(write(p.msg.get()).text, "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\nc=IN IP4 127.0.0.1\r\n");
  strcpy(p.msg->session.origin.address, "0.0.0.0");
  EXPECT_EQ(write(p.msg.get()).text, "v=0\r\no=- 0 0 IN IP4 [0.0.0.0]\r\nc=IN IP4 127.0.0.1\r\n");
  strcpy(p.msg->session.origin.address, "host.example.com");
  p.msg->session.connection.address.kind = SDP_ADDRESS_DOMAIN;
  strcpy(p.msg->session.connection.address.address, "10.1.2.3");
  EXPECT_EQ(write(p.msg.get()).text,
            "v=0\r\no=- 0 0 IN IP4 host.example.com\r\nc=IN IP4 [10.1.2.3]\r\n");
}

TEST(SdpWriter, ZoneAndTimeLines) {
  auto p = parse("v=0\r\nt=0 0\r\n");
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(write(p.msg.get()).text, "v=0\r\nt=0 0\r\n");
  // The line bit and the zone count go together; the bit with a count of 0 is refused with result
  // 1 in the table above.
  p.msg->session.lineMask |= SDP_LINE_Z;
  p.msg->session.zoneCount = 1;
  // With the last three fields at 1 the adjustment is written as "-1h". The expected line also has
  // a space before its CR LF, which the exact comparison insists on.
  p.msg->session.zone = SdpZone{2882844526u, 1, 1, 1};
  EXPECT_EQ(write(p.msg.get()).text, "v=0\r\nt=0 0\r\nz=2882844526 -1h \r\n");
}

TEST(SdpWriter, EmptyRecordAndNullArguments) {
  auto msg = sdptest::fresh();
  auto w = write(msg.get());
  // A freshly allocated record has no lines to write, and that counts as success with an empty
  // text, not as an error.
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.text, "");
  char out[8];
  uint16_t length = 0;
  // Each call passes one null pointer and keeps the other two arguments valid, so each of the
  // three null checks is exercised on its own.
  EXPECT_EQ(sdp_build_message(nullptr, out, &length, sizeof(out)), SDP_RESULT_NULL_ARGUMENT);
  EXPECT_EQ(sdp_build_message(msg.get(), nullptr, &length, sizeof(out)), SDP_RESULT_NULL_ARGUMENT);
  EXPECT_EQ(sdp_build_message(msg.get(), out, nullptr, sizeof(out)), SDP_RESULT_NULL_ARGUMENT);
}

// The writer never writes past the capacity it is given; the helper's buffer is exactly that
// size, so AddressSanitizer catches a write beyond it.
TEST(SdpWriter, RefusesWhatDoesNotFit) {
  auto p = parse(sdptest::kOffer);
  ASSERT_EQ(p.result, 0);
  const std::string full = write(p.msg.get()).text;
  ASSERT_EQ(full, sdptest::kOffer);
  // Tries each size from 0 up to one byte short of the full text, so the space runs out at every
  // possible position, inside lines as well as between them.
  for (size_t capacity = 0; capacity < full.size(); ++capacity) {
    auto w = write(p.msg.get(), static_cast<uint16_t>(capacity));
    ASSERT_EQ(w.result, SDP_RESULT_OUTPUT_FULL) << capacity;
    ASSERT_LE(w.text.size(), capacity);
    // A refused write may leave a partial text behind, but what it reports must be an exact
    // beginning of the full text. Its length may be smaller than the capacity.
    ASSERT_EQ(w.text, full.substr(0, w.text.size()));
  }
  // A capacity equal to the text length is enough, so the writer needs no extra byte for a
  // terminating null.
  EXPECT_EQ(write(p.msg.get(), static_cast<uint16_t>(full.size())).result, 0);
}

TEST(SdpWriter, LengthIsAddedTo) {
  auto p = parse(sdptest::kOffer);
  char out[1024];
  // The length is both input and output: the caller has to initialise it, and the bytes written
  // are added, here to 10.
  uint16_t length = 10;
  ASSERT_EQ(sdp_build_message(p.msg.get(), out, &length, sizeof(out)), 0);
  EXPECT_EQ(length, 10 + strlen(sdptest::kOffer));
  // The total must stay countable in 16 bits.
  length = 65535 - 5;
  // The length starts at 65530, so any text of more than 5 bytes would take it past 65535, the
  // largest value a uint16_t holds.
  EXPECT_EQ(sdp_build_message(p.msg.get(), out, &length, sizeof(out)), SDP_RESULT_OUTPUT_FULL);
}

// Parse, write, parse again: the same record and the same text.
TEST(SdpWriter, RoundTrips) {
  const std::string texts[] = {
      sdptest::kOffer,
      kFull,
      "v=0\r\no=- 0 0 IN IP6 ::1\r\ns=-\r\nc=IN IP6 fe80::1\r\nt=0 0\r\n"
      "m=application 7000 udp TBCP\r\nm=message 8000 TCP/MSRP msrp://h:1/s;tcp\r\n"
      "a=accept-types:text/plain\r\n",
      "v=1\r\no=bob 7 9 IN IP4 10.0.0.2\r\ns=x\r\ne=\"Jane\" <j@x.com>\r\n"
      "p=+1-617-555-6011(Jane)\r\nc=IN IP4 host.example.com\r\nb=AS:64\r\nb=RR:0\r\n"
      "t=0 0\r\nk=base64:aGVsbG8=\r\na=group:FID 1 2\r\n"
      "m=audio 5000 RTP/AVP 0\r\ni=\r\nc=IN IP4 224.2.1.1/3/2\r\nk=uri:http://k\r\n"
      "a=curr:qos local sendrecv\r\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto first = parse(text);
    ASSERT_EQ(first.result, 0);
    auto w1 = write(first.msg.get());
    ASSERT_EQ(w1.result, 0);
    auto second = parse(w1.text);
    ASSERT_EQ(second.result, 0);
    // Compares whole structures, padding and unused fields included, so it passes only if
    // allocation and parsing leave every byte in a defined state. A new field in SdpMessage has to
    // keep to this.
    EXPECT_EQ(memcmp(first.msg.get(), second.msg.get(), sizeof(SdpMessage)), 0);
    // The comparison is with the first written text, not with the input, because writing can
    // change the form: the session id of kFull comes back as 51566.
    EXPECT_EQ(write(second.msg.get()).text, w1.text);
    // A copy is the same record and writes the same text.
    SdpMessage* copy = sdp_copy_message(first.msg.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(first.msg.get(), copy, sizeof(SdpMessage)), 0);
    EXPECT_EQ(write(copy).text, w1.text);
    // The copy belongs to the caller and is freed by hand. Only EXPECT checks stand between the
    // null check and this call, so a failed comparison doesn't skip it.
    sdp_free_message(&copy);
  }
  EXPECT_EQ(sdp_copy_message(nullptr), nullptr);
}

}  // namespace
