// Attribute accessors: the id table, typed values, replace and remove, and capacities.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "sdp_test_util.h"

namespace {

using sdptest::parse;
using sdptest::write;

// Drives the SDP attribute calls on parsed messages and checks both the records in memory and the
// written text. Most tests parse this text, then set, get, find or remove by attribute id and
// media index, where index -1 means the session level. In sdp_set_attribute the fifth argument
// chooses between adding a record (1) and replacing one (0); the last is the payload format that
// picks the fmtp or rtpmap line. Result 0 is success, 74 answers a null message or value, and
// SDP_RESULT_NO_ROOM a value or list that is too big.
const std::string kText =
    "v=0\r\n"
    "o=- 0 0 IN IP4 10.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=audio 5000 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:0 x=1\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=sendrecv\r\n";

SdpAttribute& media_attr(SdpMessage* m, int index) { return m->session.media[0].attributes[index]; }

TEST(SdpAttribute, IdNameTable) {
  // The position in this array is the attribute id. Curr, conf and des take three ids apiece under
  // one name, and null marks the ids without a name, 24 and 32, which must give result 1.
  const char* names[] = {"framerate", "ptime", "maxptime", "sendonly", "recvonly", "sendrecv",
                         "inactive", "active", "fmtp", "rtpmap", "curr", "curr", "curr", "conf",
                         "conf", "conf", "des", "des", "des", "group", "mid", "application",
                         "accept-types", "path", nullptr, "type", "filename", "filetype",
                         "filesize", "filelength", "filestatus", "disposition", nullptr};
  auto p = parse(kText);
  for (int id = 0; id <= 32; ++id) {
    SCOPED_TRACE(id);
    uint32_t notFound = 7;
    uint16_t position = 99;
    char name[SDP_TEXT_SIZE] = "";
    SdpResult r = sdp_find_attribute(p.msg.get(), static_cast<SdpAttribId>(id), 0, &notFound,
                                     &position, name);
    if (names[id] == nullptr) {
      EXPECT_EQ(r, 1);
      continue;
    }
    ASSERT_EQ(r, 0);
    EXPECT_STREQ(name, names[id]);
  }
  uint32_t notFound = 0;
  uint16_t position = 0;
  char name[SDP_TEXT_SIZE];
  ASSERT_EQ(sdp_find_attribute(p.msg.get(), SDP_ATTRIB_FMTP, 0, &notFound, &position, name), 0);
  EXPECT_EQ(notFound, 0u);
  EXPECT_EQ(position, 2);
  ASSERT_EQ(sdp_find_attribute(p.msg.get(), SDP_ATTRIB_PTIME, 0, &notFound, &position, name), 0);
  // An absent attribute is not an error: the result stays 0, notFound becomes 1 and position is 5,
  // the number of records, one past the last. Callers must test notFound before they use position.
  EXPECT_EQ(notFound, 1u);
  EXPECT_EQ(position, 5);
  EXPECT_EQ(sdp_find_attribute(nullptr, SDP_ATTRIB_PTIME, 0, &notFound, &position, name), 74);
}

// Add each value id, check the written line, read it back.
TEST(SdpAttribute, ValueTable) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  SdpFramerateValue framerate{0, 29, 97};
  int32_t ptime = 20;
  int32_t maxptime = 40;
  SdpPreconditionValue curr{0, 0, SDP_DIRECTION_SENDRECV};
  SdpPreconditionValue des{0, SDP_STRENGTH_OPTIONAL, SDP_DIRECTION_RECV};
  uint8_t mid = 7;
  // SDP_ATTRIB_TYPE takes the address of a char pointer, while filename, filetype and the other
  // text ids take the text itself. Both pass through const void*, so the compiler cannot catch a
  // mix-up.
  const char* type = "broadcast";
  struct Case {
    SdpAttribId id;
    int32_t index;
    const void* value;
    const char* line;
  };
  const Case cases[] = {
      {SDP_ATTRIB_FRAMERATE, 0, &framerate, "a=framerate:29.97"},
      {SDP_ATTRIB_PTIME, 0, &ptime, "a=ptime:20"},
      {SDP_ATTRIB_MAXPTIME, 0, &maxptime, "a=maxptime:40"},
      {SDP_ATTRIB_RECVONLY, 0, nullptr, "a=recvonly"},
      {SDP_ATTRIB_ACTIVE, 0, nullptr, "a=active"},
      {SDP_ATTRIB_CURR_LOCAL, 1, &curr, "a=curr:qos local sendrecv"},
      {SDP_ATTRIB_DES_REMOTE, 1, &des, "a=des:qos optional remote recv"},
      {SDP_ATTRIB_MID, 1, &mid, "a=mid:7"},
      {SDP_ATTRIB_APPLICATION, 1, nullptr, "a=application"},
      {SDP_ATTRIB_ACCEPT_TYPES, 1, "text/plain", "a=accept-types:text/plain"},
      {SDP_ATTRIB_PATH, 1, "msrp://h/s", "a=path:msrp://h/s"},
      {SDP_ATTRIB_TYPE, 1, &type, "a=type:broadcast"},
      {SDP_ATTRIB_FILENAME, 2, "a.txt", "a=filename:a.txt"},
      {SDP_ATTRIB_FILETYPE, 2, "text/plain", "a=filetype:text/plain"},
      {SDP_ATTRIB_FILESIZE, 2, "12", "a=filesize:12"},
      {SDP_ATTRIB_FILELENGTH, 2, "5", "a=filelength:5"},
      {SDP_ATTRIB_DISPOSITION, 2, "render", "a=disposition:render"},
  };
  for (int slot : {1, 2}) {
    uint32_t mediaType = static_cast<uint32_t>(slot);
    ASSERT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_MEDIA_TYPE, slot, &mediaType), 0);
    SdpFormatList formats{{96}, 1};
    ASSERT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_FORMATS, slot, &formats), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(sdp_set_attribute(m, c.id, c.index, c.value, 1, 0), 0);
    // The CR LF is part of the search, so a value with extra characters at its end does not pass
    // as a match.
    EXPECT_NE(write(m).text.find(std::string(c.line) + "\r\n"), std::string::npos);
  }
  SdpFramerateValue fr{};
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_FRAMERATE, 0, &fr, 0, nullptr), 0);
  EXPECT_EQ(fr.integerOnly, 0u);
  EXPECT_EQ(fr.whole, 29);
  EXPECT_EQ(fr.fraction, 97);
  int32_t number = 0;
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_MAXPTIME, 0, &number, 0, nullptr), 0);
  EXPECT_EQ(number, 40);
  // The nines are none of the expected values, so the checks below show that all three fields were
  // really filled in.
  SdpPreconditionValue pv{9, 9, 9};
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_DES_REMOTE, 1, &pv, 0, nullptr), 0);
  EXPECT_EQ(pv.type, 0);
  EXPECT_EQ(pv.strength, SDP_STRENGTH_OPTIONAL);
  EXPECT_EQ(pv.direction, SDP_DIRECTION_RECV);
  uint8_t midBack = 0;
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_MID, 1, &midBack, 0, nullptr), 0);
  EXPECT_EQ(midBack, 7);
  char text[SDP_TEXT_SIZE];
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_FILETYPE, 2, text, 0, nullptr), 0);
  EXPECT_STREQ(text, "text/plain");
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_APPLICATION, 1, text, 0, nullptr), 0);
  EXPECT_STREQ(text, "");
  // A type attribute can be added, as the table above shows, but reading it back is refused with
  // 11. Id 24, which has no name, gives 1 instead.
  EXPECT_EQ(sdp_get_attribute(m, SDP_ATTRIB_TYPE, 1, text, 0, nullptr), 11);
  EXPECT_EQ(sdp_get_attribute(m, static_cast<SdpAttribId>(24), 1, text, 0, nullptr), 1);
}

