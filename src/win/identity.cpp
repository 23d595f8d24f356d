/*
 * Answers two questions by asking Windows itself. To tell whether a file is the running program,
 * it maps the file as an image and hands that view, with the process's own module, to ntdll. The
 * folder question goes first to the process's services and, when they supply no function for it,
 * to the shell. Failures come back as base::Error values built from the Windows code.
 */
#include "win/identity.h"

#include <shlobj.h>

#include "base/services.h"
#include "base/text.h"
#include "win/bind.h"
#include "win/handle.h"

namespace win {

namespace {

// NTSTATUS NtAreMappedFilesTheSame(PVOID, PVOID): not in the SDK headers the build uses.
using areMappedFilesTheSame = LONG(PVOID file1MappedAsAnImage, PVOID file2MappedAsFile);
const Proc<areMappedFilesTheSame> pNtAreMappedFilesTheSame{L"ntdll.dll", "NtAreMappedFilesTheSame"};
const Proc<decltype(::SHGetKnownFolderPath)> pSHGetKnownFolderPath{L"shell32.dll", "SHGetKnownFolderPath"};
const Proc<decltype(::CoTaskMemFree)> pCoTaskMemFree{L"ole32.dll", "CoTaskMemFree"};

constexpr LONG kStatusSuccess = 0;
// FOLDERID_ProgramFiles, {905E63B6-C1BF-494E-B29C-65B732D3D21A}: written here, so that nothing links
// the SDK's GUID library for it.
constexpr GUID kProgramFilesFolder = {0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};

// Reads the code before building any string, since other work could overwrite it; call this
// straight after the failing call.
base::Error lastError(std::string_view what) {
  DWORD code = GetLastError();
  return base::winError(code, std::string(what) + ": " + base::systemMessage(code));
}

}  // namespace

base::Result<bool> IsRunningImage(HANDLE file) {
  // SEC_IMAGE makes Windows check the executable format here, so a file that is no program ends in
  // an error, not in false.
  Handle mapping(CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr));
  if (!mapping) return base::errorf("отобразить файл как программу: {}", lastError("CreateFileMapping"));
  // Declared after the mapping, so it is unmapped before the mapping handle closes.
  MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  if (!view) return base::errorf("отобразить файл как программу: {}", lastError("MapViewOfFile"));
  // Any status but success (STATUS_NOT_SAME_DEVICE for another file) means "not the same file".
  const LONG status = pNtAreMappedFilesTheSame(GetModuleHandleW(nullptr), const_cast<void*>(view.get()));
  return status == kStatusSuccess;
}

base::Result<std::string> ProgramFilesFolder() {
  if (auto s = base::currentServices(); s->programFiles) return s->programFiles();
  return KnownProgramFilesFolder();
}

base::Result<std::string> KnownProgramFilesFolder() {
  PWSTR path = nullptr;
  const HRESULT hr = pSHGetKnownFolderPath(kProgramFilesFolder, 0, nullptr, &path);
  std::string folder;
  if (SUCCEEDED(hr) && path != nullptr) folder = base::narrow(path);
  // The shell leaves the buffer to the caller, so it is freed before the failure check can return,
  // and after the text is copied.
  if (path != nullptr) pCoTaskMemFree(path);
  if (FAILED(hr)) {
    // The unsigned cast prints the familiar form: E_ACCESSDENIED shows as 0x80070005, not as a
    // negative number.
    return base::winError(static_cast<uint32_t>(hr), fmt::format("каталог Program Files не известен системе: 0x{:08X}",
                                                                 static_cast<uint32_t>(hr)));
  }
  // A success with a null path also ends here, because the folder is then still empty.
  if (base::isBlank(folder)) return base::Error("каталог Program Files не известен системе");
  return folder;
}

}  // namespace win
