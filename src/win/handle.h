// win: scoped owners of Windows handles, one per handle kind. Every package above win holds these kinds
// of handles through these owners and closes none of them itself: the close calls (CloseHandle,
// DestroyIcon, DeleteObject, DeleteDC, DestroyMenu, UnmapViewOfFile) are made here. (WinHTTP handles and registry keys
// have their owners in net and register.) The one exception is base, which lies below win
// (src/LAYERS) and so cannot use it: base::fs::File closes the file it owns, and base/fs.cpp closes
// the handles it opens for a single call before that call returns. Move-only; an owner is used by
// one thread at a time.
#pragma once

#include <windows.h>

namespace win {

// The closing wrappers (win.h); each does nothing for an empty handle.
void CloseHandle(HANDLE handle);
void DestroyIcon(HICON icon);
void DeleteObject(HGDIOBJ object);
void DeleteDC(HDC dc);
void DestroyMenu(HMENU menu);
void UnmapViewOfFile(const void* view);

template <class Traits>
class Scoped {
 public:
  using type = typename Traits::type;

  Scoped() = default;
  explicit Scoped(type h) : h_(h) {}
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  Scoped(Scoped&& other) noexcept : h_(other.release()) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Scoped() { reset(); }

  type get() const { return h_; }
  explicit operator bool() const { return Traits::valid(h_); }
  // Gives the handle up without closing it.
  type release() {
    type h = h_;
    h_ = type{};
    return h;
  }
  // Closes the held handle (if any) and holds `h` instead.
  void reset(type h = type{}) {
    type old = h_;
    h_ = h;
    if (Traits::valid(old) && old != h) Traits::close(old);
  }

 private:
  type h_{};
};

namespace detail {
struct kernelTraits {
  using type = HANDLE;
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { win::CloseHandle(h); }
};
struct iconTraits {
  using type = HICON;
  static bool valid(HICON h) { return h != nullptr; }
  static void close(HICON h) { win::DestroyIcon(h); }
};
template <class H>
struct gdiTraits {
  using type = H;
  static bool valid(H h) { return h != nullptr; }
  static void close(H h) { win::DeleteObject(h); }
};
struct dcTraits {
  using type = HDC;
  static bool valid(HDC h) { return h != nullptr; }
  static void close(HDC h) { win::DeleteDC(h); }
};
struct menuTraits {
  using type = HMENU;
  static bool valid(HMENU h) { return h != nullptr; }
  static void close(HMENU h) { win::DestroyMenu(h); }
};
struct viewTraits {
  using type = const void*;
  static bool valid(const void* v) { return v != nullptr; }
  static void close(const void* v) { win::UnmapViewOfFile(v); }
};
}  // namespace detail

// A kernel object (mutex, event, file, pipe): CloseHandle.
using Handle = Scoped<detail::kernelTraits>;
// An icon made by LoadImage or CreateIconFromResourceEx: DestroyIcon.
using Icon = Scoped<detail::iconTraits>;
// A GDI object (brush, pen, font, bitmap): DeleteObject. Deselect it from every DC first.
template <class H>
using GdiObject = Scoped<detail::gdiTraits<H>>;
// A memory device context from CreateCompatibleDC: DeleteDC.
using MemoryDC = Scoped<detail::dcTraits>;
// A menu from CreatePopupMenu: DestroyMenu.
using Menu = Scoped<detail::menuTraits>;
// A view of a file mapping from MapViewOfFile: UnmapViewOfFile.
using MappedView = Scoped<detail::viewTraits>;

}  // namespace win