TEST(SdpAttribute, DirectionReplaceAndPresence) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  // For a direction replace, the id finds the record and the value is its new name: record 4 turns
  // from sendrecv into inactive, and no record is added.
  ASSERT_EQ(sdp_set_attribute(m, SDP_ATTRIB_SENDRECV, 0, "inactive", 0, 0), 0);
  EXPECT_NE(write(m).text.find("a=inactive\r\n"), std::string::npos);
  // Direction attributes have no value, so the get writes a flag: 1 for absent, 0 for present. The
  // 7 is neither, which later shows when nothing was written.
  uint32_t absent = 7;
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_SENDRECV, 0, &absent, 0, nullptr), 0);
  EXPECT_EQ(absent, 1u);
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_INACTIVE, 0, &absent, 0, nullptr), 0);
  EXPECT_EQ(absent, 0u);
  // A removed record leaves the output as it was.
  ASSERT_EQ(sdp_remove_attribute(m, SDP_ATTRIB_INACTIVE, 0, 0), 0);
  absent = 7;
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_INACTIVE, 0, &absent, 0, nullptr), 0);
  EXPECT_EQ(absent, 7u);
  // A replace finds the removed record again and puts it back in use.
  ASSERT_EQ(sdp_set_attribute(m, SDP_ATTRIB_INACTIVE, 0, "sendrecv", 0, 0), 0);
  EXPECT_EQ(media_attr(m, 4).unused, 0u);
  EXPECT_STREQ(media_attr(m, 4).name, "sendrecv");
  // A name with a space in it is refused with 11, a null name with 74.
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_SENDRECV, 0, "in active", 0, 0), 11);
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_SENDRECV, 0, nullptr, 0, 0), 74);
}

