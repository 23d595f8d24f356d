// Version texts: the order is antisymmetric and reflexive for any two texts.
#include "model/version.h"
#include "fuzz.h"

// Splits the input into up to three texts and checks that the comparison's signs agree between
// every order it tries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::fields(fuzz::text(data, size), 3);
  const std::string& a = f[0];
  const std::string b = f.size() > 1 ? f[1] : std::string();
  const int ab = model::compareVersions(a, b);
  const int ba = model::compareVersions(b, a);
  FUZZ_CHECK((ab > 0) == (ba < 0) && (ab == 0) == (ba == 0));
  FUZZ_CHECK(model::compareVersions(a, a) == 0);
  (void)model::splitVersionSuffix(a);
  if (f.size() > 2) {
    const int bc = model::compareVersions(b, f[2]);
    const int ac = model::compareVersions(a, f[2]);
    // Transitivity: with a <= b and b <= c, a must not sort after c; other sign combinations are
    // not tested.
    if (ab <= 0 && bc <= 0) FUZZ_CHECK(ac <= 0);
  }
  return 0;
}
