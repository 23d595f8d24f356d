// A DLL the DLL-search tests plant beside a launcher under the names of system libraries. Loaded
// into a process, it leaves "<its file name>.loaded" in the folder ZEL27_MARKER_DIR names and then
// refuses to load, so that the process goes on with the real library where one exists.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t dir[MAX_PATH], module[MAX_PATH], marker[2 * MAX_PATH + 16];
  DWORD n = GetEnvironmentVariableW(L"ZEL27_MARKER_DIR", dir, MAX_PATH);
  DWORD m = GetModuleFileNameW(self, module, MAX_PATH);
  if (n == 0 || n >= MAX_PATH || m == 0 || m >= MAX_PATH) return FALSE;
  const wchar_t* name = module;
  for (const wchar_t* p = module; *p; ++p) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  lstrcpyW(marker, dir);
  lstrcatW(marker, L"\\");
  lstrcatW(marker, name);
  lstrcatW(marker, L".loaded");
  HANDLE h = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(h, module, (DWORD)(lstrlenW(module) * sizeof(wchar_t)), &written, NULL);
    CloseHandle(h);
  }
  return FALSE;
}