TEST(SdpAttribute, SessionLevelRules) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  ASSERT_EQ(sdp_set_attribute(m, SDP_ATTRIB_SENDRECV, -1, nullptr, 1, 0), 0);
  EXPECT_EQ(m->session.attributeCount, 1);
  SdpRtpmapValue map{0, "PCMU", 8000, 1, ""};
  // An rtpmap is refused at session level with a different code for an add (11) and a replace
  // (72).
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_RTPMAP, -1, &map, 1, 0), 11);
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_RTPMAP, -1, &map, 0, 0), 72);
  // SDP_GROUP_END closes the id list, so only 1 and 2 are written, giving "FID 1 2". The record is
  // number 1 because the sendrecv added above took 0.
  SdpGroupValue group{SDP_GROUP_FID, {1, 2, SDP_GROUP_END}};
  ASSERT_EQ(sdp_set_attribute(m, SDP_ATTRIB_GROUP, -1, &group, 1, 0), 0);
  EXPECT_STREQ(m->session.attributes[1].value, "FID 1 2");
  // Group is the reverse of rtpmap: accepted at session level, refused with 11 on a media line.
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_GROUP, 0, &group, 1, 0), 11);
  SdpGroupValue back{};
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_GROUP, -1, &back, 0, nullptr), 0);
  EXPECT_EQ(back.semantics, static_cast<uint32_t>(SDP_GROUP_FID));
  EXPECT_EQ(back.ids[0], 1u);
  EXPECT_EQ(back.ids[1], 2u);
  EXPECT_EQ(sdp_get_attribute(m, SDP_ATTRIB_FMTP, -1, &back, 101, nullptr), 11);
  // Ids that cannot be set are refused before the list grows.
  for (int id : {24, 30, 32}) {
    EXPECT_EQ(sdp_set_attribute(m, static_cast<SdpAttribId>(id), 0, "x", 1, 0), 11);
  }
  // Still the five records of kText, so none of the refused adds left a half-made record.
  EXPECT_EQ(m->session.media[0].attributeCount, 5);
  EXPECT_EQ(sdp_set_attribute(nullptr, SDP_ATTRIB_PTIME, 0, &group, 1, 0), 74);
}

