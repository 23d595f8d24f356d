// A helper of the unit tests (header only, Windows): a directory junction, for the tests that check
// that deleting and copying never follow a link out of the tree.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/text.h"

namespace testing_support {

namespace detail {

inline bool isReparsePoint(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The mount point written into the new directory itself; "" when it took.
inline std::string setMountPoint(const std::wstring& link, const std::wstring& target) {
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fmt::format("open: code {}", GetLastError());
  const std::wstring sub = L"\\??\\" + target;
  // REPARSE_DATA_BUFFER of a mount point: tag, length, reserved, four offsets, the two names.
  std::string buf(16 + (sub.size() + 1 + target.size() + 1) * 2, '\0');
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<char>(v & 0xFF);
    buf[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);
  put16(10, sub.size() * 2);
  put16(12, (sub.size() + 1) * 2);
  put16(14, target.size() * 2);
  std::memcpy(buf.data() + 16, sub.c_str(), (sub.size() + 1) * 2);
  std::memcpy(buf.data() + 16 + (sub.size() + 1) * 2, target.c_str(), (target.size() + 1) * 2);
  DWORD got = 0;
  const BOOL ok =
      DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr);
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (ok && isReparsePoint(link)) return "";
  return fmt::format("FSCTL_SET_REPARSE_POINT: code {}", code);
}

// The command interpreter's own way; "" when it made one.
inline std::string mklinkJunction(const std::wstring& link, const std::wstring& target) {
  wchar_t sys[MAX_PATH];
  GetSystemDirectoryW(sys, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(sys) + L"\\cmd.exe\" /c mklink /J \"" + link + L"\" \"" + target + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return isReparsePoint(link) ? "" : "mklink /J made no junction";
}

}  // namespace detail

// Makes link (a directory that does not exist yet) a junction to target: by writing the mount point
// itself, else with "mklink /J". "" on success; else why no junction could be made, and link is gone
// again (Wine 8 supports neither way, so a test skips on that).
inline std::string makeJunction(const std::string& link, const std::string& target) {
  const std::wstring l = base::wide(link), t = base::wide(target);
  if (!CreateDirectoryW(l.c_str(), nullptr)) return fmt::format("mkdir: code {}", GetLastError());
  const std::string direct = detail::setMountPoint(l, t);
  if (direct.empty()) return "";
  RemoveDirectoryW(l.c_str());
  const std::string shell = detail::mklinkJunction(l, t);
  if (shell.empty()) return "";
  RemoveDirectoryW(l.c_str());
  return direct + "; " + shell;
}

}  // namespace testing_support
