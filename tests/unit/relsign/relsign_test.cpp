// Signed release payloads and Ed25519 verification.
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "relsign/relsign.h"
#include "support/signing.h"

namespace {

using relsign::ErrBadSignature;
using relsign::ErrUnsigned;

// Two hex digits make one byte: "af82" gives 0xAF, 0x82. An odd last digit is dropped, and
// std::stoi throws if a pair doesn't start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::string b64(std::string_view bytes) { return base::base64Encode(bytes); }
// The text form Verify reads: the algorithm's name, a colon, then the raw signature in base64.
std::string sigText(std::string_view raw) { return "ed25519:" + b64(raw); }

using testing_support::fixtureKey;

using testing_support::signRaw;

// A key pair for the tests. The seed is kept as raw bytes for signing, the public half as the
// base64 text that Verify takes in its key list.
struct Signer {
  std::string seed;
  std::string pub;  // base64
  std::string sign(std::string_view payload) const { return sigText(signRaw(seed, payload)); }
};

Signer releaseSigner() {
  auto seed = base::base64Decode(fixtureKey("release.key"));
  // A seed that doesn't decode becomes an empty string here, so a broken fixture shows up later,
  // when the signature is made or checked.
  return Signer{seed.value_or(""), fixtureKey("release.pub")};
}

// --- RFC 8032 section 7.1 ---------------------------------------------------------------------------

struct Vector {
  const char* name;
  const char* pub;
  // Raw bytes, already decoded, unlike pub and sig, which stay hex until a test needs them.
  std::string message;
  const char* sig;
};

// Messages of 0, 1, 2 and 64 bytes. Their known signatures check Verify without relying on the
// test's own signing code.
std::vector<Vector> rfcVectors() {
  return {
      {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
}

TEST(Ed25519, RFC8032VectorsVerify) {
  for (const auto& v : rfcVectors()) {
    // Verify takes text, so key and signature go from hex to bytes and then to base64.
    auto st = relsign::Verify({b64(unhex(v.pub))}, v.message, sigText(unhex(v.sig)));
    EXPECT_TRUE(st.has_value()) << v.name << ": " << st.error().message();
  }
}

TEST(Ed25519, OneBitFlipAnywhereFails) {
  for (const auto& v : rfcVectors()) {
    const std::string pub = unhex(v.pub), sig = unhex(v.sig);
    // Every bit of the signature and of the key, and the bits of the first and last message bytes.
    for (size_t bit = 0; bit < sig.size() * 8; ++bit) {
      std::string s = sig;
      // bit / 8 picks the byte and bit % 8 the place in it: bit 13 flips 0x20 in byte 1. The loop
      // covers 64 * 8 = 512 signature bits.
      s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(relsign::Verify({b64(pub)}, v.message, sigText(s)).has_value()) << v.name << " signature bit " << bit;
    }
    for (size_t bit = 0; bit < pub.size() * 8; ++bit) {
      std::string k = pub;
      k[bit / 8] = static_cast<char>(k[bit / 8] ^ (1 << (bit % 8)));
      // A changed key may no longer be a point on the curve, or it may be a different valid point;
      // Verify has to refuse both.
      EXPECT_FALSE(relsign::Verify({b64(k)}, v.message, sigText(sig)).has_value()) << v.name << " key bit " << bit;
    }
    // An empty message has no byte to flip, and size() - 1 would wrap around to a huge index.
    if (v.message.empty()) continue;
    // For the one-byte message both positions are 0, so its bits are simply tried twice.
    for (size_t at : {size_t{0}, v.message.size() - 1}) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string m = v.message;
        m[at] = static_cast<char>(m[at] ^ (1 << bit));
        EXPECT_FALSE(relsign::Verify({b64(pub)}, m, sigText(sig)).has_value()) << v.name << " message byte " << at;
      }
    }
  }
}

// libgcrypt 1.10 reduces S modulo the group order and would accept S + L: a second valid-looking
// signature for the same message, made without the private key.
TEST(Ed25519, RefusesNonCanonicalS) {
  // Little-endian, lowest byte first, which is also how S is stored; the addition below can
  // therefore run from index 0 upwards.
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  for (const auto& v : rfcVectors()) {
    // The first 32 bytes of a signature are R and stay as they are; S takes the last 32.
    std::string sig = unhex(v.sig);
    int carry = 0;
    for (int i = 0; i < 32; ++i) {
      // The cast keeps bytes above 0x7F from turning negative where char is signed. A byte 0xFF
      // plus 0xED makes 0x1EC: 0xEC is stored and 1 is carried. S is below L and L is below 2^253,
      // so the sum fits into 32 bytes and no carry is lost.
      int sum = static_cast<uint8_t>(sig[32 + i]) + kL[i] + carry;
      sig[32 + i] = static_cast<char>(sum & 0xFF);
      carry = sum >> 8;
    }
    auto st = relsign::Verify({b64(unhex(v.pub))}, v.message, sigText(sig));
    ASSERT_FALSE(st.has_value()) << v.name;
    // The refusal has the same text as an ordinary mismatch, not one of its own.
    EXPECT_EQ(st.error().message(), "подпись выпуска не сошлась: ни один доверенный ключ не подошёл");
  }
}

// --- payloads ------------------------------------------------------------------------------------------

const std::string kDomain = "26:zel27-release-signature/v1\n";

// A field is its length in bytes, a colon, the value and a newline that the length leaves out. The
// length keeps field borders apart: "a", "bc" gives "1:a", "2:bc", while "ab", "c" gives "2:ab",
// "1:c". Digests are lowered and the expiry is trimmed, a no-break space included. Other fields go
// in unchanged, so " 1.1" counts 4.
TEST(Payload, FieldEncoding) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"package: kind field and an empty module id",
       relsign::PackagePayload("core-shell", "", "1.0.0", "core-shell.zip", "ABCdef", 0),
       kDomain + "7:package\n" + "10:core-shell\n" + "0:\n" + "5:1.0.0\n" + "14:core-shell.zip\n" + "6:abcdef\n" + "1:0\n"},
      {"manifest: no versions, negative sequence, trimmed expiry, five Cyrillic letters count 10",
       relsign::ManifestPayload("канал", -5, " \t2030-01-02T03:04:05Z\u00a0", "1.0", "", "1.1", {}),
       kDomain + "8:manifest\n" + "10:канал\n" + "2:-5\n" + "20:2030-01-02T03:04:05Z\n" + "3:1.0\n" + "0:\n" + "3:1.1\n" + "1:0\n"},
      {"manifest: versions in list order, status as is",
       relsign::ManifestPayload("stable", 12, "x", "", "", "", {{"1.0", "available"}, {" 1.1", "Blocked"}}),
       kDomain + "8:manifest\n" + "6:stable\n" + "2:12\n" + "1:x\n" + "0:\n" + "0:\n" + "0:\n" + "1:2\n" + "3:1.0\n" +
           "9:available\n" + "4: 1.1\n" + "7:Blocked\n"},
      {"launcher: count, then name, lowered digest, size per file",
       relsign::LauncherPayload("0.2.55", {{"zel27-launcher.exe", "AB12", 1234567890123}, {"readme.txt", "", -1}}),
       kDomain + "8:launcher\n" + "6:0.2.55\n" + "1:2\n" + "18:zel27-launcher.exe\n" + "4:ab12\n" + "13:1234567890123\n" +
           "10:readme.txt\n" + "0:\n" + "2:-1\n"},
      {"launcher: no files", relsign::LauncherPayload("", {}), kDomain + "8:launcher\n" + "0:\n" + "1:0\n"},
  };
  // Compared as whole strings, because a signature covers each byte: a change in field order, a
  // count or a newline would make existing signatures fail.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// --- Verify and Missing --------------------------------------------------------------------------------

