/*
 * Builds the exact byte strings that release signatures cover and checks Ed25519 signatures over
 * them. A caller makes a payload with one of the payload functions, picks a key list and passes
 * both with the signature text to RequireAndVerify, which accepts when one key matches. The
 * payload layout is a contract with the signing side: a changed field, order or normalisation
 * makes existing signatures fail.
 */
#include "relsign/relsign.h"

#include <gcrypt.h>

#include "base/sha256.h"
#include "base/text.h"
#include "build_settings.h"

namespace relsign {

namespace {

// First field of each payload, followed by the kind ("manifest", "package" or "launcher"), so a
// signature made for one kind does not match another.
constexpr std::string_view kDomain = "zel27-release-signature/v1";
constexpr std::string_view kPrefix = "ed25519:";
constexpr size_t kSignatureSize = 64;
constexpr size_t kKeySize = 32;

void writeInt(std::string& out, int64_t v) { writeField(out, std::to_string(v)); }

// Lower case for the letters A-Z only: the signed form of a hexadecimal digest.
std::string lowerHex(std::string_view s) { return base::asciiLower(s); }

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 5.1.7: S must lie in 0 <= S < L. libgcrypt reduces S modulo L instead of refusing it,
// which would let anyone turn one valid signature into others (S + L, S + 2L, ...).
bool canonicalScalar(const uint8_t* s) {
  // The numbers are little-endian, so the comparison starts at the last, most significant byte.
  // With 0x0f there S is below L at once, with 0x11 above it; 0x10 leaves the decision to the
  // lower bytes.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // S == L
}

// Releases its expression on each return path, including the early ones in ed25519Verify.
struct Sexp {
  gcry_sexp_t p = nullptr;
  ~Sexp() {
    if (p) gcry_sexp_release(p);
  }
};

// The first 32 bytes of sig are R and the last 32 are S. The caller must have checked that there
// are 64.
bool ed25519Verify(const PublicKey& key, std::string_view payload, const uint8_t* sig) {
  if (!canonicalScalar(sig + 32)) return false;
  base::initCrypto();
  Sexp k, s, d;
  // "%b" consumes an int length and then a pointer, so the lengths must be passed as int and in
  // that order.
  if (gcry_sexp_build(&k.p, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", static_cast<int>(kKeySize),
                      key.data()) != 0) {
    return false;
  }
  if (gcry_sexp_build(&s.p, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, sig, 32, sig + 32) != 0) return false;
  // The payload goes in unhashed, because Ed25519 applies SHA-512 itself.
  if (gcry_sexp_build(&d.p, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))", static_cast<int>(payload.size()),
                      payload.data()) != 0) {
    return false;
  }
  return gcry_pk_verify(s.p, d.p, k.p) == 0;
}

// The list of one build setting: its key, or no key at all when the setting was left blank.
std::vector<std::string> keyList(std::string_view setting) {
  if (base::isBlank(setting)) return {};
  return {base::trimmed(setting)};
}

}  // namespace

// The byte length in front keeps field borders unambiguous: "ab", "c" gives "2:ab\n1:c\n" but "a",
// "bc" gives "1:a\n2:bc\n". Even a field that contains a line break cannot pass for two. A
// non-ASCII character counts as its several bytes.
void writeField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += '\n';
}

std::string ManifestPayload(std::string_view channel, int64_t sequence, std::string_view expiresAt,
                            std::string_view minimumAllowedVersion, std::string_view recommendedVersion,
                            std::string_view defaultVersionChoice, const std::vector<ManifestVersionFields>& versions) {
  std::string out;
  writeField(out, kDomain);
  writeField(out, "manifest");
  writeField(out, channel);
  writeInt(out, sequence);
  // Trimmed here, so spaces around the expiry do not change the payload; the other texts go in as
  // given.
  writeField(out, base::trimSpace(expiresAt));
  writeField(out, minimumAllowedVersion);
  writeField(out, recommendedVersion);
  writeField(out, defaultVersionChoice);
  // The count comes before the list, so the number of entries is signed too.
  writeInt(out, static_cast<int64_t>(versions.size()));
  for (const auto& v : versions) {
    writeField(out, v.Version);
    writeField(out, v.Status);
  }
  return out;
}

