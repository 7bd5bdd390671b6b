// VeluneSkin: the installer's skin plug-in. No C run-time and no entry routine: the only static imports
// are four kernel32 functions; user32 and gdi32 are bound by name on the first export call, Direct2D and
// DirectWrite on the first paint. The first call asks the installer to keep the plug-in loaded, since
// skinned windows call into it until they are destroyed. Everything runs on the installer's UI thread,
// so the one process-wide state needs no lock.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// (windows.h first: the headers below rely on its types)
#include <commctrl.h>
#include <d2d1.h>
#include <dwrite.h>
#include <nsis/pluginapi.h>

#include "skin_math.h"

using namespace zephra_desktop::installer_skin;

// The linker's symbol for this module's own base address, which is its module handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;

// The compiler may emit calls to these for struct copies and zeroing; there is no C run-time to supply
// them. The loops must not be turned back into calls to themselves.
extern "C" {
// Fills n bytes one at a time and returns dst; with n of 0 the loop test fails at once and nothing
// is written.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memset(void* dst, int value, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    // The test reads n before the decrement, so n = 3 runs the body three times; the wrap of n
    // past zero happens only after the final failing test and is never used.
    while (n-- != 0) {
        *d++ = static_cast<unsigned char>(value);
    }
    return dst;
}
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memcpy(void* dst, const void* src,
                                                                           size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    while (n-- != 0) {
        *d++ = *s++;
    }
    return dst;
}
// Copies forward when the destination lies below the source and backward otherwise, so bytes of an
// overlapping region are read before they are overwritten.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memmove(void* dst, const void* src,
                                                                            size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (d < s) {
        while (n-- != 0) {
            *d++ = *s++;
        }
    } else {
        while (n-- != 0) {
            // After the test n is already one lower, so this indexes from the last byte down; with
            // dst = src + 1 and n = 3 it copies s[2], then s[1], then s[0] into d[2], d[1], d[0].
            d[n] = s[n];
        }
    }
    return dst;
}
}

namespace {

// Two levels so the argument is macro-expanded before it is stringized: on builds where a listed
// name is a macro for another function, the string bound by GetProcAddress is the expanded export
// name, matching the member that the same expansion declares.
#define SKIN_STR2(f) #f
#define SKIN_STR(f) SKIN_STR2(f)

// Bound in this order; the pointer-sized window-long functions stand in for GetWindowLongW and
// SetWindowLongW on 64-bit builds (on 32-bit builds the names are the same functions).
// clang-format off
#define SKIN_USER32(X)                                                                            \
    X(GetClientRect) X(GetWindowRect) X(SetWindowPos) X(GetWindowLongPtrW) X(SetWindowLongPtrW)   \
    X(GetPropW) X(SetPropW) X(RemovePropW) X(CallWindowProcW) X(BeginPaint) X(EndPaint)           \
    X(FillRect) X(DrawTextW) X(GetWindowTextW) X(SendMessageW) X(InvalidateRect)                  \
    X(GetDpiForWindow) X(TrackMouseEvent) X(EnumChildWindows) X(GetParent) X(MapWindowPoints)     \
    X(ReleaseCapture) X(LoadImageW) X(DrawIconEx) X(DestroyIcon) X(DrawFocusRect) X(GetWindowDC)  \
    X(ReleaseDC) X(DrawFrameControl) X(RedrawWindow) X(SetTimer) X(KillTimer)
// Each name appears once in these lists, and the same list drives both the member declarations in
// SkinApi and the binding in BindSkinApi, so adding a function here is enough to declare and bind
// it.
#define SKIN_GDI32(X)                                                                             \
    X(CreateSolidBrush) X(DeleteObject) X(SelectObject) X(GetStockObject) X(RoundRect)            \
    X(SetBkMode) X(SetTextColor) X(CreatePen) X(MoveToEx) X(LineTo) X(CreateFontW)                \
    X(CreateFontIndirectW) X(GetObjectW) X(GetTextMetricsW) X(SaveDC) X(RestoreDC)                \
    X(ExcludeClipRect)
// clang-format on

struct SkinApi {
// Each member gets the exact pointer type of the header's declaration, so calls through api are
// checked against the real signatures.
#define SKIN_MEMBER(f) decltype(&::f) f;
    SKIN_USER32(SKIN_MEMBER)
    SKIN_GDI32(SKIN_MEMBER)
#undef SKIN_MEMBER
};

// Direct2D and DirectWrite objects made lazily and kept for the process; a null render target or
// brush is rebuilt at the next paint, and the logo path is built once and reused.
struct SkinGraphics {
    // Set before the first factory load so a load that fails is not retried on every paint;
    // afterwards BeginSkinPaint just returns false and painting falls back to GDI.
    bool attempted;
    ID2D1Factory* d2d_factory;
    IDWriteFactory* dwrite_factory;
    // One DC render target, rebound with BindDC to whichever DC is being painted; the brush is
    // created from it, so the two are always released together.
    ID2D1DCRenderTarget* render_target;
    ID2D1SolidColorBrush* brush;
    ID2D1PathGeometry* logo_geometry;
};

// The process-wide state shared by the exports and by every skinned window's procedure.
struct SkinState {
    // Stays false until the installer accepts the callback, so keep_loaded tries again at each
    // export call until it does.
    bool unload_callback_registered;
    // DPI of the main window; every pixel size and DIP scale is derived from it, and change_dpi
    // updates it before rescaling.
    int32_t dpi;
    // The window given to Frame: only it handles WM_DPICHANGED, and its WM_NCDESTROY releases the
    // shared graphics, fonts and icon.
    HWND main_window;
    // Loaded from the path given to Frame and drawn only when the vector logo cannot be painted.
    HICON logo_icon;
    // Besides filling backgrounds, a non-null value marks the user32 and gdi32 tables as fully
    // bound.
    HBRUSH background_brush;
    // Header and body fonts are made at the current DPI and only passed to DrawSkinText in
    // PaintPage, never set on a window, so replacing them needs no WM_SETFONT.
    HFONT header_font;
    HFONT body_font;
    // The one animated progress bar, which owns the animation timer; a later Input call for
    // another bar takes it over.
    HWND progress_window;
    ProgressAnimation animation;
    SkinGraphics graphics;
    SkinApi api;
};

// dpi starts at kBaseDpi until Frame reads the window's DPI; the handles start null and the
// graphics and api table start zeroed.
SkinState g_state{false, kBaseDpi, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, {}};
SkinApi& api = g_state.api;

// Window properties let the one shared window procedure find, per window, the procedure it
// replaced, the skin kind, the hover flag and a font the window owns.
constexpr wchar_t kPropOldProc[] = L"Velune.Nsis.OldProc";
constexpr wchar_t kPropKind[] = L"Velune.Nsis.Kind";
constexpr wchar_t kPropHover[] = L"Velune.Nsis.Hover";
// Holds a font created by DPI rescaling; it is deleted when a newer one replaces it or after the
// window's own WM_NCDESTROY.
constexpr wchar_t kPropOwnedFont[] = L"Velune.Nsis.OwnedFont";
// The same typeface name is used for the GDI fonts and for every DirectWrite text format.
constexpr wchar_t kFontFace[] = L"Microsoft YaHei UI";

// Palette of the skin; d2d_color converts these for Direct2D, and GDI uses them as they are.
constexpr COLORREF kBackground = RGB(20, 20, 20);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kGray = RGB(161, 161, 161);
constexpr COLORREF kCyan = RGB(0, 197, 232);
constexpr COLORREF kCyanHover = RGB(0, 213, 251);
constexpr COLORREF kInk = RGB(6, 33, 38);
constexpr COLORREF kLight = RGB(245, 245, 245);
constexpr COLORREF kFrameFill = RGB(35, 35, 35);
constexpr COLORREF kFrameLine = RGB(56, 56, 56);
constexpr COLORREF kCheckLine = RGB(110, 110, 110);
constexpr COLORREF kTrack = RGB(50, 50, 50);
constexpr COLORREF kDarkFill = RGB(41, 41, 41);
constexpr COLORREF kDarkFillHover = RGB(48, 48, 48);
constexpr COLORREF kDisabledText = RGB(100, 100, 100);
constexpr COLORREF kCloseDisabled = RGB(80, 80, 80);
constexpr COLORREF kLogoSquare = RGB(0, 209, 250);

// Nulls the pointer after releasing it so repeated calls do nothing and checks such as the render
// target's null test in BeginSkinPaint see the object as gone.
template <class T>
void release(T*& object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

// Casts through void* to turn the FARPROC into the wanted function pointer type; a missing export
// gives null.
template <class Fn>
Fn bind_proc(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Counts UTF-16 units up to the terminator, for calls that need an explicit length; text must be
// non-null and terminated.
int text_length(const wchar_t* text) {
    int n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// Binds every listed user32 and gdi32 function, then makes the background brush; since the brush
// comes last, a non-null brush means the whole table is bound, and any failure leaves it null so
// the next call starts over.
bool BindSkinApi() {
    if (g_state.background_brush != nullptr) {
        return true;
    }
    // LOAD_LIBRARY_SEARCH_SYSTEM32 limits the search to the system directory, so a DLL of the same
    // name elsewhere on the path is not picked up.
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE gdi32 = LoadLibraryExW(L"gdi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr || gdi32 == nullptr) {
        return false;
    }
    // Template lambdas deduce Fn from the slot's own type, so one lambda per DLL serves every
    // member.
    auto bind_user32 = [&]<class Fn>(Fn& slot, const char* name) {
        slot = bind_proc<Fn>(user32, name);
        return slot != nullptr;
    };
    auto bind_gdi32 = [&]<class Fn>(Fn& slot, const char* name) {
        slot = bind_proc<Fn>(gdi32, name);
        return slot != nullptr;
    };
// Expands to one check per listed name in list order; the first missing export ends binding with
// false.
#define SKIN_BIND_USER32(f)                 \
    if (!bind_user32(api.f, SKIN_STR(f))) { \
        return false;                       \
    }
#define SKIN_BIND_GDI32(f)                 \
    if (!bind_gdi32(api.f, SKIN_STR(f))) { \
        return false;                      \
    }
    SKIN_USER32(SKIN_BIND_USER32)
    SKIN_GDI32(SKIN_BIND_GDI32)
#undef SKIN_BIND_USER32
#undef SKIN_BIND_GDI32
    g_state.background_brush = api.CreateSolidBrush(kBackground);
    return g_state.background_brush != nullptr;
}

// ---- window properties ----

int32_t window_kind(HWND window) {
    // The kind is stored as an integer inside the property handle; a window without the property
    // reads as 0.
    return static_cast<int32_t>(reinterpret_cast<INT_PTR>(api.GetPropW(window, kPropKind)));
}

void set_kind(HWND window, int32_t kind) {
    api.SetPropW(window, kPropKind, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(kind)));
}

LRESULT CALLBACK SkinWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The saved-procedure property guards against subclassing twice: a second pass would save
// SkinWndProc itself as the old procedure, and passing messages on would then call SkinWndProc
// again without end.
void SubclassWindow(HWND window) {
    if (api.GetPropW(window, kPropOldProc) != nullptr) {
        return;
    }
    const LONG_PTR old =
        api.SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SkinWndProc));
    // SkinWndProc reads this property on every message to pass messages on, so it must be present
    // for as long as the window is subclassed.
    api.SetPropW(window, kPropOldProc, reinterpret_cast<HANDLE>(old));
}

// Repaints for hover and animation pass erase as false; whole restyles pass true so the background
// is redrawn too.
void invalidate(HWND window, bool erase) {
    api.InvalidateRect(window, nullptr, erase ? TRUE : FALSE);
}

// Window styles fit in 32 bits, so the pointer-sized value is truncated to them.
uint32_t window_style(HWND window, int index) {
    return static_cast<uint32_t>(api.GetWindowLongPtrW(window, index));
}

// Casting through LONG sign-extends a style with its top bit set on 64-bit builds; 0x80000000
// becomes the same negative value the system stores, not a large positive one.
void set_window_style(HWND window, int index, uint32_t style) {
    api.SetWindowLongPtrW(window, index, static_cast<LONG_PTR>(static_cast<LONG>(style)));
}

// Deletes any previous fonts and makes new ones at the current DPI; Frame and change_dpi call it.
// The header font is weight 600 and the body font 400, at the same height.
void create_skin_fonts() {
    if (g_state.header_font != nullptr) {
        api.DeleteObject(g_state.header_font);
    }
    if (g_state.body_font != nullptr) {
        api.DeleteObject(g_state.body_font);
    }
    const int height = skin_font_height(g_state.dpi);
    g_state.header_font =
        api.CreateFontW(height, 0, 0, 0, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, kFontFace);
    g_state.body_font =
        api.CreateFontW(height, 0, 0, 0, 400, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, kFontFace);
}

// Parses the handle text given by the script into an integer and widens it through uintptr_t to a
// window handle.
HWND handle_from_text(const wchar_t* text) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(parse_handle_text(text)));
}

