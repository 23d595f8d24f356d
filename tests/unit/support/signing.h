// The unit tests' own Ed25519 signer (header only; the launcher itself never signs): libgcrypt from a
// 32-byte seed, or from one of the test keys under tests/fixtures/keys.
#pragma once

#include <gcrypt.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/testing.h"

namespace testing_support {

// The raw 64-byte signature (R then S).
inline std::string signRaw(std::string_view seed, std::string_view payload) {
  base::initCrypto();
  gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
  EXPECT_EQ(gcry_sexp_build(&key, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                            static_cast<int>(seed.size()), seed.data()), 0);
  EXPECT_EQ(gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                            static_cast<int>(payload.size()), payload.data()), 0);
  EXPECT_EQ(gcry_pk_sign(&sig, data, key), 0);
  std::string out;
  for (const char* token : {"r", "s"}) {
    gcry_sexp_t part = gcry_sexp_find_token(sig, token, 0);
    size_t n = 0;
    const char* p = gcry_sexp_nth_data(part, 1, &n);
    EXPECT_EQ(n, 32u);
    out.append(p, n);
    gcry_sexp_release(part);
  }
  gcry_sexp_release(sig);
  gcry_sexp_release(data);
  gcry_sexp_release(key);
  return out;
}

// The trimmed text of a file under tests/fixtures/keys.
inline std::string fixtureKey(std::string_view file) {
  auto text = base::fs::readFile(sourcePath("tests/fixtures/keys/" + std::string(file)));
  EXPECT_TRUE(text.has_value()) << file;
  return text ? base::trimmed(*text) : std::string();
}

// "ed25519:" and the base64 signature of the payload with the private test key in keyFile.
inline std::string signWithFixtureKey(std::string_view keyFile, std::string_view payload) {
  std::string seed = base::base64Decode(fixtureKey(keyFile)).value_or("");
  return "ed25519:" + base::base64Encode(signRaw(seed, payload));
}

}  // namespace testing_support