std::string PackagePayload(std::string_view packageID, std::string_view moduleID, std::string_view version,
                           std::string_view filename, std::string_view sha256, int64_t size) {
  std::string out;
  writeField(out, kDomain);
  writeField(out, "package");
  writeField(out, packageID);
  writeField(out, moduleID);
  writeField(out, version);
  writeField(out, filename);
  // A digest written in upper case gives the same payload as one in lower case.
  writeField(out, lowerHex(sha256));
  writeInt(out, size);
  return out;
}

std::string LauncherPayload(std::string_view version, const std::vector<FileFields>& files) {
  std::string out;
  writeField(out, kDomain);
  writeField(out, "launcher");
  writeField(out, version);
  writeInt(out, static_cast<int64_t>(files.size()));
  // Files are taken in the order given, so the caller must use the order that was signed.
  for (const auto& f : files) {
    writeField(out, f.Name);
    writeField(out, lowerHex(f.SHA256));
    writeInt(out, f.Size);
  }
  return out;
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  if (t.empty()) return base::errorf("открытый ключ подписи: {}", base::Error("пусто"));
  auto raw = base::base64Decode(t);
  if (!raw) {
    return base::errorf("открытый ключ подписи: {}", base::errorf("не разбирается как base64: {}", raw.error()));
  }
  // Checked before the copy below, which writes as many bytes as were decoded into an array of
  // fixed size.
  if (raw->size() != kKeySize) return base::errorf("открытый ключ подписи: {} байт, ожидались {}", raw->size(), kKeySize);
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

// Expects "ed25519:" followed by the base64 of 64 bytes. A blank signature returns success here,
// so callers that need one go through RequireAndVerify.
base::Status Verify(const std::vector<std::string>& trusted, std::string_view payload, std::string_view signature) {
  std::string_view sig = base::trimSpace(signature);
  if (sig.empty()) return {};
  if (!base::startsWith(sig, kPrefix)) return base::errorf("{}: неизвестный алгоритм подписи", ErrBadSignature);
  auto raw = base::base64Decode(sig.substr(kPrefix.size()));
  if (!raw) return base::errorf("{}: подпись не разбирается как base64", ErrBadSignature);
  if (raw->size() != kSignatureSize) {
    return base::errorf("{}: длина подписи {}, ожидалась {}", ErrBadSignature, raw->size(), kSignatureSize);
  }
  if (trusted.empty()) return base::errorf("{}: доверенных ключей нет, проверить нечем", ErrBadSignature);
  const auto* bytes = reinterpret_cast<const uint8_t*>(raw->data());
  for (const std::string& text : trusted) {
    auto key = ParsePublicKey(text);
    // A key that does not parse is skipped so that the remaining ones still get their turn; if
    // none is usable, the final error is returned.
    if (!key) continue;
    if (ed25519Verify(*key, payload, bytes)) return {};
  }
  return base::errorf("{}: ни один доверенный ключ не подошёл", ErrBadSignature);
}

base::Status Missing(std::string_view what, std::string_view signature) {
  if (!base::isBlank(signature)) return {};
  return base::errorf("{} ({})", ErrUnsigned, what);
}

base::Status RequireAndVerify(const std::vector<std::string>& trusted, std::string_view what, std::string_view payload,
                              std::string_view signature) {
  // Must come before Verify, which does not report a blank signature.
  TRY(Missing(what, signature));
  return Verify(trusted, payload, signature);
}

const std::vector<std::string>& decisionTrustedKeys() {
  // Built on the first call, with initialisation guarded by the language, and kept until the
  // program ends, so the reference stays valid. A blank setting gives an empty list, and Verify
  // then refuses any signature that is not blank.
  static const std::vector<std::string> keys = keyList(build::kDecisionTrustedKey);
  return keys;
}

const std::vector<std::string>& releaseTrustedKeys() {
  // Kept apart from the decision keys; the caller chooses which list a signature is checked
  // against.
  static const std::vector<std::string> keys = keyList(build::kReleaseTrustedKey);
  return keys;
}

}  // namespace relsign