// ---- Direct2D and DirectWrite ----

D2D1_COLOR_F d2d_color(COLORREF c) {
    // Divides each 0 to 255 channel by 255 and sets alpha to 1; kCyan (0, 197, 232) becomes about
    // (0, 0.773, 0.910, 1).
    return {static_cast<float>(GetRValue(c)) / 255.0f, static_cast<float>(GetGValue(c)) / 255.0f,
            static_cast<float>(GetBValue(c)) / 255.0f, 1.0f};
}

float dip_scale() {
    // Pixels per DIP once the render target's DPI is set to g_state.dpi; at 144 DPI it is 1.5, so
    // a 30-pixel height becomes 20 DIPs.
    return static_cast<float>(g_state.dpi) / 96.0f;
}

using D2D1CreateFactoryFn = HRESULT(WINAPI*)(D2D1_FACTORY_TYPE, REFIID, const D2D1_FACTORY_OPTIONS*, void**);
using DWriteCreateFactoryFn = HRESULT(WINAPI*)(DWRITE_FACTORY_TYPE, REFIID, IUnknown**);

// Loads each factory on its own; a failure leaves its pointer null, and BeginSkinPaint needs both
// before any Direct2D drawing happens.
void load_graphics() {
    SkinGraphics& g = g_state.graphics;
    HMODULE d2d = LoadLibraryExW(L"d2d1.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE dwrite = LoadLibraryExW(L"dwrite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (d2d != nullptr) {
        if (auto create = bind_proc<D2D1CreateFactoryFn>(d2d, "D2D1CreateFactory")) {
            void* factory = nullptr;
            if (SUCCEEDED(
                    create(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), nullptr, &factory))) {
                g.d2d_factory = static_cast<ID2D1Factory*>(factory);
            }
        }
    }
    if (dwrite != nullptr) {
        if (auto create = bind_proc<DWriteCreateFactoryFn>(dwrite, "DWriteCreateFactory")) {
            IUnknown* factory = nullptr;
            if (SUCCEEDED(create(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory), &factory))) {
                // The function fills an IUnknown pointer, but what it returns is the requested
                // IDWriteFactory interface, hence the reinterpret cast.
                g.dwrite_factory = reinterpret_cast<IDWriteFactory*>(factory);
            }
        }
    }
}