TEST(Verify, FailureTextsInOrder) {
  const Signer signer = releaseSigner();
  const std::string payload = relsign::PackagePayload("p", "m", "1.0", "p.zip", "00", 1);
  const std::string good = signer.sign(payload);
  // One byte short of the 64 that a signature needs, but valid base64, so that only the length
  // check can refuse it.
  const std::string b64of63 = b64(std::string(63, 'x'));
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    std::string signature;
    const char* want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"valid, white space around it", {signer.pub}, "  \t" + good + "\n", ""},
      {"blank accepted by Verify alone", {signer.pub}, " \t\n", ""},
      {"blank with no keys", {}, "", ""},
      {"upper-case prefix", {signer.pub}, "ED25519:" + good.substr(8), "подпись выпуска не сошлась: неизвестный алгоритм подписи"},
      {"other algorithm", {signer.pub}, "rsa:" + good.substr(8), "подпись выпуска не сошлась: неизвестный алгоритм подписи"},
      {"not base64", {signer.pub}, "ed25519:***", "подпись выпуска не сошлась: подпись не разбирается как base64"},
      {"63 bytes", {signer.pub}, "ed25519:" + b64of63, "подпись выпуска не сошлась: длина подписи 63, ожидалась 64"},
      {"no keys, valid signature", {}, good, "подпись выпуска не сошлась: доверенных ключей нет, проверить нечем"},
      // With no keys, a malformed signature still reports its own fault first.
      {"no keys, bad prefix", {}, "x" + good, "подпись выпуска не сошлась: неизвестный алгоритм подписи"},
      {"no keys, bad base64", {}, "ed25519:!", "подпись выпуска не сошлась: подпись не разбирается как base64"},
      {"no keys, bad length", {}, "ed25519:" + b64of63, "подпись выпуска не сошлась: длина подписи 63, ожидалась 64"},
      {"only key is not base64", {"%%%"}, good, "подпись выпуска не сошлась: ни один доверенный ключ не подошёл"},
      {"only key has a wrong length", {b64("short")}, good, "подпись выпуска не сошлась: ни один доверенный ключ не подошёл"},
      {"broken keys are skipped", {"", "%%%", signer.pub}, good, ""},
      {"other key", {fixtureKey("decision.pub")}, good, "подпись выпуска не сошлась: ни один доверенный ключ не подошёл"},
      {"second key verifies", {fixtureKey("decision.pub"), signer.pub}, good, ""},
  };
  for (const auto& c : cases) {
    // One payload serves all cases; only the key list and the signature text vary. Cases that
    // reuse the good signature cut its first 8 characters, the length of "ed25519:", to put
    // another prefix there.
    auto st = relsign::Verify(c.trusted, payload, c.signature);
    if (*c.want == '\0') {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // Each failure counts as ErrBadSignature but not as ErrUnsigned, so callers can tell a wrong
    // signature from an absent one.
    EXPECT_TRUE(base::is(st.error(), ErrBadSignature)) << c.name;
    EXPECT_FALSE(base::is(st.error(), ErrUnsigned)) << c.name;
  }
}

