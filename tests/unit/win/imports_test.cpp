// The launcher executable imports only kernel32's basics and the C runtime of its own: every other
// Windows function of ours is bound by name at its first call. What the statically linked
// third-party libraries import is listed here by name, so that a direct call of ours to one of
// those DLLs shows up as an import outside the list.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "support/peer.h"

namespace {

using importTable = std::map<std::string, std::set<std::string>>;  // DLL (lower case) -> functions

// Reads the import directory of a PE32+ file.
importTable readImports(const std::string& bytes) {
  importTable out;
  auto at = [&](size_t off, size_t n) -> const char* {
    if (off + n > bytes.size()) throw std::runtime_error("PE file cut short");
    return bytes.data() + off;
  };
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, at(0, sizeof dos), sizeof dos);
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, at(dos.e_lfanew, sizeof nt), sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    throw std::runtime_error("not a PE32+ file");
  }
  size_t sections = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
  auto fileOffset = [&](uint32_t rva) -> size_t {
    for (int i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER s;
      std::memcpy(&s, at(sections + i * sizeof s, sizeof s), sizeof s);
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData)) {
        return rva - s.VirtualAddress + s.PointerToRawData;
      }
    }
    throw std::runtime_error("RVA outside every section");
  };
  auto cString = [&](uint32_t rva) { return std::string(at(fileOffset(rva), 1)); };
  uint32_t dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  if (dir == 0) return out;
  for (size_t d = fileOffset(dir);; d += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR desc;
    std::memcpy(&desc, at(d, sizeof desc), sizeof desc);
    if (desc.Name == 0) break;
    auto& fns = out[base::asciiLower(cString(desc.Name))];
    uint32_t thunks = desc.OriginalFirstThunk != 0 ? desc.OriginalFirstThunk : desc.FirstThunk;
    for (size_t t = fileOffset(thunks);; t += sizeof(uint64_t)) {
      uint64_t entry;
      std::memcpy(&entry, at(t, sizeof entry), sizeof entry);
      if (entry == 0) break;
      if (entry & IMAGE_ORDINAL_FLAG64) {
        fns.insert("#" + std::to_string(entry & 0xFFFF));
      } else {
        fns.insert(cString(static_cast<uint32_t>(entry) + 2));  // past the hint
      }
    }
  }
  return out;
}

TEST(Imports, OnlyKernelBasicsAndWhatTheStaticLibrariesBringIn) {
  auto exe = base::fs::readFile(base::narrow(testing_support::binaryDir()) + "\\zel27-launcher.exe");
  ASSERT_TRUE(exe) << exe.error().message();
  importTable imports = readImports(*exe);
  ASSERT_TRUE(imports.count("kernel32.dll"));
  // The kernel32 functions of the Windows layer that nothing else in the program calls.
  for (const char* fn : {"CreateMutexW", "OpenMutexW", "CreateEventW", "EnumResourceNamesW", "CreateNamedPipeW",
                         "ConnectNamedPipe", "ProcessIdToSessionId"}) {
    EXPECT_FALSE(imports["kernel32.dll"].count(fn)) << "kernel32!" << fn << " is imported: call it through win";
  }

  // DLLs beyond kernel32 and the C runtime, with everything the third-party libraries call in
  // them: libgcrypt's Windows entropy gatherer (the registry), libgpg-error (the user name). Their
  // user32 and Winsock functions are delay-loaded (the executable's link in CMakeLists.txt): a
  // process that imports user32 pays for its initialisation at every start.
  const importTable thirdParty = {
      {"advapi32.dll", {"RegCloseKey", "RegOpenKeyExA", "RegQueryValueExA", "GetUserNameW"}},
  };
  for (const char* dll : {"user32.dll", "ws2_32.dll"}) {
    EXPECT_FALSE(imports.count(dll)) << "imports " << dll << ": add what calls it to the delay-loaded functions";
  }
  for (const auto& [dll, fns] : imports) {
    if (dll == "kernel32.dll" || dll == "msvcrt.dll") continue;
    auto allowed = thirdParty.find(dll);
    if (allowed == thirdParty.end()) {
      ADD_FAILURE() << "imports " << dll << ": bind its functions by name (win/bind.h)";
      continue;
    }
    for (const auto& fn : fns) {
      EXPECT_TRUE(allowed->second.count(fn)) << dll << "!" << fn << " is imported: bind it by name (win/bind.h)";
    }
  }
}

}  // namespace
