// The ZIP reader: the central directory, then each entry's stream, with a cap on what is inflated.
#include "base/fs.h"
#include "archive/zip.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::inputFile(fuzz::text(data, size));
  auto archive = archive::zip::Archive::open(path);
  if (!archive) return 0;
  // A small input may declare gigabytes: read at most this much of all entries together.
  size_t budget = size_t(1) << 20;
  for (const archive::zip::Entry& e : archive->entries()) {
    if (budget == 0) break;
    auto reader = archive->open(e);
    if (!reader) continue;
    while (budget > 0) {
      auto chunk = reader->next();
      if (!chunk || chunk->empty()) break;
      budget -= std::min(budget, chunk->size());
    }
  }
  if (!archive->entries().empty()) (void)archive->readAll(archive->entries().front(), 1 << 20);
  return 0;
}
