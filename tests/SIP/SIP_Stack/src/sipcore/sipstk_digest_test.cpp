// Digest authentication: the RFC 2617 computation, the user-name cut, qop choice, nonce
// counts and client nonces, the challenge reader and the credentials line.
#include "sipstk_digest.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "sipstk_parser.h"
#include "sipstk_stack.h"

namespace {

std::string md5(const std::string& text) {
  char out[SIP_DIGEST_HEX];
  SIPStack_Digest_Md5Hex(text.data(), text.size(), out);
  return out;
}

TEST(Digest, Rfc2617Section35Example) {
  char ha1[SIP_DIGEST_HEX];
  DigestCalcHA1("md5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                "0a4f113b", ha1);
  EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
  char response[SIP_DIGEST_HEX];
  DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                     "/dir/index.html", "", response);
  EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
  EXPECT_EQ(md5(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, WithoutQopTheResponseJoinsHa1NonceAndHa2) {
  char user[] = "1001";
  char out[SIP_DIGEST_HEX] = "";
  SIPStack_Digest_Response("n1", "c", user, "pw", "ims.example", "md5", "00000001", "REGISTER", "",
                           "sip:ims.example", out);
  const std::string ha1 = md5("1001:ims.example:pw");
  const std::string ha2 = md5("REGISTER:sip:ims.example");
  EXPECT_EQ(out, md5(ha1 + ":n1:" + ha2));
}

TEST(Digest, AuthIntHashesTheEntityAndMd5SessTheRawHa1WhateverTheCase) {
  char user[] = "u";
  char plain[SIP_DIGEST_HEX], entity[SIP_DIGEST_HEX];
  SIPStack_Digest_ResponseEntity("n", "c", user, "p", "r", "md5", "00000001", "INVITE", "auth-int", "sip:x",
                                 "d41d8cd98f00b204e9800998ecf8427e", plain);
  SIPStack_Digest_ResponseEntity("n", "c", user, "p", "r", "md5", "00000001", "INVITE", "auth-int", "sip:x",
                                 md5("v=0").c_str(), entity);
  EXPECT_STRNE(plain, entity);
  char ha1[SIP_DIGEST_HEX], sess[SIP_DIGEST_HEX], sessUpper[SIP_DIGEST_HEX], sessOther[SIP_DIGEST_HEX];
  DigestCalcHA1("md5", "u", "r", "p", "n", "c", ha1);
  DigestCalcHA1("md5-sess", "u", "r", "p", "n", "c", sess);
  DigestCalcHA1("MD5-sess", "u", "r", "p", "n", "c", sessUpper);
  DigestCalcHA1("md5-sess", "u", "r", "p", "n", "other", sessOther);
  EXPECT_STRNE(ha1, sess);
  EXPECT_STREQ(sess, sessUpper);
  EXPECT_STRNE(sess, sessOther);
}

TEST(Digest, UserNameIsCutAtTheFirstAt) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"alice@ims.example", "alice"}, {"@@bob@x", "bob"}, {"@@", ""}, {"", ""}, {"carol", "carol"}};
  for (const Case& c : cases) {
    char user[32];
    snprintf(user, sizeof user, "%s", c.in);
    char out[SIP_DIGEST_HEX] = "untouched";
    SIPStack_Digest_Response("n", "c", user, "p", "r", "md5", "00000001", "REGISTER", "auth", nullptr, out);
    EXPECT_STREQ(user, c.out) << c.in;
    EXPECT_STREQ(out, "untouched") << "no digest without a digest-uri";
  }
}

TEST(Digest, QopAuthWheneverOfferedAuthIntOnlyAlone) {
  struct Case {
    const char* offered;
    const char* chosen;
  } cases[] = {{"auth", "auth"},         {"auth,auth-int", "auth"}, {"auth-int, auth", "auth"},
               {"\"auth-int\"", "auth-int"}, {"auth-int,auth-conf", ""}, {"", ""},
               {"AUTH", "auth"},         {"token", ""}};
  for (const Case& c : cases) {
    char out[16] = "x";
    SIPStack_Digest_ChooseQop(c.offered, out, sizeof out);
    EXPECT_STREQ(out, c.chosen) << c.offered;
  }
}