// Signs two payloads once, then checks those signatures against payloads built from slightly
// different fields. What the payload builder normalises still verifies; a change to another field
// doesn't.
TEST(Verify, SignedFieldsAndTheirCanonicalForms) {
  const Signer signer = releaseSigner();
  const std::vector<relsign::ManifestVersionFields> versions = {{"1.0", "available"}};
  const std::string manifestSig = signer.sign(relsign::ManifestPayload("stable", 3, "2030-01-01T00:00:00Z", "1.0", "1.0", "latest", versions));
  // Signed with the lower-case digest. "ABCDEF" gives the same payload bytes, so that signature
  // must hold for it.
  const std::string packageSig = signer.sign(relsign::PackagePayload("core", "", "1.0", "core.zip", "abcdef", 10));
  struct Case {
    const char* name;
    std::string payload;
    // Refers to manifestSig or packageSig above, which therefore have to be declared before the
    // cases and outlive them.
    const std::string& signature;
    bool holds;
  };
  const Case cases[] = {
      {"expiry differing only by white space", relsign::ManifestPayload("stable", 3, "\t2030-01-01T00:00:00Z  ", "1.0", "1.0", "latest", versions), manifestSig, true},
      {"sequence changed", relsign::ManifestPayload("stable", 4, "2030-01-01T00:00:00Z", "1.0", "1.0", "latest", versions), manifestSig, false},
      {"channel in another case", relsign::ManifestPayload("Stable", 3, "2030-01-01T00:00:00Z", "1.0", "1.0", "latest", versions), manifestSig, false},
      {"upper-case digest", relsign::PackagePayload("core", "", "1.0", "core.zip", "ABCDEF", 10), packageSig, true},
      {"package id with a trailing blank", relsign::PackagePayload("core ", "", "1.0", "core.zip", "abcdef", 10), packageSig, false},
      {"size changed", relsign::PackagePayload("core", "", "1.0", "core.zip", "abcdef", 11), packageSig, false},
      {"module id filled", relsign::PackagePayload("core", "m", "1.0", "core.zip", "abcdef", 10), packageSig, false},
  };
  for (const auto& c : cases) {
    // Verify sees only payload bytes. "core " with its blank becomes "5:core " instead of
    // "4:core", which is enough to fail.
    EXPECT_EQ(relsign::Verify({signer.pub}, c.payload, c.signature).has_value(), c.holds) << c.name;
  }
}