TEST(SdpAttribute, PayloadMaps) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  SdpRtpmapValue map{};
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_RTPMAP, 0, &map, 101, nullptr), 0);
  EXPECT_EQ(map.payloadType, 101);
  EXPECT_STREQ(map.encodingName, "telephone-event");
  EXPECT_EQ(map.clockRate, 8000);
  // Here noChannels 1 means the line has no channel part. With 0, as for L16 further down, the
  // channels text is written and read as well.
  EXPECT_EQ(map.noChannels, 1u);
  SdpRtpmapValue byName{};
  // A payload of -1 switches the lookup to the encoding name, compared without regard to case.
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_RTPMAP, 0, &byName, -1, "TELEPHONE-EVENT"), 0);
  EXPECT_EQ(byName.payloadType, 101);
  EXPECT_EQ(sdp_get_attribute(m, SDP_ATTRIB_RTPMAP, 0, &byName, 96, nullptr), 11);
  EXPECT_EQ(sdp_get_attribute(m, SDP_ATTRIB_RTPMAP, 0, &byName, -1, "AMR"), 11);

  SdpFmtpValue fmtp{96, "0-15"};
  // The 101 selects the line to change, while the value carries the new format 96. Record 3 goes
  // from "101 0-16" to "96 0-15", and a later lookup of 101 fails with 73.
  ASSERT_EQ(sdp_set_attribute(m, SDP_ATTRIB_FMTP, 0, &fmtp, 0, 101), 0);
  EXPECT_STREQ(media_attr(m, 3).value, "96 0-15");
  EXPECT_STREQ(media_attr(m, 2).value, "0 x=1");  // only the line of 101 changes
  SdpFmtpValue got{};
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_FMTP, 0, &got, 96, nullptr), 0);
  EXPECT_EQ(got.format, 96);
  EXPECT_STREQ(got.parameters, "0-15");
  EXPECT_EQ(sdp_get_attribute(m, SDP_ATTRIB_FMTP, 0, &got, 101, nullptr), 73);
  // No line carries the format: nothing changes.
  ASSERT_EQ(sdp_set_attribute(m, SDP_ATTRIB_FMTP, 0, &fmtp, 0, 55), 0);
  EXPECT_STREQ(media_attr(m, 3).value, "96 0-15");

  SdpRtpmapValue stereo{97, "L16", 8000, 0, "2"};
  ASSERT_EQ(sdp_set_attribute(m, SDP_ATTRIB_RTPMAP, 0, &stereo, 1, 0), 0);
  EXPECT_STREQ(media_attr(m, 5).value, "97 L16/8000/2");
  SdpRtpmapValue back{};
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_RTPMAP, 0, &back, 97, nullptr), 0);
  EXPECT_EQ(back.noChannels, 0u);
  EXPECT_STREQ(back.channels, "2");
  SdpRtpmapValue bad{10000, "X", 8000, 1, ""};
  // A payload type of 10000 is refused with 72, as is a format of -1 below.
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_RTPMAP, 0, &bad, 1, 0), 72);
  fmtp.format = -1;
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_FMTP, 0, &fmtp, 1, 0), 72);

  // The last 0 is a payload type, not a default: it picks "rtpmap:0", record 0. The record stays
  // in the list marked unused, and reading it then gives 73, not the 11 of an rtpmap that was
  // never there.
  ASSERT_EQ(sdp_remove_attribute(m, SDP_ATTRIB_RTPMAP, 0, 0), 0);
  EXPECT_EQ(media_attr(m, 0).unused, 1u);
  EXPECT_EQ(sdp_get_attribute(m, SDP_ATTRIB_RTPMAP, 0, &back, 0, nullptr), 73);
  EXPECT_EQ(sdp_remove_attribute(m, SDP_ATTRIB_RTPMAP, 0, 55), 0);  // none carries 55
}

