// The icon-file reader of the tray pictures: every frame it lists lies inside the bytes, and the
// frame it picks is one of them.
#include "fuzz.h"
#include "ui/ico.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  const auto frames = ui::parseICO(bytes);
  for (const auto& f : frames) {
    FUZZ_CHECK(!f.Data.empty() && f.Data.data() >= data && f.Data.data() + f.Data.size() <= data + size);
    FUZZ_CHECK(f.Width >= 1 && f.Width <= 256 && f.Height >= 1 && f.Height <= 256);
  }
  for (int wanted : {16, 20, 24, 32, 256}) {
    auto pick = ui::pickICOFrame(frames, wanted);
    FUZZ_CHECK(pick.has_value() == !frames.empty());
  }
  return 0;
}