// Returns true only after BeginDraw and a clear of the whole rect to the background colour; then
// the caller must call EndSkinPaint. False means nothing was started and the caller paints with
// GDI instead.
bool BeginSkinPaint(HDC dc, const RECT& rect) {
    SkinGraphics& g = g_state.graphics;
    if (!g.attempted) {
        g.attempted = true;
        load_graphics();
    }
    if (g.d2d_factory == nullptr || g.dwrite_factory == nullptr) {
        return false;
    }
    // First use, or first after a failure: GDI-compatible usage with B8G8R8A8 and ignored alpha is
    // what a DC render target needs, and the 96 DPI here is replaced by SetDpi at every paint.
    if (g.render_target == nullptr) {
        const D2D1_RENDER_TARGET_PROPERTIES props{D2D1_RENDER_TARGET_TYPE_SOFTWARE,
                                                  {DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE},
                                                  96.0f,
                                                  96.0f,
                                                  D2D1_RENDER_TARGET_USAGE_GDI_COMPATIBLE,
                                                  D2D1_FEATURE_LEVEL_DEFAULT};
        const D2D1_COLOR_F black{0.0f, 0.0f, 0.0f, 1.0f};
        // On any partial failure both objects are dropped so the next paint rebuilds them
        // together.
        if (FAILED(g.d2d_factory->CreateDCRenderTarget(&props, &g.render_target)) ||
            g.render_target == nullptr ||
            FAILED(g.render_target->CreateSolidColorBrush(&black, nullptr, &g.brush)) || g.brush == nullptr) {
            release(g.brush);
            release(g.render_target);
            return false;
        }
    }
    // Binds this paint's DC so the rect's top-left becomes the target's origin; if binding fails
    // the target is dropped and rebuilt next time.
    if (FAILED(g.render_target->BindDC(dc, &rect))) {
        release(g.brush);
        release(g.render_target);
        return false;
    }
    // Setting the target's DPI to the window's makes drawing units DIPs, and the identity
    // transform undoes the scale PaintLogo may have left from an earlier paint.
    const float dpi = static_cast<float>(g_state.dpi);
    const D2D1_MATRIX_3X2_F identity{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    const D2D1_COLOR_F background = d2d_color(kBackground);
    g.render_target->SetDpi(dpi, dpi);
    g.render_target->SetTransform(&identity);
    g.render_target->SetAntialiasMode(D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
    g.render_target->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_CLEARTYPE);
    g.render_target->BeginDraw();
    // Because of this clear, every Direct2D painter starts from a rect already filled with
    // kBackground and draws only what lies on top.
    g.render_target->Clear(&background);
    return true;
}

// On an EndDraw failure the target and brush are dropped to be rebuilt at the next BeginSkinPaint,
// and false tells the caller to paint with GDI.
bool EndSkinPaint() {
    SkinGraphics& g = g_state.graphics;
    if (FAILED(g.render_target->EndDraw(nullptr, nullptr))) {
        release(g.brush);
        release(g.render_target);
        return false;
    }
    return true;
}

// All shapes share one brush, so each drawing sets its colour right before it draws.
void set_brush(COLORREF colour) {
    const D2D1_COLOR_F c = d2d_color(colour);
    g_state.graphics.brush->SetColor(&c);
}

void fill_rounded(float left, float top, float right, float bottom, float radius, COLORREF colour) {
    const D2D1_ROUNDED_RECT shape{{left, top, right, bottom}, radius, radius};
    set_brush(colour);
    g_state.graphics.render_target->FillRoundedRectangle(&shape, g_state.graphics.brush);
}

// The stroke is centred on the outline, so callers inset by half the width, 0.5 for a 1-DIP line,
// to keep it inside the rect.
void stroke_rounded(float left, float top, float right, float bottom, float radius, float width,
                    COLORREF colour) {
    const D2D1_ROUNDED_RECT shape{{left, top, right, bottom}, radius, radius};
    set_brush(colour);
    g_state.graphics.render_target->DrawRoundedRectangle(&shape, g_state.graphics.brush, width, nullptr);
}

// One line of text inside an open drawing; false when no text format could be made (nothing drawn).
bool DrawDirectWriteText(const wchar_t* text, int32_t weight, D2D1_RECT_F rect, float size, COLORREF colour,
                         DWRITE_TEXT_ALIGNMENT alignment) {
    SkinGraphics& g = g_state.graphics;
    IDWriteTextFormat* format = nullptr;
    if (FAILED(g.dwrite_factory->CreateTextFormat(kFontFace, nullptr, static_cast<DWRITE_FONT_WEIGHT>(weight),
                                                  DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, size,
                                                  L"zh-CN", &format)) ||
        format == nullptr) {
        return false;
    }
    format->SetTextAlignment(alignment);
    format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    set_brush(colour);
    // DrawText takes an explicit length, so the terminator is counted off here.
    g.render_target->DrawText(text, static_cast<UINT>(text_length(text)), format, &rect, g.brush,
                              D2D1_DRAW_TEXT_OPTIONS_CLIP, DWRITE_MEASURING_MODE_NATURAL);
    format->Release();
    return true;
}

// Plain GDI text, the fallback of every text drawing.
void gdi_text(HDC dc, const wchar_t* text, RECT rect, HFONT font, COLORREF colour, UINT format) {
    // Without a font the DC's current one is used, and nothing needs to be put back.
    HGDIOBJ old_font = font != nullptr ? api.SelectObject(dc, font) : nullptr;
    api.SetBkMode(dc, TRANSPARENT);
    api.SetTextColor(dc, colour);
    api.DrawTextW(dc, text, -1, &rect, format | DT_SINGLELINE | DT_NOPREFIX);
    if (old_font != nullptr) {
        api.SelectObject(dc, old_font);
    }
}

// Character height of a font on this DC, for fonts that ask for the default size (height 0).
int32_t font_char_height(HDC dc, HFONT font) {
    HGDIOBJ old = api.SelectObject(dc, font);
    TEXTMETRICW tm{};
    const bool ok = api.GetTextMetricsW(dc, &tm) != FALSE;
    if (old != nullptr) {
        api.SelectObject(dc, old);
    }
    return ok ? tm.tmHeight - tm.tmInternalLeading : 0;
}

// alignment indexes both tables and must be 0 (left), 1 (centre) or 2 (right). Tries DirectWrite
// at the font's pixel size and falls back to GDI text when the font cannot be read, its size is
// not positive or any Direct2D step fails.
void DrawSkinText(HDC dc, const wchar_t* text, const RECT& rect, HFONT font, COLORREF colour, int alignment) {
    static constexpr DWRITE_TEXT_ALIGNMENT kDWrite[] = {
        DWRITE_TEXT_ALIGNMENT_LEADING, DWRITE_TEXT_ALIGNMENT_CENTER, DWRITE_TEXT_ALIGNMENT_TRAILING};
    static constexpr UINT kGdi[] = {DT_LEFT, DT_CENTER, DT_RIGHT};
    LOGFONTW lf{};
    if (font != nullptr && api.GetObjectW(font, sizeof lf, &lf) != 0) {
        // A font of height 0 asks for the default size, so its real character height is measured
        // on this DC and handed to text_size_pixels.
        const float size_px =
            text_size_pixels(lf.lfHeight, lf.lfHeight == 0 ? font_char_height(dc, font) : 0);
        // BeginSkinPaint clears the whole rect, so callers only pass rects already filled with the
        // background colour.
        if (size_px > 0.0f && BeginSkinPaint(dc, rect)) {
            const float s = dip_scale();
            // The box starts at 0,0 because BindDC maps the rect's corner to the origin; a rect
            // 300 pixels wide at 144 DPI gives a box 200 DIPs wide.
            const D2D1_RECT_F box{0.0f, 0.0f, static_cast<float>(rect.right - rect.left) / s,
                                  static_cast<float>(rect.bottom - rect.top) / s};
            const bool drawn = DrawDirectWriteText(text, text_weight(lf.lfWeight), box, size_px / s, colour,
                                                   kDWrite[alignment]);
            // Returns only if both the drawing and EndDraw succeeded; otherwise GDI draws the text
            // over the cleared rect.
            if (EndSkinPaint() && drawn) {
                return;
            }
        }
    }
    gdi_text(dc, text, rect, font, colour, kGdi[alignment] | DT_VCENTER);
}

// ---- painters ----

void PaintLogo(HDC dc, const RECT& rect) {
    SkinGraphics& g = g_state.graphics;
    if (BeginSkinPaint(dc, rect)) {
        if (g.logo_geometry == nullptr) {
            ID2D1GeometrySink* sink = nullptr;
            bool ok = SUCCEEDED(g.d2d_factory->CreatePathGeometry(&g.logo_geometry)) &&
                      g.logo_geometry != nullptr && SUCCEEDED(g.logo_geometry->Open(&sink)) &&
                      sink != nullptr;
            if (ok) {
                // A downward zigzag bolt in the 1024-unit design square: rounded outer corners and tips,
                // sharp inner corners.
                auto line = [&](float x, float y) { sink->AddLine({x, y}); };
                auto curve = [&](float x1, float y1, float x2, float y2, float x3, float y3) {
                    const D2D1_BEZIER_SEGMENT b{{x1, y1}, {x2, y2}, {x3, y3}};
                    sink->AddBezier(&b);
                };
                // Winding fill fills the whole closed outline.
                sink->SetFillMode(D2D1_FILL_MODE_WINDING);
                sink->BeginFigure({631.0f, 134.0f}, D2D1_FIGURE_BEGIN_FILLED);
                curve(638.0f, 140.0f, 630.0f, 150.0f, 622.0f, 162.0f);
                line(500.0f, 452.0f);
                line(696.0f, 452.0f);
                curve(721.3f, 452.0f, 728.8f, 467.9f, 712.6f, 487.4f);
                line(413.4f, 848.6f);
                curve(397.2f, 868.1f, 392.5f, 865.1f, 402.8f, 842.0f);
                line(524.0f, 572.0f);
                line(328.0f, 572.0f);
                curve(302.7f, 572.0f, 294.9f, 555.8f, 310.6f, 535.9f);
                line(611.0f, 156.0f);
                curve(618.0f, 146.0f, 624.0f, 132.0f, 631.0f, 134.0f);
                sink->EndFigure(D2D1_FIGURE_END_CLOSED);
                ok = SUCCEEDED(sink->Close());
            }
            release(sink);
            // A half-built path is dropped so the next paint tries again.
            if (!ok) {
                release(g.logo_geometry);
            }
        }
        if (g.logo_geometry != nullptr) {
            // Scale from design units to DIPs: a 96-pixel rect at 144 DPI is 64 DIPs, so k = 64 /
            // 1024 = 0.0625 and the 170-unit corner radius becomes about 10.6 DIPs.
            const float k = (static_cast<float>(rect.right - rect.left) / dip_scale()) / 1024.0f;
            const D2D1_MATRIX_3X2_F scale{k, 0.0f, 0.0f, k, 0.0f, 0.0f};
            // The transform stays set until the next BeginSkinPaint resets it to identity.
            g.render_target->SetTransform(&scale);
            fill_rounded(0.0f, 0.0f, 1024.0f, 1024.0f, 170.0f, kLogoSquare);
            set_brush(kWhite);
            g.render_target->FillGeometry(g.logo_geometry, g.brush, nullptr);
        }
        // Returns only when the logo was really drawn; otherwise the icon is drawn over the rect.
        if (EndSkinPaint() && g.logo_geometry != nullptr) {
            return;
        }
    }
    if (g_state.logo_icon != nullptr) {
        api.DrawIconEx(dc, rect.left, rect.top, g_state.logo_icon, rect.right - rect.left,
                       rect.bottom - rect.top, 0, nullptr, DI_NORMAL);
    }
}

// Fills the whole client area first, since each Direct2D text pass clears only its own rect. Draws
// a title chosen by kind, two footer texts split at half the width, and the logo.
void PaintPage(HWND page, int32_t kind) {
    PAINTSTRUCT ps{};
    HDC dc = api.BeginPaint(page, &ps);
    if (dc == nullptr) {
        return;
    }
    RECT client{};
    api.GetClientRect(page, &client);
    api.FillRect(dc, &client, g_state.background_brush);
    const int32_t w = client.right - client.left;
    const int32_t h = client.bottom - client.top;
    const int32_t d = g_state.dpi;
    const Rect header = page_header_rect(w, d);
    DrawSkinText(dc, kind == kUninstallerPage ? L"卸载程序" : L"安装程序",
                 RECT{header.left, header.top, header.right, header.bottom}, g_state.header_font, kWhite, 0);
    const int32_t footer_top = page_footer_top(h, d);
    // The footer keeps margins of d / 4 pixels, 24 at 96 DPI, with the left text aligned left and
    // the right text aligned right, alignment 0 and 2.
    DrawSkinText(dc, L"Windows · 64 位", RECT{d / 4, footer_top, w / 2, h}, g_state.body_font, kGray, 0);
    DrawSkinText(dc, L"Quillo桌面版", RECT{w / 2, footer_top, w - d / 4, h}, g_state.body_font, kGray, 2);
    const Rect logo = page_logo_rect(w, d);
    PaintLogo(dc, RECT{logo.left, logo.top, logo.right, logo.bottom});
    api.EndPaint(page, &ps);
}

// Draws the label's own text, truncated to 1023 units, centred in its client area with the label's
// font, white or gray by kind.
void PaintLabel(HWND label, int32_t kind) {
    PAINTSTRUCT ps{};
    HDC dc = api.BeginPaint(label, &ps);
    if (dc == nullptr) {
        return;
    }
    RECT client{};
    api.GetClientRect(label, &client);
    api.FillRect(dc, &client, g_state.background_brush);
    wchar_t text[1024];
    // If GetWindowTextW fails the buffer stays an empty string, and nothing visible is drawn.
    text[0] = 0;
    api.GetWindowTextW(label, text, 1024);
    HFONT font = reinterpret_cast<HFONT>(api.SendMessageW(label, WM_GETFONT, 0, 0));
    DrawSkinText(dc, text, client, font, kind == kWhiteLabel ? kWhite : kGray, 1);
    api.EndPaint(label, &ps);
}

// Paints the edit's non-client frame through its window DC, whose coordinates start at the
// window's top-left. The client area is clipped out so the edit's own text is never painted over.
void PaintEditFrame(HWND edit) {
    HDC dc = api.GetWindowDC(edit);
    if (dc == nullptr) {
        return;
    }
    const int saved = api.SaveDC(dc);
    RECT window{};
    RECT client{};
    api.GetWindowRect(edit, &window);
    api.GetClientRect(edit, &client);
    // Maps the client rect to screen coordinates so that subtracting the window rect's corner
    // gives its offset inside the window DC.
    api.MapWindowPoints(edit, nullptr, reinterpret_cast<POINT*>(&client), 2);
    api.ExcludeClipRect(dc, client.left - window.left, client.top - window.top, client.right - window.left,
                        client.bottom - window.top);
    const RECT r{0, 0, window.right - window.left, window.bottom - window.top};
    bool painted = false;
    if (BeginSkinPaint(dc, r)) {
        const float s = dip_scale();
        const float w = static_cast<float>(r.right) / s;
        const float h = static_cast<float>(r.bottom) / s;
        // Rounded frame with a 6-DIP radius; the 0.5-DIP inset keeps the 1-DIP outline inside the
        // window.
        fill_rounded(0.5f, 0.5f, w - 0.5f, h - 0.5f, 6.0f, kFrameFill);
        stroke_rounded(0.5f, 0.5f, w - 0.5f, h - 0.5f, 6.0f, 1.0f, kFrameLine);
        painted = EndSkinPaint();
    }
    if (!painted) {
        api.FillRect(dc, &r, g_state.background_brush);
    }
    // RestoreDC removes the clip before the DC is released.
    api.RestoreDC(dc, saved);
    api.ReleaseDC(edit, dc);
}

// Paints the whole check box itself: the box, filled cyan with a tick when checked or outlined
// when not, the text 22 DIPs from the left, and a focus ring when the button has focus and focus
// rects are not hidden.
void PaintCheckBox(HWND box, HDC dc) {
    RECT client{};
    api.GetClientRect(box, &client);
    const int32_t w = client.right - client.left;
    const int32_t h = client.bottom - client.top;
    const LRESULT check = api.SendMessageW(box, BM_GETCHECK, 0, 0);
    const LRESULT state = api.SendMessageW(box, BM_GETSTATE, 0, 0);
    const LRESULT ui = api.SendMessageW(box, WM_QUERYUISTATE, 0, 0);
    wchar_t text[256];
    text[0] = 0;
    api.GetWindowTextW(box, text, 256);
    const bool ticked = check == BST_CHECKED;
    const int32_t d = g_state.dpi;
    if (BeginSkinPaint(dc, client)) {
        SkinGraphics& g = g_state.graphics;
        const float s = dip_scale();
        const int32_t b = check_box_pixels(d);
        // Centring is done in whole pixels before converting: h = 30 and b = 24 give 3 pixels,
        // which is 2 DIPs at 144 DPI.
        const float bt = static_cast<float>((h - b) / 2) / s;
        const float bs = static_cast<float>(b) / s;
        fill_rounded(0.0f, bt, bs, bt + bs, 3.0f, ticked ? kCyan : kFrameFill);
        if (ticked) {
            ID2D1PathGeometry* tick = nullptr;
            ID2D1GeometrySink* sink = nullptr;
            ID2D1StrokeStyle* style = nullptr;
            if (SUCCEEDED(g.d2d_factory->CreatePathGeometry(&tick)) && tick != nullptr &&
                SUCCEEDED(tick->Open(&sink)) && sink != nullptr) {
                // The tick is an open polyline at fixed DIP offsets from the box's top.
                sink->BeginFigure({3.5f, bt + 8.0f}, D2D1_FIGURE_BEGIN_HOLLOW);
                sink->AddLine({6.5f, bt + 11.0f});
                sink->AddLine({12.5f, bt + 5.0f});
                sink->EndFigure(D2D1_FIGURE_END_OPEN);
                // If the path cannot be closed the tick is dropped, but the filled box is still
                // drawn.
                if (FAILED(sink->Close())) {
                    release(tick);
                }
            } else {
                release(tick);
            }
            release(sink);
            const D2D1_STROKE_STYLE_PROPERTIES props{D2D1_CAP_STYLE_ROUND,
                                                     D2D1_CAP_STYLE_ROUND,
                                                     D2D1_CAP_STYLE_ROUND,
                                                     D2D1_LINE_JOIN_ROUND,
                                                     10.0f,
                                                     D2D1_DASH_STYLE_SOLID,
                                                     0.0f};
            // With no stroke style, DrawGeometry draws with the default style instead of round
            // caps and joins.
            if (FAILED(g.d2d_factory->CreateStrokeStyle(&props, nullptr, 0, &style))) {
                style = nullptr;
            }
            if (tick != nullptr) {
                set_brush(kInk);
                g.render_target->DrawGeometry(tick, g.brush, 2.0f, style);
            }
            release(style);
            release(tick);
        } else {
            // The outline width is converted from pixels to DIPs, and inset by half of it so the
            // whole stroke stays inside the box.
            const float p = static_cast<float>(check_outline_pixels(d)) / s;
            stroke_rounded(p / 2.0f, bt + p / 2.0f, bs - p / 2.0f, bt + bs - p / 2.0f, 3.0f, p, kCheckLine);
        }
        const bool text_drawn = DrawDirectWriteText(
            text, 400, {22.0f, 0.0f, static_cast<float>(w) / s, static_cast<float>(h) / s}, 14.0f, kGray,
            DWRITE_TEXT_ALIGNMENT_LEADING);
        if ((state & BST_FOCUS) != 0 && (ui & UISF_HIDEFOCUS) == 0) {
            const D2D1_RECT_F ring{0.5f, 0.5f, static_cast<float>(w) / s - 0.5f,
                                   static_cast<float>(h) / s - 0.5f};
            set_brush(kGray);
            g.render_target->DrawRectangle(&ring, g.brush, 1.0f, nullptr);
        }
        // GDI text is drawn only after EndDraw has put the Direct2D pixels on the DC, so the text
        // lands on top of them.
        if (EndSkinPaint()) {
            if (!text_drawn) {
                HFONT font = reinterpret_cast<HFONT>(api.SendMessageW(box, WM_GETFONT, 0, 0));
                gdi_text(dc, text, RECT{dip(22, d), 0, w, h}, font, kGray, DT_LEFT | DT_VCENTER);
            }
            return;
        }
    }
    // GDI fallback: the classic check box drawn by DrawFrameControl, centred vertically by (h - c)
    // / 2, and text through DrawSkinText, which tries Direct2D again for its own rect.
    api.FillRect(dc, &client, g_state.background_brush);
    const int32_t c = dip(15, d);
    RECT frame{0, (h - c) / 2, c, (c + h) / 2};
    api.DrawFrameControl(dc, &frame, DFC_BUTTON, DFCS_BUTTONCHECK | (ticked ? DFCS_CHECKED : 0));
    HFONT font = reinterpret_cast<HFONT>(api.SendMessageW(box, WM_GETFONT, 0, 0));
    DrawSkinText(dc, text, RECT{dip(22, d), 0, w, h}, font, kGray, 0);
}

// Draws a pill-shaped track and a cyan pill clipped to the displayed fraction of the width;
// returns false, drawing nothing, when Direct2D is unavailable, so the caller lets the native
// control print itself.
bool PaintProgressBar(HWND bar, HDC dc) {
    RECT client{};
    api.GetClientRect(bar, &client);
    if (!BeginSkinPaint(dc, client)) {
        return false;
    }
    SkinGraphics& g = g_state.graphics;
    const float s = dip_scale();
    const float v = displayed_value(g_state.animation, GetTickCount64());
    const float w = static_cast<float>(client.right - client.left) / s;
    const float h = static_cast<float>(client.bottom - client.top) / s;
    fill_rounded(0.0f, 0.0f, w, h, h / 2.0f, kTrack);
    if (v > 0.0f) {
        // The fill is the full-width pill clipped at v * w, so its left end stays round and its
        // right edge is straight; with w = 300 and v = 0.4 the clip ends at 120 DIPs.
        const D2D1_RECT_F clip{0.0f, 0.0f, v * w, h};
        g.render_target->PushAxisAlignedClip(&clip, D2D1_ANTIALIAS_MODE_ALIASED);
        fill_rounded(0.0f, 0.0f, w, h, h / 2.0f, kCyan);
        g.render_target->PopAxisAlignedClip();
    }
    return EndSkinPaint();
}

struct ButtonLook {
    COLORREF text;
    int32_t weight;
    float size;
};

// Starts from light text at weight 400, 16 DIPs for kinds at or below kSecondaryButton and 14
// otherwise; the kind sets colour and weight, and disabled overrides the colour.
ButtonLook button_look(int32_t kind, bool hovered, bool disabled) {
    ButtonLook look{kLight, 400, kind <= kSecondaryButton ? 16.0f : 14.0f};
    if (kind == kPrimaryButton) {
        look.text = kInk;
        look.weight = 600;
    } else if (kind == kSecondaryButton) {
        look.weight = 500;
    } else if (kind == kTextButton) {
        look.text = hovered ? kLight : kGray;
    }
    if (disabled) {
        look.text = kDisabledText;
    }
    return look;
}

// Paints an owner-drawn button from the parent's WM_DRAWITEM. Filled kinds get a pill, or a 6-DIP
// rounded rect for small buttons, and the close button draws an X instead of text. Hover comes
// from the property set in SkinWndProc.
void PaintSkinButton(const DRAWITEMSTRUCT& item, int32_t kind) {
    HDC dc = item.hDC;
    const RECT& r = item.rcItem;
    const bool hovered = api.GetPropW(item.hwndItem, kPropHover) != nullptr;
    const bool disabled = (item.itemState & ODS_DISABLED) != 0;
    const bool focus_ring = (item.itemState & ODS_FOCUS) != 0 && (item.itemState & ODS_NOFOCUSRECT) == 0;
    const bool filled = kind == kPrimaryButton || kind == kSecondaryButton || kind == kSmallButton;
    const int32_t d = g_state.dpi;
    wchar_t text[256];
    text[0] = 0;
    // The close button shows no text, so its window text is not read.
    if (kind != kCloseButton) {
        api.GetWindowTextW(item.hwndItem, text, 256);
    }
    if (BeginSkinPaint(dc, r)) {
        SkinGraphics& g = g_state.graphics;
        const float s = dip_scale();
        const float w = static_cast<float>(r.right - r.left) / s;
        const float h = static_cast<float>(r.bottom - r.top) / s;
        if (filled) {
            COLORREF fill = kind == kPrimaryButton ? (hovered ? kCyanHover : kCyan)
                                                   : (hovered ? kDarkFillHover : kDarkFill);
            if (disabled) {
                fill = kDarkFillHover;
            }
            fill_rounded(0.0f, 0.0f, w, h, kind == kSmallButton ? 6.0f : h / 2.0f, fill);
        }
        bool text_drawn = true;
        const ButtonLook look = button_look(kind, hovered, disabled);
        if (kind == kCloseButton) {
            set_brush(disabled ? kCloseDisabled : hovered ? kWhite : kGray);
            // The X's arms reach 6 DIPs from the centre in each direction.
            g.render_target->DrawLine({w / 2 - 6, h / 2 - 6}, {w / 2 + 6, h / 2 + 6}, g.brush, 2.0f, nullptr);
            g.render_target->DrawLine({w / 2 + 6, h / 2 - 6}, {w / 2 - 6, h / 2 + 6}, g.brush, 2.0f, nullptr);
        } else {
            text_drawn = DrawDirectWriteText(text, look.weight, {0.0f, 0.0f, w, h}, look.size, look.text,
                                             DWRITE_TEXT_ALIGNMENT_CENTER);
        }
        // The ring is inset 4 DIPs, with its radius reduced to match the inset.
        if (focus_ring) {
            stroke_rounded(4.0f, 4.0f, w - 4.0f, h - 4.0f, h / 2.0f - 4.0f, 1.0f,
                           kind == kPrimaryButton ? kInk : kGray);
        }
        if (EndSkinPaint()) {
            if (!text_drawn) {
                HFONT font = reinterpret_cast<HFONT>(api.SendMessageW(item.hwndItem, WM_GETFONT, 0, 0));
                gdi_text(dc, text, r, font, look.text, DT_CENTER | DT_VCENTER);
            }
            return;
        }
    }
    // GDI fallback without hover colours. A RoundRect corner ellipse as tall as the button gives a
    // pill; small buttons use d / 8 pixels, 12 at 96 DPI.
    api.FillRect(dc, &r, g_state.background_brush);
    if (filled) {
        HBRUSH brush = api.CreateSolidBrush(kind == kPrimaryButton ? kCyan : kDarkFill);
        HGDIOBJ old_brush = api.SelectObject(dc, brush);
        HGDIOBJ old_pen = api.SelectObject(dc, api.GetStockObject(NULL_PEN));
        const int32_t corner = kind == kSmallButton ? d / 8 : r.bottom - r.top;
        api.RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
        api.SelectObject(dc, old_pen);
        api.SelectObject(dc, old_brush);
        api.DeleteObject(brush);
    }
    if (kind == kCloseButton) {
        // Pen width d / 48 and arm length d / 16 are 2 and 6 pixels at 96 DPI, matching the
        // Direct2D X.
        HPEN pen = api.CreatePen(PS_SOLID, d / 48, disabled ? kCloseDisabled : kGray);
        HGDIOBJ old_pen = api.SelectObject(dc, pen);
        const int32_t cx = (r.left + r.right) / 2;
        const int32_t cy = (r.top + r.bottom) / 2;
        const int32_t e = d / 16;
        api.MoveToEx(dc, cx - e, cy - e, nullptr);
        // LineTo leaves out its end point, so each end is pushed one pixel further.
        api.LineTo(dc, cx + e + 1, cy + e + 1);
        api.MoveToEx(dc, cx + e, cy - e, nullptr);
        api.LineTo(dc, cx - e - 1, cy + e + 1);
        api.SelectObject(dc, old_pen);
        api.DeleteObject(pen);
    } else {
        HFONT font = reinterpret_cast<HFONT>(api.SendMessageW(item.hwndItem, WM_GETFONT, 0, 0));
        gdi_text(dc, text, r, font, kind == kPrimaryButton ? kInk : kLight, DT_CENTER | DT_VCENTER);
    }
    if (focus_ring) {
        const int32_t inset = dip(7, d);
        const RECT focus{r.left + inset, r.top + inset, r.right - inset, r.bottom - inset};
        api.DrawFocusRect(dc, &focus);
    }
}

// ---- progress animation ----

void AnimateProgress(HWND bar) {
    // PBM_GETRANGE returns the low limit when wparam is TRUE and the high limit when it is FALSE.
    const int32_t low = static_cast<int32_t>(api.SendMessageW(bar, PBM_GETRANGE, TRUE, 0));
    const int32_t high = static_cast<int32_t>(api.SendMessageW(bar, PBM_GETRANGE, FALSE, 0));
    const int32_t pos = static_cast<int32_t>(api.SendMessageW(bar, PBM_GETPOS, 0, 0));
    ProgressAnimation& a = g_state.animation;
    switch (update_progress(a, progress_fraction(low, high, pos), GetTickCount64())) {
        case TimerAction::kStop:
            api.KillTimer(bar, kProgressTimerId);
            break;
        case TimerAction::kStart:
            timer_started(a, api.SetTimer(bar, kProgressTimerId, kProgressTimerPeriodMs, nullptr) != 0);
            break;
        case TimerAction::kNone:
            break;
    }
    invalidate(bar, false);
}

// ---- DPI change ----

BOOL CALLBACK RescaleChildForDpi(HWND child, LPARAM old_dpi_param) {
    const int32_t old_dpi = static_cast<int32_t>(old_dpi_param);
    const int32_t dpi = g_state.dpi;
    RECT r{};
    api.GetWindowRect(child, &r);
    // GetWindowRect gives screen coordinates; SetWindowPos needs the parent's client coordinates.
    api.MapWindowPoints(nullptr, api.GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    const Placement p = rescale_placement({r.left, r.top, r.right - r.left, r.bottom - r.top}, dpi, old_dpi);
    api.SetWindowPos(child, nullptr, p.x, p.y, p.width, p.height, SWP_NOZORDER | SWP_NOACTIVATE);
    HFONT font = reinterpret_cast<HFONT>(api.SendMessageW(child, WM_GETFONT, 0, 0));
    LOGFONTW lf{};
    if (font != nullptr && api.GetObjectW(font, sizeof lf, &lf) != 0) {
        lf.lfHeight = rescale(lf.lfHeight, dpi, old_dpi);
        lf.lfWidth = rescale(lf.lfWidth, dpi, old_dpi);
        HFONT scaled = api.CreateFontIndirectW(&lf);
        if (scaled != nullptr) {
            // A window not yet skinned is subclassed as kRescaledChild only so that its
            // WM_NCDESTROY reaches clean_up and the owned font is deleted; windows that are
            // already skinned keep their kind.
            if (api.GetPropW(child, kPropOldProc) == nullptr) {
                SubclassWindow(child);
                set_kind(child, kRescaledChild);
                invalidate(child, true);
            }
            // The new font is stored and set on the window before the old owned one is deleted, so
            // the window never refers to a deleted font.
            HANDLE previous = api.GetPropW(child, kPropOwnedFont);
            api.SetPropW(child, kPropOwnedFont, scaled);
            api.SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(scaled), TRUE);
            if (previous != nullptr) {
                api.DeleteObject(previous);
            }
        }
    }
    invalidate(child, true);
    return TRUE;
}

// Takes the new DPI from wparam and remakes the fonts. It moves the main window to the suggested
// corner, or 0,0 when lparam is null, but sizes it from the fixed DIP frame size. Then it rescales
// every child from the old DPI.
void change_dpi(WPARAM wparam, LPARAM lparam) {
    const int32_t old_dpi = g_state.dpi;
    g_state.dpi = dpi_from_wparam(static_cast<uint64_t>(wparam));
    create_skin_fonts();
    const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
    const int32_t x = suggested != nullptr ? suggested->left : 0;
    const int32_t y = suggested != nullptr ? suggested->top : 0;
    api.SetWindowPos(g_state.main_window, nullptr, x, y, dip(kFrameWidthDip, g_state.dpi),
                     dip(kFrameHeightDip, g_state.dpi), SWP_NOZORDER | SWP_NOACTIVATE);
    api.EnumChildWindows(g_state.main_window, &RescaleChildForDpi, static_cast<LPARAM>(old_dpi));
    invalidate(g_state.main_window, true);
}

// The brush goes before the target it was made from. attempted stays set, so afterwards no factory
// is loaded again and painting uses GDI.
void release_graphics() {
    SkinGraphics& g = g_state.graphics;
    release(g.brush);
    release(g.render_target);
    release(g.dwrite_factory);
    release(g.logo_geometry);
    release(g.d2d_factory);
}

// Undoes the skin state of a window as it is destroyed. The progress timer and animation go with
// the progress window, and the shared graphics, fonts and icon go with the main window. The
// previous procedure still receives WM_NCDESTROY.
LRESULT clean_up(HWND window, WNDPROC old, WPARAM wparam, LPARAM lparam) {
    if (window == g_state.progress_window) {
        api.KillTimer(window, kProgressTimerId);
        g_state.progress_window = nullptr;
        g_state.animation.timer_running = false;
    }
    api.RemovePropW(window, kPropOldProc);
    api.RemovePropW(window, kPropKind);
    api.RemovePropW(window, kPropHover);
    if (window == g_state.main_window) {
        release_graphics();
        if (g_state.header_font != nullptr) {
            api.DeleteObject(g_state.header_font);
            g_state.header_font = nullptr;
        }
        if (g_state.body_font != nullptr) {
            api.DeleteObject(g_state.body_font);
            g_state.body_font = nullptr;
        }
        if (g_state.logo_icon != nullptr) {
            api.DestroyIcon(g_state.logo_icon);
            g_state.logo_icon = nullptr;
        }
    }
    // The owned font is taken off before the original procedure runs and is deleted only after it
    // returns, so the window's own teardown never sees a deleted font.
    HANDLE owned = api.RemovePropW(window, kPropOwnedFont);
    const LRESULT result = api.CallWindowProcW(old, window, WM_NCDESTROY, wparam, lparam);
    if (owned != nullptr) {
        api.DeleteObject(owned);
    }
    return result;
}

// Full cell height of the edit's font, including internal leading, used to lay out the client
// area; when the DC or metrics cannot be had, dip(20, dpi) is used.
int32_t edit_line_height(HWND edit) {
    HDC dc = api.GetWindowDC(edit);
    if (dc == nullptr) {
        return dip(20, g_state.dpi);
    }
    HFONT font = reinterpret_cast<HFONT>(api.SendMessageW(edit, WM_GETFONT, 0, 0));
    HGDIOBJ old = font != nullptr ? api.SelectObject(dc, font) : nullptr;
    TEXTMETRICW tm{};
    const bool ok = api.GetTextMetricsW(dc, &tm) != FALSE;
    if (old != nullptr) {
        api.SelectObject(dc, old);
    }
    api.ReleaseDC(edit, dc);
    return ok ? tm.tmHeight : dip(20, g_state.dpi);
}

// SWP_FRAMECHANGED with no move or size makes Windows send WM_NCCALCSIZE again, so a changed style
// or font gets a new client rect.
constexpr UINT kFrameChanged = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;

// The one procedure for every skinned window. The kind property picks the branch, messages a
// branch does not handle are passed to the saved procedure, and WM_DRAWITEM is checked for every
// kind after its branch.
LRESULT CALLBACK SkinWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const WNDPROC old = reinterpret_cast<WNDPROC>(api.GetPropW(window, kPropOldProc));
    const int32_t kind = window_kind(window);
    auto pass_on = [&] { return api.CallWindowProcW(old, window, message, wparam, lparam); };

    // Handled first for every kind, so cleanup happens whatever the window is.
    if (message == WM_NCDESTROY) {
        return clean_up(window, old, wparam, lparam);
    }
    // Only the main window acts on a DPI change; returning 0 skips the default handling, since
    // change_dpi places the window and children itself.
    if (message == WM_DPICHANGED) {
        if (window != g_state.main_window) {
            return pass_on();
        }
        change_dpi(wparam, lparam);
        return 0;
    }
    if (kind == kProgressBar) {
        switch (message) {
            case WM_TIMER:
                if (wparam != kProgressTimerId) {
                    return pass_on();
                }
                // progress_timer_step returns false once the animation is done, which stops the
                // timer.
                if (!progress_timer_step(g_state.animation, GetTickCount64())) {
                    api.KillTimer(window, kProgressTimerId);
                }
                invalidate(window, false);
                return 0;
            // The native control handles the message first, so the position and range
            // AnimateProgress reads are the new ones.
            case PBM_SETRANGE:
            case PBM_SETPOS:
            case PBM_DELTAPOS:
            case PBM_STEPIT:
            case PBM_SETRANGE32: {
                const LRESULT result = pass_on();
                AnimateProgress(window);
                return result;
            }
            case WM_PAINT: {
                PAINTSTRUCT ps{};
                HDC dc = api.BeginPaint(window, &ps);
                // When Direct2D cannot paint, the native control prints itself into the paint DC.
                if (dc != nullptr && !PaintProgressBar(window, dc)) {
                    api.CallWindowProcW(old, window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc),
                                        PRF_CLIENT);
                }
                api.EndPaint(window, &ps);
                return 0;
            }
            // Painting covers the whole client area, so erasing is skipped to avoid a flash of the
            // old background.
            case WM_ERASEBKGND:
                return 1;
            case WM_PRINTCLIENT:
                if (PaintProgressBar(window, reinterpret_cast<HDC>(wparam))) {
                    return 0;
                }
                return pass_on();
            default:
                break;
        }
    } else if (kind == kCheckBox) {
        switch (message) {
            case WM_PAINT: {
                PAINTSTRUCT ps{};
                HDC dc = api.BeginPaint(window, &ps);
                if (dc != nullptr) {
                    PaintCheckBox(window, dc);
                }
                api.EndPaint(window, &ps);
                return 0;
            }
            case WM_PRINTCLIENT:
                PaintCheckBox(window, reinterpret_cast<HDC>(wparam));
                return 0;
            case WM_ERASEBKGND:
                return 1;
            case WM_SETFOCUS:
            case WM_KILLFOCUS:
            case WM_ENABLE:
            case WM_SETFONT:
            case BM_SETCHECK:
            case BM_SETSTATE:
            case WM_KEYUP:
            case WM_UPDATEUISTATE:
            // The native button may draw its own look directly while handling these, so a
            // synchronous redraw paints the skin again right afterwards.
            case WM_LBUTTONUP: {
                const LRESULT result = pass_on();
                api.RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
                return result;
            }
            default:
                break;
        }
    } else if (kind == kEditBox) {
        switch (message) {
            case WM_NCCALCSIZE: {
                // For both forms of the message the first rect at lparam is the proposed window
                // rect, which is replaced by the client rect laid out for one line of the current
                // font.
                RECT* r = reinterpret_cast<RECT*>(lparam);
                if (r != nullptr) {
                    const Rect laid = edit_client_rect({r->left, r->top, r->right, r->bottom},
                                                       edit_line_height(window), g_state.dpi);
                    *r = RECT{laid.left, laid.top, laid.right, laid.bottom};
                }
                return 0;
            }
            case WM_NCPAINT:
                PaintEditFrame(window);
                return 0;
            case WM_CHAR:
                // Carriage return and line feed characters are dropped before the edit sees them.
                if (wparam == '\r' || wparam == '\n') {
                    return 0;
                }
                break;
            case WM_SETFONT: {
                // A new font changes the line height, so the frame is recalculated after the edit
                // takes it.
                const LRESULT result = pass_on();
                api.SetWindowPos(window, nullptr, 0, 0, 0, 0, kFrameChanged);
                return result;
            }
            default:
                break;
        }
    } else if (is_button_kind(kind)) {
        if (message == WM_ERASEBKGND) {
            return 1;
        }
        // The hover flag is set only when absent, because each leave notification ends tracking,
        // and tracking must be asked for again on the next entry.
        if (message == WM_MOUSEMOVE && api.GetPropW(window, kPropHover) == nullptr) {
            api.SetPropW(window, kPropHover, reinterpret_cast<HANDLE>(1));
            TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, window, 0};
            api.TrackMouseEvent(&track);
            invalidate(window, false);
        } else if (message == WM_MOUSELEAVE) {
            // Repaints only if the flag was set.
            if (api.RemovePropW(window, kPropHover) != nullptr) {
                invalidate(window, false);
            }
        }
    } else if ((kind == kGrayLabel || kind == kWhiteLabel) && message == WM_PAINT) {
        PaintLabel(window, kind);
        return 0;
    }

    // WM_DRAWITEM comes to the parent of an owner-drawn button, so any skinned parent paints the
    // items of buttons with a skinned kind and passes all others on.
    if (message == WM_DRAWITEM && lparam != 0) {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
        if (item->CtlType == ODT_BUTTON) {
            const int32_t item_kind = window_kind(item->hwndItem);
            if (is_button_kind(item_kind)) {
                PaintSkinButton(*item, item_kind);
                return TRUE;
            }
        }
    }

    // Pages fill their own background, paint title, footer and logo, and let a press in the header
    // band drag the installer window.
    if (kind == kInstallerPage || kind == kUninstallerPage) {
        switch (message) {
            case WM_ERASEBKGND: {
                RECT client{};
                api.GetClientRect(window, &client);
                api.FillRect(reinterpret_cast<HDC>(wparam), &client, g_state.background_brush);
                return 1;
            }
            case WM_PAINT:
                PaintPage(window, kind);
                return 0;
            case WM_LBUTTONDOWN:
                // The y coordinate is cast to a signed 16-bit value so positions above the client
                // area stay negative.
                if (in_header_band(static_cast<int16_t>(HIWORD(lparam)), g_state.dpi)) {
                    // Capture is released and WM_NCLBUTTONDOWN with HTCAPTION is sent to the main
                    // window, which starts the system's move loop as if the title bar had been
                    // pressed.
                    api.ReleaseCapture();
                    api.SendMessageW(g_state.main_window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
                    return 0;
                }
                break;
            default:
                break;
        }
    }
    return pass_on();
}