// A map line that ends right after its format: its words are empty and read as empty texts
// (the sanitizer build once died copying them from no storage at all).
TEST(SdpAttribute, MapLinesWithoutWords) {
  auto p = parse(
      "v=0\r\n"
      "o=- 0 0 IN IP4 10.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "m=audio 0 RTP/AVP 7 8\r\n"
      "a=fmtp:0\r\n"
      "a=rtpmap:8\r\n");
  ASSERT_EQ(p.result, 0);
  SdpFmtpValue fmtp{-1, "x"};
  // The m= line lists 7 and 8, yet format 0 is found: the lookup goes by the number on the
  // attribute line itself. The "x" set before must be replaced by an empty string.
  ASSERT_EQ(sdp_get_attribute(p.msg.get(), SDP_ATTRIB_FMTP, 0, &fmtp, 0, nullptr), 0);
  EXPECT_EQ(fmtp.format, 0);
  EXPECT_STREQ(fmtp.parameters, "");
  SdpRtpmapValue map{};
  map.encodingName[0] = 'x';
  ASSERT_EQ(sdp_get_attribute(p.msg.get(), SDP_ATTRIB_RTPMAP, 0, &map, 8, nullptr), 0);
  EXPECT_EQ(map.payloadType, 8);
  EXPECT_STREQ(map.encodingName, "");
  EXPECT_EQ(map.clockRate, 0);
}

TEST(SdpAttribute, Preconditions) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  SdpPreconditionValue des{0, SDP_STRENGTH_MANDATORY, SDP_DIRECTION_SENDRECV};
  // The id supplies the word "local" and the value the rest, so the record reads "qos mandatory
  // local sendrecv". The end-to-end id finds no match later, although the name "des" is the same.
  ASSERT_EQ(sdp_set_attribute(m, SDP_ATTRIB_DES_LOCAL, 0, &des, 1, 0), 0);
  EXPECT_STREQ(media_attr(m, 5).name, "des");
  EXPECT_STREQ(media_attr(m, 5).value, "qos mandatory local sendrecv");
  SdpPreconditionValue got{9, 9, 9};
  ASSERT_EQ(sdp_get_attribute(m, SDP_ATTRIB_DES_LOCAL, 0, &got, 0, nullptr), 0);
  EXPECT_EQ(got.type, 0);
  EXPECT_EQ(got.strength, 0);
  EXPECT_EQ(got.direction, 3);
  EXPECT_EQ(sdp_get_attribute(m, SDP_ATTRIB_DES_E2E, 0, &got, 0, nullptr), 11);

  struct Case {
    SdpAttribId id;
    SdpPreconditionValue value;
    SdpResult code;
  };
  // Value fields are type, strength and direction, and the code tells which one was refused: 67
  // for type 1, 68 for strength 4, 70 for direction 4 or -1.
  const Case cases[] = {
      {SDP_ATTRIB_CURR_E2E, {1, 0, 0}, 67},
      {SDP_ATTRIB_CURR_E2E, {0, 0, 4}, 70},
      {SDP_ATTRIB_CONF_REMOTE, {0, 0, -1}, 70},
      {SDP_ATTRIB_DES_E2E, {0, 4, 0}, 68},
      {SDP_ATTRIB_DES_E2E, {0, 0, 4}, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(sdp_set_attribute(m, c.id, 0, &c.value, 1, 0), c.code);
  }
  // Five records from kText plus the one des added above; the refused cases added none.
  EXPECT_EQ(m->session.media[0].attributeCount, 6);

  // The received curr line has an unknown direction word, and reading it gives 11. The conf line
  // after it can still be read.
  auto received = parse(kText + "a=curr:qos e2e bogus\r\na=conf:qos remote send\r\n");
  EXPECT_EQ(sdp_get_attribute(received.msg.get(), SDP_ATTRIB_CURR_E2E, 0, &got, 0, nullptr), 11);
  ASSERT_EQ(sdp_get_attribute(received.msg.get(), SDP_ATTRIB_CONF_REMOTE, 0, &got, 0, nullptr), 0);
  EXPECT_EQ(got.direction, SDP_DIRECTION_SEND);
  EXPECT_EQ(sdp_get_attribute(received.msg.get(), SDP_ATTRIB_CURR_E2E, -1, &got, 0, nullptr), 11);
  ASSERT_EQ(sdp_remove_attribute(received.msg.get(), SDP_ATTRIB_CONF_REMOTE, 0, 0), 0);
  // The only conf line was for remote, so removing the local one finds nothing and gives 11.
  EXPECT_EQ(sdp_remove_attribute(received.msg.get(), SDP_ATTRIB_CONF_LOCAL, 0, 0), 11);
}