TEST(Digest, NonceCountRunsPerNonceWithAFreshClientNonce) {
  uint32_t count = 0;
  SipDigestNonceState state{};
  char nc[SIP_DIGEST_NC], cnonce[SIP_DIGEST_CNONCE], first[SIP_DIGEST_CNONCE];
  ASSERT_EQ(SIPStack_Digest_NextCount(&count, &state, "nonce-a", nc, first), 0);
  EXPECT_STREQ(nc, "00000001");
  EXPECT_EQ(strlen(first), 19u);
  for (const char* p = first; *p; ++p) EXPECT_TRUE(isalnum(static_cast<unsigned char>(*p))) << first;
  for (int i = 2; i <= 10; ++i) ASSERT_EQ(SIPStack_Digest_NextCount(&count, &state, "nonce-a", nc, cnonce), 0);
  EXPECT_STREQ(nc, "0000000a");
  EXPECT_STREQ(cnonce, first);
  ASSERT_EQ(SIPStack_Digest_NextCount(&count, &state, "nonce-b", nc, cnonce), 0);
  EXPECT_STREQ(nc, "00000001");
  EXPECT_STRNE(cnonce, first);
  EXPECT_EQ(SIPStack_Digest_NextCount(&count, &state, std::string(300, 'n').c_str(), nc, cnonce), 1);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    char c[SIP_DIGEST_CNONCE];
    ASSERT_EQ(SIPStack_Digest_NewCnonce(c), 0);
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Digest, HeaderTextInTheFixedOrder) {
  SipDigestLine line{1, 0, "1001", "ims.example", "abc", "MD5", "sip:bob@ims.example", "0123", "auth",
                     "00000001", "cn", "\"op\""};
  char out[512];
  ASSERT_EQ(SIPStack_Digest_HeaderText(&line, out, sizeof out), 0);
  EXPECT_STREQ(out,
               "Proxy-Authorization: Digest username=\"1001\",realm=\"ims.example\",nonce=\"abc\",algorithm=MD5,"
               "uri=\"sip:bob@ims.example\",response=\"0123\",qop=auth,nc=00000001,cnonce=\"cn\",opaque=\"op\"");
  SipDigestLine stored{0, 1, "1001", "r", "n", nullptr, "sip:r", "9", "", nullptr, nullptr, nullptr};
  ASSERT_EQ(SIPStack_Digest_HeaderText(&stored, out, sizeof out), 0);
  EXPECT_STREQ(out,
               "Authorization: Digest username=\"1001\",realm=\"r\",nonce=\"n\",algorithm=md5,uri=\"sip:r\","
               "response= \"9\"");
  char small[40] = "x";
  EXPECT_EQ(SIPStack_Digest_HeaderText(&line, small, sizeof small), 1);
  EXPECT_STREQ(small, "");
}

msg_t* parse(const std::string& text) {
  msg_t* msg = nullptr;
  SIPStack_ParserInit();
  EXPECT_EQ(SIPStack_ParseMessage(text.data(), text.size(), &msg), 0) << SIPStack_ParseRefusal();
  return msg;
}

std::string challenge_response(const std::string& header) {
  return "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.2;branch=z9hG4bK1\r\n"
         "From: <sip:a@ims.example>;tag=1\r\nTo: <sip:a@ims.example>;tag=2\r\nCall-ID: 1@x\r\n"
         "CSeq: 1 REGISTER\r\n" +
         header + "\r\nContent-Length: 0\r\n\r\n";
}

TEST(Digest, ChallengeFieldsAreReadBounded) {
  msg_t* msg = parse(challenge_response(
      "WWW-Authenticate: Digest realm=\"ims.example\", nonce=\"n1\", qop=\"auth,auth-int\", "
      "opaque=\"o1\", algorithm=\"MD5\""));
  SipDigestChallenge c;
  ASSERT_EQ(SIPStack_Digest_ReadChallenge(msg, 401, &c), 0);
  EXPECT_STREQ(c.realm, "ims.example");
  EXPECT_STREQ(c.nonce, "n1");
  EXPECT_STREQ(c.qop, "auth");
  EXPECT_STREQ(c.opaque, "\"o1\"");
  EXPECT_STREQ(c.algorithm, "MD5");
  EXPECT_EQ(SIPStack_Digest_ReadChallenge(msg, 407, &c), 1) << "a 407 is read from Proxy-Authenticate";
  SIPStack_FreeMessage(msg);

  msg = parse(challenge_response("WWW-Authenticate: Digest realm=\"r\", nonce=\"" + std::string(400, 'n') + "\""));
  EXPECT_EQ(SIPStack_Digest_ReadChallenge(msg, 401, &c), 1);
  SIPStack_FreeMessage(msg);
  msg = parse(challenge_response("WWW-Authenticate: Digest realm=\"r\""));
  EXPECT_EQ(SIPStack_Digest_ReadChallenge(msg, 401, &c), 1) << "no nonce";
  SIPStack_FreeMessage(msg);
  msg = parse(challenge_response("WWW-Authenticate: Digest realm=\"r\", nonce=\"x\""));
  ASSERT_EQ(SIPStack_Digest_ReadChallenge(msg, 401, &c), 0);
  EXPECT_STREQ(c.algorithm, "md5");
  EXPECT_STREQ(c.qop, "");
  SIPStack_FreeMessage(msg);
}

TEST(Digest, OnlyTheStacksOwnDomainIsAnswered) {
  std::unique_ptr<SipStackContext> stack(new SipStackContext());
  char domain[] = "IMS.example";
  stack->local_domain = domain;
  EXPECT_TRUE(SIPStack_Digest_RealmAllowed(stack.get(), "ims.EXAMPLE"));
  EXPECT_FALSE(SIPStack_Digest_RealmAllowed(stack.get(), "evil"));
  EXPECT_FALSE(SIPStack_Digest_RealmAllowed(stack.get(), nullptr));
  stack->local_domain = nullptr;
  EXPECT_FALSE(SIPStack_Digest_RealmAllowed(stack.get(), "ims.example"));
}

}  // namespace