TEST(Missing, BlankSignatureIsUnsigned) {
  // Blank covers more than ASCII: U+3000, the wide space, is also trimmed away.
  for (const char* blank : {"", " ", "\t\n \u3000"}) {
    auto st = relsign::Missing("пакет core", blank);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "подпись выпуска не сошлась: подписи нет (пакет core)");
    // An unsigned item matches both errors, so code that asks only for ErrBadSignature refuses it
    // as well.
    EXPECT_TRUE(base::is(st.error(), ErrUnsigned));
    EXPECT_TRUE(base::is(st.error(), ErrBadSignature));
  }
  // Missing only asks whether there is text. "x" is no valid signature, yet it passes here and is
  // left for Verify to refuse.
  EXPECT_TRUE(relsign::Missing("решение канала", "x").has_value());
}

// Verify alone accepts a blank signature; this call joins it with the check made by Missing, so a
// caller that needs a signature has to use it.
TEST(RequireAndVerify, RefusesBlankAndBadSignatures) {
  const Signer signer = releaseSigner();
  const std::string payload = relsign::LauncherPayload("1.0", {{"a.exe", "00", 1}});
  EXPECT_TRUE(relsign::RequireAndVerify({signer.pub}, "сведения о загрузчике", payload, signer.sign(payload)).has_value());

  // The text is the one Missing gives, with the caller's description in parentheses.
  auto blank = relsign::RequireAndVerify({signer.pub}, "сведения о загрузчике", payload, "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "подпись выпуска не сошлась: подписи нет (сведения о загрузчике)");
  EXPECT_TRUE(base::is(blank.error(), ErrUnsigned));

  // A genuine signature over a payload with one byte more: it decodes well and fails only in the
  // comparison with the key.
  auto bad = relsign::RequireAndVerify({signer.pub}, "сведения о загрузчике", payload + "x", signer.sign(payload));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::is(bad.error(), ErrBadSignature));
  EXPECT_FALSE(base::is(bad.error(), ErrUnsigned));
}

// --- keys ----------------------------------------------------------------------------------------------

TEST(ParsePublicKey, Errors) {
  struct Case {
    std::string text;
    const char* want;  // empty: success
  };
  const Case cases[] = {
      {" " + fixtureKey("release.pub") + "\n", ""},
      {"", "открытый ключ подписи: пусто"},
      {" \t ", "открытый ключ подписи: пусто"},
      {b64(std::string(31, 'k')), "открытый ключ подписи: 31 байт, ожидались 32"},
      {b64(std::string(33, 'k')), "открытый ключ подписи: 33 байт, ожидались 32"},
  };
  for (const auto& c : cases) {
    auto key = relsign::ParsePublicKey(c.text);
    // An empty want means the key has to parse, so there is no error to read.
    if (*c.want == '\0') {
      EXPECT_TRUE(key.has_value()) << c.text;
    } else {
      ASSERT_FALSE(key.has_value()) << c.text;
      EXPECT_EQ(key.error().message(), c.want);
      // A malformed key is a fault of its own kind and must not look like a failed signature
      // check.
      EXPECT_FALSE(base::is(key.error(), ErrBadSignature));
    }
  }
  // Checked apart from the table because the message ends with the decoder's own text; only the
  // part before it is fixed.
  auto bad = relsign::ParsePublicKey("not base64!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::startsWith(bad.error().message(), "открытый ключ подписи: не разбирается как base64: ")) << bad.error().message();
  EXPECT_EQ(bad.error().causes().size(), 1u);  // the decoder's error stays in the chain
}

// Channel decisions and releases each have their own key list. If the two held the same key, one
// private key could sign for both.
TEST(TrustedKeys, OneKeyPerListAndTheyDiffer) {
  const auto& decision = relsign::decisionTrustedKeys();
  const auto& release = relsign::releaseTrustedKeys();
  // The sizes are asserted first because the lines below read element 0.
  ASSERT_EQ(decision.size(), 1u);
  ASSERT_EQ(release.size(), 1u);
  // Verify skips keys it can't parse without naming them, so a typo in a built-in key would
  // otherwise show up only as a signature that matches no key.
  EXPECT_TRUE(relsign::ParsePublicKey(decision[0]).has_value());
  EXPECT_TRUE(relsign::ParsePublicKey(release[0]).has_value());
  EXPECT_NE(decision[0], release[0]);
}

}  // namespace