TEST(SdpAttribute, RemoveTable) {
  auto p = parse("v=0\r\ns=-\r\na=group:LS 1\r\na=mid:1\r\nm=audio 5000 RTP/AVP 0\r\n"
                 "a=ptime:20\r\na=mid:2\r\na=accept-types:x\r\n");
  SdpMessage* m = p.msg.get();
  struct Case {
    const char* what;
    SdpAttribId id;
    int32_t index;
    SdpResult code;
    int unusedRecord;  // media record marked unused, or -1
  };
  // The cases run in order on one message, so earlier removals stay in effect. Result 0 does not
  // prove a removal: group and mid at session level, and the id without a name, return 0 with no
  // record marked unused.
  const Case cases[] = {
      {"absent attribute", SDP_ATTRIB_SENDONLY, 0, 11, -1},
      {"ptime", SDP_ATTRIB_PTIME, 0, 0, 0},
      {"mid at media level", SDP_ATTRIB_MID, 0, 0, 1},
      {"accept-types", SDP_ATTRIB_ACCEPT_TYPES, 0, 11, -1},
      {"group keeps its record", SDP_ATTRIB_GROUP, -1, 0, -1},
      {"mid at session level", SDP_ATTRIB_MID, -1, 0, -1},
      {"id without name", static_cast<SdpAttribId>(24), 0, 0, -1},
      {"unused slot", SDP_ATTRIB_PTIME, 3, 25, -1},
      {"fmtp at session level", SDP_ATTRIB_FMTP, -1, 11, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sdp_remove_attribute(m, c.id, c.index, 0), c.code);
    if (c.unusedRecord >= 0) {
      EXPECT_EQ(media_attr(m, c.unusedRecord).unused, 1u);
    }
  }
  // Accept-types was refused, and the two session records were accepted but kept, so all three
  // must still be in use.
  EXPECT_EQ(media_attr(m, 2).unused, 0u);
  EXPECT_EQ(m->session.attributes[0].unused, 0u);
  EXPECT_EQ(m->session.attributes[1].unused, 0u);
  EXPECT_EQ(m->session.media[0].attributeCount, 3);  // removal never shortens the list
  int32_t ptime = 0;
  EXPECT_EQ(sdp_get_attribute(m, SDP_ATTRIB_PTIME, 0, &ptime, 0, nullptr), 73);
  EXPECT_EQ(sdp_get_attribute(m, SDP_ATTRIB_PTIME, 3, &ptime, 0, nullptr), 25);
  EXPECT_EQ(sdp_remove_attribute(nullptr, SDP_ATTRIB_PTIME, 0, 0), 74);
}

TEST(SdpAttribute, FileStatusIsAHeapCopy) {
  auto p = parse("v=0\r\ns=-\r\nm=message 9 TCP/MSRP *\r\na=filestatus:done\r\n");
  char* copy = nullptr;
  ASSERT_EQ(sdp_get_attribute(p.msg.get(), SDP_ATTRIB_FILESTATUS, 4, &copy, 0, nullptr), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "done");
  free(copy);
}

