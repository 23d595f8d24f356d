// Signed launcher release documents for the self-update tests (header only): signed with the test
// keys of tests/fixtures/keys through libgcrypt, independently of the launcher's verifier.
#pragma once

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_tree.h"
#include "base/sha256.h"
#include "base/text.h"
#include "relsign/relsign.h"
#include "selfmaint/release.h"
#include "support/signing.h"
#include "support/testing.h"

namespace selfupdate_fixture {

inline std::string sign(const char* keyFile, std::string_view payload) {
  return testing_support::signWithFixtureKey(keyFile, payload);
}

inline std::string sha256Hex(std::string_view bytes) {
  base::initCrypto();
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, bytes.data(), bytes.size());
  return base::hexLower(digest, sizeof digest);
}

// A release of one file with the given bytes, signed with keyFile.
inline selfmaint::launcherRelease release(const std::string& version, const std::string& name, const std::string& bytes,
                                          const std::string& baseURL, const char* keyFile = "release.key") {
  selfmaint::launcherRelease r;
  r.schema_version = 1;
  r.version = version;
  r.files = std::vector<selfmaint::launcherFile>{{name, sha256Hex(bytes), static_cast<int64_t>(bytes.size())}};
  r.base_url = baseURL;
  std::vector<relsign::FileFields> files;
  for (const auto& f : r.files) files.push_back({f.name, f.sha256, f.size});
  r.signature = sign(keyFile, relsign::LauncherPayload(r.version, files));
  return r;
}

inline std::string documentText(const selfmaint::launcherRelease& r) {
  return base::json::dump(base::json::encode(r), base::json::Style::indented);
}

}  // namespace selfupdate_fixture