// Frees a popped stack item; the installer allocates stack items with GlobalAlloc.
void free_item(stack_t* item) {
    GlobalFree(item);
}

// The installer frees a plug-in after every call unless the plug-in has registered a callback, and it
// does so even when it found the plug-in loaded already. The skinned windows run SkinWndProc for as long
// as they live, so the first call registers one: the installer then keeps the plug-in loaded and frees
// it only once its windows are gone. Hosts without the extra parameters (or too old to have the call)
// keep the plug-in loaded themselves.
UINT_PTR unload_callback(NSPIM) {
    // The message is ignored; only the registration itself matters.
    return 0;
}

void keep_loaded(const extra_parameters* extra) {
    // The version check makes sure the host's structure has the callback field before it is read.
    if (g_state.unload_callback_registered || extra == nullptr || extra->exec_flags == nullptr ||
        extra->exec_flags->plugin_api_version < NSISPIAPIVER_1_0 ||
        extra->RegisterPluginCallback == nullptr) {
        return;
    }
    // 0: registered, 1: registered before; anything else is tried again at the next call.
    const int result =
        extra->RegisterPluginCallback(reinterpret_cast<HMODULE>(&__ImageBase), &unload_callback);
    g_state.unload_callback_registered = result == 0 || result == 1;
}

}  // namespace

