// The key hierarchy and EAPOL-Key protection of the simulated access point and test supplicant,
// against published vectors (PSK, PRF, AES key wrap) and values computed independently from the
// algorithm definitions (pairwise key, both MICs, RC4 with its skipped keystream).
#include <gtest/gtest.h>

#include <string>

#include "wpa_crypto.h"

using namespace cehost::wlansim::wpa;

namespace {

// Each pair of digits becomes one byte, so "0dc0" gives 0x0D, 0xC0. The bound i + 1 < size makes
// an empty string give no bytes and silently drops an odd last digit; a pair that starts with a
// non-hex letter makes std::stoul throw.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Turns a fixed-size key or MIC into Bytes, so it can be compared directly with what Hex returns.
template <size_t N>
Bytes AsBytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The reverse of AsBytes. N is given by the caller and b must hold at least N bytes, because
// copy_n reads that many without looking at b's size; extra bytes are ignored.
template <size_t N>
std::array<uint8_t, N> Array(const Bytes& b) {
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin(), N, a.begin());
  return a;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct PskCase {
  std::string passphrase, ssid, psk;
};

// The third case also covers the longest SSID accepted, 32 bytes.
TEST(WpaCrypto, PskFromPassphraseMatchesPublishedVectors) {
  const PskCase cases[] = {
      {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
      {"ThisIsAPassword", "ThisIsASSID", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
      {std::string(32, 'a'), std::string(32, 'Z'), "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
  };
  for (const auto& c : cases) {
    Pmk psk{};
    ASSERT_TRUE(PskFromPassphrase(c.passphrase, Text(c.ssid), psk)) << c.ssid;
    EXPECT_EQ(AsBytes(psk), Hex(c.psk)) << c.ssid;
  }
}

TEST(WpaCrypto, PskRefusesOutOfRangeInput) {
  const std::pair<std::string, std::string> bad[] = {
      {"short77", "IEEE"},                  // 7 characters
      {std::string(64, 'a'), "IEEE"},       // 64 characters: a hex key, not a passphrase
      {"password", ""},                     // empty SSID
      {"password", std::string(33, 'S')},   // SSID over 32 bytes
      {std::string("pass\nword"), "IEEE"},  // not printable
  };
  for (const auto& [passphrase, ssid] : bad) {
    Pmk psk{};
    // The filler shows that a refusal leaves the output alone: psk[0] must still be 0x5A
    // afterwards. The AES functions behave differently and empty their output on failure.
    psk.fill(0x5A);
    EXPECT_FALSE(PskFromPassphrase(passphrase, Text(ssid), psk)) << passphrase.size() << "/" << ssid.size();
    EXPECT_EQ(psk[0], 0x5A);
  }
  Pmk psk{};
  // The upper limits themselves are accepted: 63 characters, one below the refused 64, and a
  // 32-byte SSID, one below the refused 33. '~' is the last printable ASCII character.
  EXPECT_TRUE(PskFromPassphrase(std::string(63, '~'), Text(std::string(32, 'S')), psk));
}

TEST(WpaCrypto, PrfMatchesVectors) {
  struct Case {
    Bytes key;
    std::string label;
    std::string data;
    std::string out;
  };
  const Case cases[] = {
      {Bytes(20, 0x0B), "prefix", "Hi There",
       "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee75df78c3d31e0f889f012120c0862beb67753e"
       "7439ae242edb8373698356cf5a"},
      {Text("Jefe"), "prefix", "what do ya want for nothing?",
       "51f4de5b33f249adf81aeb713a3c20f4fe631446fabdfa58244759ae58ef9009a99abf4eac2ca5fa87e692c440eb40023e7bab"
       "b206d61de7b92f41529092b8fc"},
      // A key longer than the hash block (hashed first), computed independently.
      {Bytes(80, 0xAA), "prefix", "Test Using Larger Than Block-Size Key - Hash Key First",
       "bdd515bab842744a6bc66e77aaa380a53ee0a0f2b0fcc1336feab333c92570d924203b1e30c6e500625ef5aa2a5d04e5227ac6"
       "57b5f9ed881e319369521f9814"},
  };
  // The PRF joins 20-byte SHA-1 blocks and cuts the result to length: 64 bytes need four blocks,
  // 48 end inside the third and 16 inside the first, so the cut is tried at three different
  // places.
  for (const auto& c : cases) {
    const Bytes full = Hex(c.out);
    EXPECT_EQ(Prf(c.key, c.label, Text(c.data), 64), full) << c.data;
    // Shorter outputs (PRF-384, PRF-128) are prefixes of the same stream.
    EXPECT_EQ(Prf(c.key, c.label, Text(c.data), 48), Bytes(full.begin(), full.begin() + 48)) << c.data;
    EXPECT_EQ(Prf(c.key, c.label, Text(c.data), 16), Bytes(full.begin(), full.begin() + 16)) << c.data;
  }
}

// Fixed inputs shared by the pairwise key tests; kPtk512 holds only for these values, so changing
// one means computing it again.
class WpaCryptoPtk : public ::testing::Test {
 protected:
  Pmk pmk{};
  Mac aa{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  Mac spa{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  Nonce anonce{}, snonce{};
  void SetUp() override {
    for (size_t i = 0; i < pmk.size(); ++i) pmk[i] = static_cast<uint8_t>(i);
    // The authenticator's nonce runs A0 to AF twice and the supplicant's 10 to 2F. As aa (02...)
    // is also greater than spa (00...), the min/max ordering has to swap both pairs when the
    // authenticator's values are passed first.
    for (size_t i = 0; i < anonce.size(); ++i) anonce[i] = static_cast<uint8_t>(0xA0 + i % 16);
    for (size_t i = 0; i < snonce.size(); ++i) snonce[i] = static_cast<uint8_t>(0x10 + i);
  }
};

// min/max ordered addresses and nonces, "Pairwise key expansion", computed independently.
const char kPtk512[] =
    "b2dd39b40a135ba37e2b5d1cb5bbc5d9a7f495de06c427e51e0b67337cc3b1cb5f00fc2bd83bd8cf5dd21e2ca154c108"
    "a21e87ce9a1bfa59809f31050313a9be";

// The 64 bytes are cut in order: 0-15 KCK, 16-31 KEK, then the TK. The last argument is the TK's
// length, so 32 uses all 64 bytes and 16 stops at byte 48, leaving the KCK and KEK unchanged.
TEST_F(WpaCryptoPtk, SplitsIntoKckKekAndTk) {
  const Bytes want = Hex(kPtk512);
  const Ptk tkip = DerivePtk(pmk, aa, spa, anonce, snonce, 32);
  EXPECT_EQ(AsBytes(tkip.kck), Bytes(want.begin(), want.begin() + 16));
  EXPECT_EQ(AsBytes(tkip.kek), Bytes(want.begin() + 16, want.begin() + 32));
  EXPECT_EQ(tkip.tk, Bytes(want.begin() + 32, want.end()));
  const Ptk ccmp = DerivePtk(pmk, aa, spa, anonce, snonce, 16);
  EXPECT_EQ(ccmp.kck, tkip.kck);
  EXPECT_EQ(ccmp.kek, tkip.kek);
  EXPECT_EQ(ccmp.tk, Bytes(want.begin() + 32, want.begin() + 48));
}

TEST_F(WpaCryptoPtk, BothSidesDeriveTheSameKeyWhateverTheOrder) {
  const Ptk authenticator = DerivePtk(pmk, aa, spa, anonce, snonce, 16);
  // The supplicant passes its own address and nonce first, so equal keys show that the derivation
  // sorts them.
  const Ptk supplicant = DerivePtk(pmk, spa, aa, snonce, anonce, 16);
  EXPECT_EQ(authenticator.kck, supplicant.kck);
  EXPECT_EQ(authenticator.tk, supplicant.tk);
  Nonce other = snonce;
  // One flipped bit in the last nonce byte must change the key, which shows that the nonce is used
  // to its end.
  other[31] ^= 1;
  EXPECT_NE(DerivePtk(pmk, aa, spa, anonce, other, 16).tk, authenticator.tk);
}

TEST(WpaCrypto, KeyMicOfBothDescriptorVersions) {
  const auto kck = Array<16>(Hex("00112233445566778899aabbccddeeff"));
  Bytes frame = {1, 3, 0, 0x5F, 2};
  // Five header bytes and 95 more make 100; the header's 0x5F is that 95. The products pass 255
  // from i = 37, where 259 becomes 3.
  for (int i = 0; i < 95; ++i) frame.push_back(static_cast<uint8_t>((i * 7) % 256));
  std::array<uint8_t, kMicLength> mic{};
  ASSERT_TRUE(KeyMic(kDescriptorRc4Md5, kck, frame.data(), frame.size(), mic));
  EXPECT_EQ(AsBytes(mic), Hex("682c0b82c305a75e0b7449c68c5fc1db"));
  ASSERT_TRUE(KeyMic(kDescriptorAesSha1, kck, frame.data(), frame.size(), mic));
  EXPECT_EQ(AsBytes(mic), Hex("632d38636bb32cd58aee9b1b84d0852d"));
  // A descriptor version other than the two named ones is refused.
  EXPECT_FALSE(KeyMic(3, kck, frame.data(), frame.size(), mic));
}

TEST(WpaCrypto, Rc4KeyDataSkipsTheFirst256KeystreamBytes) {
  std::array<uint8_t, 16> iv{}, kek{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0x20 + i), kek[i] = static_cast<uint8_t>(0xF0 + i);
  Bytes plain;
  for (int i = 0; i < 40; ++i) plain.push_back(static_cast<uint8_t>(i));
  const Bytes cipher = Rc4KeyData(iv, kek, plain);
  EXPECT_EQ(cipher, Hex("3653de2a377c5f1e58e282dc452b180e46951ef6585b1f29020c06ccedf5e8467f02409ea8f3f7f1"));
  // RC4 XORs data with a keystream, so the same call with the same IV and KEK also decrypts.
  EXPECT_EQ(Rc4KeyData(iv, kek, cipher), plain);
  EXPECT_TRUE(Rc4KeyData(iv, kek, {}).empty());
}

TEST(WpaCrypto, AesWrapMatchesTheRfcVector) {
  const auto kek = Array<16>(Hex("000102030405060708090a0b0c0d0e0f"));
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  const Bytes wrapped_want = Hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
  Bytes wrapped, back;
  // Wrapping adds an 8-byte integrity block, so 16 bytes become 24.
  ASSERT_TRUE(AesWrap(kek, plain, wrapped));
  EXPECT_EQ(wrapped, wrapped_want);
  ASSERT_TRUE(AesUnwrap(kek, wrapped_want, back));
  EXPECT_EQ(back, plain);
}

TEST(WpaCrypto, AesUnwrapRefusesCorruptionAndBadLengths) {
  const auto kek = Array<16>(Hex("0f0e0d0c0b0a09080706050403020100"));
  Bytes gtk_data;  // a 32-byte group key with its element header, padded to 40
  for (int i = 0; i < 40; ++i) gtk_data.push_back(static_cast<uint8_t>(0xDD ^ i));
  Bytes wrapped, back;
  ASSERT_TRUE(AesWrap(kek, gtk_data, wrapped));
  ASSERT_EQ(wrapped.size(), 48u);
  ASSERT_TRUE(AesUnwrap(kek, wrapped, back));
  EXPECT_EQ(back, gtk_data);
  // The 48 bytes are six 8-byte blocks, and one bit is flipped in each in turn, so damage to any
  // block must be caught.
  for (size_t block = 0; block < wrapped.size() / 8; ++block) {
    Bytes corrupt = wrapped;
    corrupt[block * 8 + 3] ^= 0x40;
    // Filled beforehand so that the empty check proves the failed unwrap cleared it.
    back.assign(3, 1);
    EXPECT_FALSE(AesUnwrap(kek, corrupt, back)) << "block " << block;
    EXPECT_TRUE(back.empty());
  }
  auto other = kek;
  other[0] ^= 1;
  EXPECT_FALSE(AesUnwrap(other, wrapped, back));
  // 47 bytes is not a multiple of 8. The 16 bytes on the next line are, but would leave just one
  // 8-byte block of data, and key wrap needs at least two.
  EXPECT_FALSE(AesUnwrap(kek, Bytes(wrapped.begin(), wrapped.end() - 1), back));
  EXPECT_FALSE(AesUnwrap(kek, Bytes(16, 0), back));
  // wrapped still holds 48 bytes here, so finding it empty shows that a refused wrap clears its
  // output. This must stay after the unwrap checks that read wrapped.
  EXPECT_FALSE(AesWrap(kek, Bytes(8, 0), wrapped));
  EXPECT_TRUE(wrapped.empty());
  EXPECT_FALSE(AesWrap(kek, Bytes(20, 0), wrapped));
}

}  // namespace