// Values that do not fit their fixed field are refused and nothing changes.
TEST(SdpAttribute, CapacityRefusals) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  SdpRtpmapValue longName{96, "", 8000, 1, ""};
  memset(longName.encodingName, 'e', 70);  // "96 " + 70 + "/8000" is 78: fits
  ASSERT_EQ(sdp_set_attribute(m, SDP_ATTRIB_RTPMAP, 0, &longName, 1, 0), 0);
  // "96 " + 75 + "/8000" is 83 characters, more than the 79 that fit beside the terminator.
  memset(longName.encodingName, 'e', 75);
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_RTPMAP, 0, &longName, 1, 0), SDP_RESULT_NO_ROOM);
  memset(longName.encodingName, 'e', sizeof(longName.encodingName));  // no terminator
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_RTPMAP, 0, &longName, 1, 0), SDP_RESULT_NO_ROOM);
  SdpFmtpValue longParams{101, ""};
  // "101 " plus 76 characters is 80, one more than fits. The refused replace must leave the old
  // "101 0-16" in place.
  memset(longParams.parameters, 'p', 76);
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_FMTP, 0, &longParams, 0, 101), SDP_RESULT_NO_ROOM);
  EXPECT_STREQ(media_attr(m, 3).value, "101 0-16");
  std::string longValue(SDP_TEXT_SIZE, 'v');
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_ACCEPT_TYPES, 0, longValue.c_str(), 1, 0),
            SDP_RESULT_NO_ROOM);
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_SENDRECV, 0, longValue.c_str(), 0, 0), SDP_RESULT_NO_ROOM);
  // A name that fills the field without a terminator is refused without reading past it.
  std::vector<char> unterminated(SDP_TEXT_SIZE, 'v');
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_SENDRECV, 0, unterminated.data(), 0, 0),
            SDP_RESULT_NO_ROOM);
  EXPECT_STREQ(media_attr(m, 4).name, "sendrecv");

  SdpGroupValue group{SDP_GROUP_LS, {}};
  // Fills the whole array, so no SDP_GROUP_END is found and the call must stop at the array's end
  // by itself.
  for (int i = 0; i <= SDP_GROUP_MAX_IDS; ++i) group.ids[i] = 1000000;  // no terminator in room
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_GROUP, -1, &group, 1, 0), SDP_RESULT_NO_ROOM);
  // The list now ends properly, but an id takes seven digits and a space: 12 times 8 is 96, so
  // this time the text is too long, not the list.
  group.ids[12] = SDP_GROUP_END;  // 12 ids of 8 characters do not fit 79
  EXPECT_EQ(sdp_set_attribute(m, SDP_ATTRIB_GROUP, -1, &group, 1, 0), SDP_RESULT_NO_ROOM);
  EXPECT_EQ(m->session.attributeCount, 0);

  // Read side: a received group with more ids than the value record holds, a channel text
  // longer than its field.
  auto received = parse("v=0\r\ns=-\r\na=group:FID 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\r\n"
                        "m=audio 5000 RTP/AVP 97\r\na=rtpmap:97 L16/8000/" +
                        std::string(20, '2') + "\r\n");
  ASSERT_EQ(received.result, 0);
  SdpGroupValue back{};
  EXPECT_EQ(sdp_get_attribute(received.msg.get(), SDP_ATTRIB_GROUP, -1, &back, 0, nullptr),
            SDP_RESULT_NO_ROOM);
  SdpRtpmapValue map{};
  EXPECT_EQ(sdp_get_attribute(received.msg.get(), SDP_ATTRIB_RTPMAP, 0, &map, 97, nullptr),
            SDP_RESULT_NO_ROOM);

  // A full list refuses an add.
  auto full = parse(kText);
  int32_t ptime = 20;
  // Starts at 5 because kText already has five attributes; the loop fills the rest, and the next
  // add must fail with the count unchanged.
  for (int i = 5; i < SDP_MAX_ATTRIBUTES; ++i) {
    ASSERT_EQ(sdp_set_attribute(full.msg.get(), SDP_ATTRIB_PTIME, 0, &ptime, 1, 0), 0);
  }
  EXPECT_EQ(sdp_set_attribute(full.msg.get(), SDP_ATTRIB_PTIME, 0, &ptime, 1, 0), SDP_RESULT_NO_ROOM);
  EXPECT_EQ(full.msg->session.media[0].attributeCount, SDP_MAX_ATTRIBUTES);
}

}  // namespace
