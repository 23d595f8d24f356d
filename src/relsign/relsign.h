// relsign: signed release payloads and their Ed25519 verification.
//
// The launcher acts only on release data that the release authority signed: the channel decision of a
// release manifest, every package entry of a manifest and the launcher's own release document. Each is
// reduced to a canonical byte string (the payload) and checked against the trusted public keys built
// into the program. Nothing here signs. Ed25519 (RFC 8032, no pre-hash, no context) and SHA-512 come
// from libgcrypt; verification is strict (a non-canonical S is refused).
//
// Pure functions without state; any thread may call them. Errors are values: every verification
// failure wraps ErrBadSignature, a missing signature wraps ErrUnsigned (which counts as
// ErrBadSignature too).
//
// Callers use RequireAndVerify: Verify alone accepts a blank signature.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace relsign {

// Every verification failure wraps this one.
inline constexpr base::Sentinel ErrBadSignature{"подпись выпуска не сошлась"};
// A signature is required and the text is blank.
inline constexpr base::Sentinel ErrUnsigned{"подпись выпуска не сошлась: подписи нет", &ErrBadSignature};

// The signed part of one available version of a manifest.
struct ManifestVersionFields {
  std::string Version;
  std::string Status;
};

// The signed part of one launcher file.
struct FileFields {
  std::string Name;
  std::string SHA256;  // hexadecimal; signed in lower case
  int64_t Size = 0;
};

// One field: decimal byte length, ":", the bytes, "\n".
void writeField(std::string& out, std::string_view field);

// The channel decision of a manifest. expiresAt is signed without the white space around it; every
// other text as is.
std::string ManifestPayload(std::string_view channel, int64_t sequence, std::string_view expiresAt,
                            std::string_view minimumAllowedVersion, std::string_view recommendedVersion,
                            std::string_view defaultVersionChoice, const std::vector<ManifestVersionFields>& versions);
// One package entry of a manifest; the digest is signed in lower case.
std::string PackagePayload(std::string_view packageID, std::string_view moduleID, std::string_view version,
                           std::string_view filename, std::string_view sha256, int64_t size);
// The launcher release document: its version and files.
std::string LauncherPayload(std::string_view version, const std::vector<FileFields>& files);

using PublicKey = std::array<uint8_t, 32>;

// The 32-byte key of its base64 text (white space around it ignored).
base::Result<PublicKey> ParsePublicKey(std::string_view text);

// Checks "ed25519:<base64>" over the payload with the trusted keys in order; success when one key
// verifies, and also when the signature text is blank (see RequireAndVerify). Keys that do not parse
// are skipped.
base::Status Verify(const std::vector<std::string>& trusted, std::string_view payload, std::string_view signature);

// ErrUnsigned "(what)" when the signature text is blank.
base::Status Missing(std::string_view what, std::string_view signature);

// The one check callers make: the signature must be there (Missing) and must hold (Verify).
base::Status RequireAndVerify(const std::vector<std::string>& trusted, std::string_view what, std::string_view payload,
                              std::string_view signature);

// The keys built into the program (build settings): the one that signs channel decisions, and the
// one that signs package entries and launcher releases.
const std::vector<std::string>& decisionTrustedKeys();
const std::vector<std::string>& releaseTrustedKeys();

}  // namespace relsign