// ---- exports ----

extern "C" {

// Pops the icon path, binding the API on first use, then records the main window and its DPI,
// loads the icon, remakes the fonts, restyles and places the window, and subclasses it as the main
// frame.
void __cdecl Frame(HWND parent, int /*string_size*/, wchar_t* /*variables*/, stack_t** stacktop,
                   extra_parameters* extra) {
    keep_loaded(extra);
    wchar_t path[kIconPathUnits];
    if (!take_icon_path(stacktop, path, free_item, BindSkinApi)) {
        return;
    }
    g_state.main_window = parent;
    g_state.dpi = dpi_or_default(api.GetDpiForWindow(parent));
    // An icon from an earlier Frame call is destroyed before a new one is loaded; an empty path
    // leaves no icon.
    if (g_state.logo_icon != nullptr) {
        api.DestroyIcon(g_state.logo_icon);
        g_state.logo_icon = nullptr;
    }
    if (path[0] != 0) {
        g_state.logo_icon =
            static_cast<HICON>(api.LoadImageW(nullptr, path, IMAGE_ICON, 256, 256, LR_LOADFROMFILE));
    }
    create_skin_fonts();
    RECT r{};
    api.GetWindowRect(parent, &r);
    set_window_style(parent, GWL_STYLE, frame_style(window_style(parent, GWL_STYLE)));
    set_window_style(parent, GWL_EXSTYLE, frame_ex_style(window_style(parent, GWL_EXSTYLE)));
    const Placement p = frame_placement({r.left, r.top, r.right, r.bottom}, g_state.dpi);
    // SWP_FRAMECHANGED makes the new styles take effect together with the new placement.
    api.SetWindowPos(parent, nullptr, p.x, p.y, p.width, p.height, SWP_NOZORDER | SWP_FRAMECHANGED);
    SubclassWindow(parent);
    set_kind(parent, kMainFrame);
    invalidate(parent, true);
}

// Pops a page handle and kind, fills the main window's client area with the page behind its
// sibling controls, and skins it by the first character of the kind text.
void __cdecl Page(HWND, int, wchar_t*, stack_t** stacktop, extra_parameters* extra) {
    keep_loaded(extra);
    HandleAndKind<wchar_t> args;
    if (!take_handle_and_kind(stacktop, args, free_item, BindSkinApi)) {
        return;
    }
    HWND page = handle_from_text(args.handle);
    // Without a frame there is no main window to fill; the page is still skinned.
    RECT client{};
    if (g_state.main_window != nullptr) {
        api.GetClientRect(g_state.main_window, &client);
    }
    // Clip styles keep the page's painting off its siblings and children.
    set_window_style(page, GWL_STYLE, window_style(page, GWL_STYLE) | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    if (g_state.main_window != nullptr) {
        // HWND_BOTTOM puts the page under the main window's other children, so its painted
        // background stays behind them.
        api.SetWindowPos(page, HWND_BOTTOM, 0, 0, client.right - client.left, client.bottom - client.top,
                         SWP_NOACTIVATE);
    }
    SubclassWindow(page);
    set_kind(page, page_kind(static_cast<uint32_t>(args.kind[0])));
    invalidate(page, true);
}

// Skins a button of a known kind and makes it owner-drawn, so its parent gets WM_DRAWITEM and
// paints it through PaintSkinButton; an unknown kind returns before the window is touched.
void __cdecl Button(HWND, int, wchar_t*, stack_t** stacktop, extra_parameters* extra) {
    keep_loaded(extra);
    HandleAndKind<wchar_t> args;
    if (!take_handle_and_kind(stacktop, args, free_item, BindSkinApi)) {
        return;
    }
    const int32_t kind = button_kind(static_cast<uint32_t>(args.kind[0]));
    if (kind == kNoKind) {
        return;
    }
    HWND button = handle_from_text(args.handle);
    SubclassWindow(button);
    // The kind is set before the style change, so the first WM_DRAWITEM already finds it.
    set_kind(button, kind);
    invalidate(button, true);
    // BM_SETSTYLE with TRUE redraws the button in its new owner-drawn style.
    api.SendMessageW(button, BM_SETSTYLE, BS_OWNERDRAW, TRUE);
    invalidate(button, true);
}

// Skins a static text control so that its WM_PAINT goes to PaintLabel with the colour its kind
// picks.
void __cdecl Label(HWND, int, wchar_t*, stack_t** stacktop, extra_parameters* extra) {
    keep_loaded(extra);
    HandleAndKind<wchar_t> args;
    if (!take_handle_and_kind(stacktop, args, free_item, BindSkinApi)) {
        return;
    }
    HWND label = handle_from_text(args.handle);
    SubclassWindow(label);
    set_kind(label, label_kind(static_cast<uint32_t>(args.kind[0])));
    invalidate(label, true);
}

// Skins a progress bar, check box or edit control by kind. A progress bar becomes the one animated
// bar, and an edit gets restyled with its frame recalculated.
void __cdecl Input(HWND, int, wchar_t*, stack_t** stacktop, extra_parameters* extra) {
    keep_loaded(extra);
    HandleAndKind<wchar_t> args;
    if (!take_handle_and_kind(stacktop, args, free_item, BindSkinApi)) {
        return;
    }
    HWND input = handle_from_text(args.handle);
    const int32_t kind = input_kind(static_cast<uint32_t>(args.kind[0]));
    if (kind == kProgressBar) {
        // Only one bar is animated at a time: the earlier bar's timer is stopped, and the
        // animation starts again from its empty state.
        if (g_state.progress_window != nullptr) {
            api.KillTimer(g_state.progress_window, kProgressTimerId);
        }
        g_state.animation = ProgressAnimation{};
        g_state.progress_window = input;
        SubclassWindow(input);
        set_kind(input, kProgressBar);
        invalidate(input, true);
        // Reads the bar's current position at once, so a bar that already shows progress starts
        // from it.
        AnimateProgress(input);
        return;
    }
    SubclassWindow(input);
    // The kind is set before the frame change below, so the WM_NCCALCSIZE it triggers takes the
    // edit branch.
    set_kind(input, kind);
    invalidate(input, true);
    if (kind == kEditBox) {
        set_window_style(input, GWL_STYLE, edit_style(window_style(input, GWL_STYLE)));
        set_window_style(input, GWL_EXSTYLE, edit_ex_style(window_style(input, GWL_EXSTYLE)));
        // Margins are cleared because edit_client_rect lays out the text area itself.
        api.SendMessageW(input, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, 0);
        api.SetWindowPos(input, nullptr, 0, 0, 0, 0, kFrameChanged);
    }
}

}  // extern "C"
