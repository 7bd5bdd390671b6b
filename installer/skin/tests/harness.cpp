// Test harness for the skin plug-in under wine: loads VeluneSkin.dll from its own folder, builds an
// installer-like window (page, labels, edit box, check box, progress bar, buttons) and calls the exports
// through an installer-shaped string stack. Prints one line per check; the exit code is the number of
// failed checks.
//   skin_harness behaviour | page-first | dpi | progress | pixels-d2d | pixels-gdi
#include <windows.h>
// (windows.h first: the headers below rely on its types)
#include <commctrl.h>
#include <nsis/pluginapi.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace {

using PluginFn = void(__cdecl*)(HWND, int, wchar_t*, stack_t**, void*);

PluginFn g_frame, g_page, g_button, g_label, g_input;
HMODULE g_dll = nullptr;

// The installer's extra parameters: records the plug-in's requests to stay loaded. The first request
// fails as an exhausted installer's would, so the plug-in has to ask again at its next call.
struct Registration {
    int calls = 0;
    HMODULE module = nullptr;
    NSISPLUGINCALLBACK callback = nullptr;
};
Registration g_registration;
exec_flags_t g_exec_flags{};
// Answers the plug-in's stay-loaded requests by count: the first returns -1, later ones return 1
// when a callback is already stored, and otherwise store the module and callback and return 0.
// Example: calls 1, 2, 3 give -1, then 0 (stored), then 1 (the stored callback is not
// overwritten).
int NSISCALL register_callback(HMODULE module, NSISPLUGINCALLBACK callback) {
    ++g_registration.calls;
    if (g_registration.calls == 1) {
        return -1;
    }
    if (g_registration.callback != nullptr) {
        return 1;
    }
    g_registration.module = module;
    g_registration.callback = callback;
    return 0;
}
// Handed to every export as its last argument, in the field order of the plug-in API's
// extra_parameters: the exec flags, two null members, then the registration function above.
extra_parameters g_extra{&g_exec_flags, nullptr, nullptr, register_callback};
// Passed by address to each export, so pops and pushes move it; after every call it has to be back
// at g_sentinel.
stack_t* g_top = nullptr;
stack_t* g_sentinel = nullptr;
// Twenty-five variable slots of 1024 wide characters each, matching the string size of 1024 that
// `call` passes as the second argument.
wchar_t g_variables[25 * 1024];
int g_failures = 0;

// Prints one ok/FAIL line with printf-style detail and flushes at once, so lines printed before a
// crash inside the plug-in are kept; each failure adds to the count that wmain returns as the exit
// code.
void check(bool ok, const char* what, ...) {
    va_list args;
    va_start(args, what);
    std::printf("%s ", ok ? "ok  " : "FAIL");
    std::vprintf(what, args);
    std::printf("\n");
    va_end(args);
    std::fflush(stdout);
    if (!ok) {
        ++g_failures;
    }
}

// The stack item's text array sits at the end of stack_t, so allocating n extra wide characters
// leaves room for the text and its terminator, copied as n + 1. GPTR zero-fills the block, so
// `next` starts null until the caller links it.
stack_t* make_item(const wchar_t* text) {
    const size_t n = std::wcslen(text);
    auto* item = static_cast<stack_t*>(GlobalAlloc(GPTR, sizeof(stack_t) + n * sizeof(wchar_t)));
    std::wmemcpy(item->text, text, n + 1);
    return item;
}

// Pushes the arguments so that the first is on top, as the installer does, calls the export and checks
// that exactly its arguments were taken.
void call(PluginFn fn, const char* name, HWND parent, std::initializer_list<const wchar_t*> args) {
    // Room for four arguments; every call in this file passes one or two.
    const wchar_t* items[4];
    int n = 0;
    for (const wchar_t* a : args) {
        items[n++] = a;
    }
    // Pushes from last to first so items[0] ends on top: for {handle, L"1"} the "1" goes in first
    // and the export pops the handle first.
    for (int i = n - 1; i >= 0; --i) {
        stack_t* item = make_item(items[i]);
        item->next = g_top;
        g_top = item;
    }
    // The window argument is the main window for Frame and nullptr for the other exports; 1024 is
    // the size of each variable slot.
    fn(parent, 1024, g_variables, &g_top, &g_extra);
    // Comparing with the sentinel catches both cases: an argument left behind, or the installer's
    // own value taken.
    check(g_top == g_sentinel, "%s pops all its arguments and nothing more", name);
}

// Writes the handle as a decimal number between an optional prefix and suffix, e.g. a handle of
// 0x1234 with suffix "abc" gives "4660abc". The 32 rotating buffers keep each result valid for the
// next 31 calls, which lets the ten-row table in behaviour hold all its texts at once.
const wchar_t* handle_text(HWND window, const wchar_t* prefix = L"", const wchar_t* suffix = L"") {
    static wchar_t buffers[32][64];
    static int next = 0;
    wchar_t* b = buffers[next++ % 32];
    std::swprintf(b, 64, L"%ls%llu%ls", prefix,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)), suffix);
    return b;
}

// Reads the kind the plug-in attaches to a window; a missing property reads as 0, which the tests
// treat as "untouched".
int kind_of(HWND w) {
    return static_cast<int>(reinterpret_cast<INT_PTR>(GetPropW(w, L"Velune.Nsis.Kind")));
}
// The plug-in keeps the procedure it replaced in this property, so its presence marks a subclassed
// window.
bool subclassed(HWND w) {
    return GetPropW(w, L"Velune.Nsis.OldProc") != nullptr;
}
LONG_PTR style_of(HWND w) {
    return GetWindowLongPtrW(w, GWL_STYLE);
}
LONG_PTR ex_style_of(HWND w) {
    return GetWindowLongPtrW(w, GWL_EXSTYLE);
}

// Dispatches all queued messages, sleeps 5 ms and repeats until at least ms milliseconds have
// passed, so timers and repaints get to run; even ms = 0 makes one full pass.
void pump(DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    MSG msg;
    do {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    } while (GetTickCount64() < end);
}

// Child rectangle in its parent's client coordinates.
RECT child_rect(HWND w) {
    // Converts the screen rectangle in place: its two corners are treated as two POINTs and mapped
    // from screen to parent client coordinates.
    RECT r;
    GetWindowRect(w, &r);
    MapWindowPoints(nullptr, GetParent(w), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Returns the logical height of the window's font, negative for a character height such as -12, or
// 0 when the window has no font or the query fails.
int font_height(HWND w) {
    HFONT f = reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0));
    LOGFONTW lf{};
    return f != nullptr && GetObjectW(f, sizeof lf, &lf) != 0 ? lf.lfHeight : 0;
}

// Both harness classes only do default processing, so any painting or resizing behaviour seen on
// them comes from the plug-in.
LRESULT CALLBACK plain_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    return DefWindowProcW(w, m, wp, lp);
}

// Records the characters that reach the edit box's own procedure.
WNDPROC g_edit_proc = nullptr;
// The count stops at 31, leaving one slot for the terminator that behaviour writes after sending
// the characters.
wchar_t g_edit_chars[32];
int g_edit_char_count = 0;
// Installed under the plug-in's subclass, so it only sees the characters the plug-in passes on to
// the edit control.
LRESULT CALLBACK edit_recorder(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_CHAR && g_edit_char_count < 31) {
        g_edit_chars[g_edit_char_count++] = static_cast<wchar_t>(wp);
    }
    return CallWindowProcW(g_edit_proc, w, m, wp, lp);
}

// The page's children (labels, edit box, check box, progress bar and three buttons) lie on `page`;
// primary, secondary and close are children of `main` itself.
struct Dialog {
    HWND main, page;
    HWND white_label, gray_label, zero_font_label, plain_static, spare_static;
    HWND edit, check_box, progress;
    HWND primary, secondary, close, text_button, small_button, odd_button;
    HFONT installer_font, zero_font;
};

// WS_CHILD and WS_VISIBLE are always added; the font is set without a redraw, and a null font
// leaves the control's default font in place.
HWND child(const wchar_t* cls, const wchar_t* text, DWORD style, DWORD ex, int x, int y, int w, int h,
           HWND parent, HFONT font) {
    HWND c = CreateWindowExW(ex, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    if (font != nullptr) {
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    return c;
}

// The main window is created without WS_VISIBLE, so it stays hidden unless a mode shows it.
// Several children (odd_button at x 560, primary at y 400) lie outside the 520x400 window and only
// fit once Frame enlarges it.
Dialog build_dialog() {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSW wc{};
    wc.lpfnWndProc = plain_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"HarnessMain";
    // RegisterClassW copies the structure, so the same WNDCLASSW is reused with only the class
    // name changed.
    RegisterClassW(&wc);
    wc.lpszClassName = L"HarnessPage";
    RegisterClassW(&wc);

    Dialog d{};
    d.installer_font =
        CreateFontW(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Microsoft YaHei UI");
    // Height 0 and weight 0: the legal "default" font that must still show text.
    d.zero_font = CreateFontW(0, 0, 0, 0, 0, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Microsoft YaHei UI");
    // The caption, thick frame, minimize box and edge extended styles are set on purpose, so
    // behaviour can check that Frame strips them.
    d.main = CreateWindowExW(
        WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE, L"HarnessMain", L"Velune 安装",
        WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME | WS_CLIPSIBLINGS, 100, 80,
        520, 400, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    // The page starts at 400x300, smaller than the main client area, so the tests can see whether
    // Page stretches it.
    d.page = child(L"HarnessPage", L"", 0, 0, 0, 0, 400, 300, d.main, nullptr);
    d.white_label = child(L"STATIC", L"欢迎安装", SS_LEFT, 0, 40, 170, 300, 32, d.page, d.installer_font);
    d.gray_label =
        child(L"STATIC", L"请选择安装位置", SS_LEFT, 0, 40, 205, 300, 22, d.page, d.installer_font);
    d.zero_font_label = child(L"STATIC", L"默认字体文字", SS_LEFT, 0, 360, 170, 220, 40, d.page, d.zero_font);
    d.plain_static = child(L"STATIC", L"plain", SS_LEFT, 0, 360, 215, 100, 20, d.page, d.installer_font);
    d.spare_static = child(L"STATIC", L"spare", SS_LEFT, 0, 470, 215, 100, 20, d.page, d.installer_font);
    d.edit = child(L"EDIT", L"C:\\Quillo", WS_BORDER | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 40, 240, 400, 40,
                   d.page, d.installer_font);
    d.check_box =
        child(L"BUTTON", L"我已阅读并同意", BS_AUTOCHECKBOX, 0, 40, 290, 300, 24, d.page, d.installer_font);
    // The progress bar gets no font; dpi_change relies on this to check that a child without a
    // font is not given a new kind.
    d.progress = child(PROGRESS_CLASSW, L"", 0, 0, 40, 330, 400, 12, d.page, nullptr);
    d.text_button = child(L"BUTTON", L"自定义", BS_PUSHBUTTON, 0, 460, 290, 80, 28, d.page, d.installer_font);
    d.small_button = child(L"BUTTON", L"浏览", BS_PUSHBUTTON, 0, 460, 240, 80, 40, d.page, d.installer_font);
    d.odd_button = child(L"BUTTON", L"odd", BS_PUSHBUTTON, 0, 560, 240, 60, 28, d.page, d.installer_font);
    d.primary = child(L"BUTTON", L"立即安装", BS_PUSHBUTTON, 0, 500, 400, 150, 44, d.main, d.installer_font);
    d.secondary = child(L"BUTTON", L"取消", BS_PUSHBUTTON, 0, 330, 400, 150, 44, d.main, d.installer_font);
    d.close = child(L"BUTTON", L"", BS_PUSHBUTTON, 0, 630, 10, 36, 36, d.main, d.installer_font);
    // Range 0..100 at position 40, which the progress mode expects to settle at a fill of 0.4.
    SendMessageW(d.progress, PBM_SETRANGE32, 0, 100);
    SendMessageW(d.progress, PBM_SETPOS, 40, 0);
    return d;
}

// The calls an installer script makes: frame first, then the page and its controls.
void skin_all(const Dialog& d) {
    // Frame is called first with an icon path that does not exist; pixels-gdi expects no logo in
    // that case.
    call(g_frame, "Frame", d.main, {L"Z:\\no\\such\\logo.ico"});
    // The kind arguments here map to the kinds behaviour expects: Page "1" gives 1, Label "1" and
    // "0" give 5 and 4, Input "", "1" and "2" give 7, 8 and 9, and Button "0" to "4" give 10 to
    // 14.
    call(g_page, "Page", nullptr, {handle_text(d.page), L"1"});
    call(g_label, "Label", nullptr, {handle_text(d.white_label), L"1"});
    call(g_label, "Label", nullptr, {handle_text(d.gray_label), L"0"});
    call(g_label, "Label", nullptr, {handle_text(d.zero_font_label), L"1"});
    call(g_input, "Input", nullptr, {handle_text(d.edit), L""});
    call(g_input, "Input", nullptr, {handle_text(d.check_box), L"1"});
    call(g_input, "Input", nullptr, {handle_text(d.progress), L"2"});
    call(g_button, "Button", nullptr, {handle_text(d.primary), L"0"});
    call(g_button, "Button", nullptr, {handle_text(d.secondary), L"1"});
    call(g_button, "Button", nullptr, {handle_text(d.close), L"2"});
    call(g_button, "Button", nullptr, {handle_text(d.text_button), L"3"});
    call(g_button, "Button", nullptr, {handle_text(d.small_button), L"4"});
}

// Scales a 96-DPI length with truncation, e.g. 680 at 144 DPI gives 1020 and 478 gives 717.
int dpi_px(int n, int dpi) {
    return n * dpi / 96;
}

// ---- behaviour ----

void behaviour() {
    Dialog d = build_dialog();
    // A DPI of 0 from GetDpiForWindow is read as 96, so the expected sizes still work out.
    const int dpi =
        static_cast<int>(GetDpiForWindow(d.main)) == 0 ? 96 : static_cast<int>(GetDpiForWindow(d.main));
    RECT before;
    GetWindowRect(d.main, &before);
    // Both procedures are read before any export runs, so the later checks compare against the
    // original procedures, not the plug-in's.
    const LONG_PTR main_proc = GetWindowLongPtrW(d.main, GWLP_WNDPROC);
    const LONG_PTR static_proc = GetWindowLongPtrW(d.white_label, GWLP_WNDPROC);

    // An empty stack: nothing to pop, the window is restyled all the same.
    g_top = nullptr;
    // Called directly instead of through `call`, with a null stack and null extra parameters, to
    // check that Frame copes with both.
    g_frame(d.main, 1024, g_variables, &g_top, nullptr);
    check(g_top == nullptr, "Frame on an empty stack leaves it empty");
    // Puts the sentinel back before the next call, which checks against it.
    g_top = g_sentinel;
    check(kind_of(d.main) == 3, "Frame on an empty stack still skins the main window");
    // A second Frame on the same window: the check below needs OldProc to still hold the original
    // procedure, so this call must not subclass again.
    call(g_frame, "Frame", d.main, {L"Z:\\no\\such\\logo.ico"});

    const LONG_PTR style = style_of(d.main);
    check(
        (style & WS_POPUP) && (style & WS_CLIPCHILDREN) && (style & WS_SYSMENU) && (style & WS_CLIPSIBLINGS),
        "main window is a clipping popup and keeps its other bits (style %08lx)", static_cast<long>(style));
    check(!(style & (WS_CAPTION | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)),
          "main window lost caption, thick frame and boxes");
    check(!(ex_style_of(d.main) & (WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE)),
          "main window lost its edge extended styles");
    RECT after;
    GetWindowRect(d.main, &after);
    // The expected size is 680x478 DIP, e.g. 1020x717 at 144 DPI.
    const int w = dpi_px(680, dpi), h = dpi_px(478, dpi);
    check(after.right - after.left == w && after.bottom - after.top == h,
          "main window is %dx%d (got %ldx%ld)", w, h, after.right - after.left, after.bottom - after.top);
    // The centre is kept: new left = (old left + old right - new width) / 2, e.g. an old window
    // from 100 to 620 and a new width of 680 give a left of 20.
    check(after.left == (before.left + before.right - w) / 2 &&
              after.top == (before.top + before.bottom - h) / 2,
          "main window keeps its centre");
    check(GetPropW(d.main, L"Velune.Nsis.OldProc") == reinterpret_cast<HANDLE>(main_proc) &&
              GetWindowLongPtrW(d.main, GWLP_WNDPROC) != main_proc,
          "main window subclassed once, replaced procedure remembered");

    skin_all(d);
    struct Expect {
        HWND window;
        int kind;
        const char* name;
    };
    // Every skinned window must have both the expected kind and the subclass property.
    const Expect expected[] = {
        {d.page, 1, "page"},
        {d.white_label, 5, "white label"},
        {d.gray_label, 4, "gray label"},
        {d.edit, 7, "edit box"},
        {d.check_box, 8, "check box"},
        {d.progress, 9, "progress bar"},
        {d.primary, 10, "primary button"},
        {d.secondary, 11, "secondary button"},
        {d.close, 12, "close button"},
        {d.text_button, 13, "text button"},
        {d.small_button, 14, "small button"},
    };
    for (const Expect& e : expected) {
        check(kind_of(e.window) == e.kind && subclassed(e.window), "%s has kind %d (got %d)", e.name, e.kind,
              kind_of(e.window));
    }
    // The five skinned buttons must be switched to owner-draw; odd_button is checked separately as
    // the one left alone.
    for (HWND b : {d.primary, d.secondary, d.close, d.text_button, d.small_button}) {
        check((style_of(b) & BS_TYPEMASK) == BS_OWNERDRAW, "skinned button is owner-drawn");
    }

    // A table of further calls: kind texts, handle texts and buttons that must be left alone.
    struct Call {
        PluginFn fn;
        const char* name;
        const wchar_t* handle;
        const wchar_t* kind;
        HWND window;
        int expected;  // 0: untouched
    };
    // Expected outcomes: Page with "21" gives 2 and with "" gives 1; a handle text with trailing
    // "abc" still names plain_static; handle texts starting with "-", " " or "x" name no window;
    // button kinds "(", "/" and "5" leave the button alone. The last row relabels plain_static as
    // 7, so it must come after its Label row.
    const Call calls[] = {
        {g_page, "Page", handle_text(d.page), L"21", d.page, 2},
        {g_page, "Page", handle_text(d.page), L"", d.page, 1},
        {g_label, "Label", handle_text(d.plain_static, L"", L"abc"), L"1", d.plain_static, 5},
        {g_label, "Label", handle_text(d.spare_static, L"-"), L"1", d.spare_static, 0},
        {g_label, "Label", handle_text(d.spare_static, L" "), L"1", d.spare_static, 0},
        {g_label, "Label", handle_text(d.spare_static, L"x"), L"1", d.spare_static, 0},
        {g_button, "Button", handle_text(d.odd_button), L"(", d.odd_button, 0},
        {g_button, "Button", handle_text(d.odd_button), L"/", d.odd_button, 0},
        {g_button, "Button", handle_text(d.odd_button), L"5", d.odd_button, 0},
        {g_input, "Input", handle_text(d.plain_static), L"", d.plain_static, 7},
    };
    for (const Call& c : calls) {
        call(c.fn, c.name, nullptr, {c.handle, c.kind});
        // Comparing `subclassed` with `expected != 0` also proves that untouched windows get no
        // subclass.
        check(kind_of(c.window) == c.expected && subclassed(c.window) == (c.expected != 0),
              "%s(\"%ls\", \"%ls\") gives kind %d (got %d)", c.name, c.handle, c.kind, c.expected,
              kind_of(c.window));
    }
    check((style_of(d.odd_button) & BS_TYPEMASK) == BS_PUSHBUTTON,
          "a button with an unknown kind stays a push button");
    // Handle 0 names no window: nothing changes, the arguments still go.
    call(g_label, "Label", nullptr, {L"", L"1"});
    call(g_label, "Label", nullptr, {L"0", L""});

    // Repeated calls subclass once and only overwrite the kind.
    call(g_label, "Label", nullptr, {handle_text(d.white_label), L"1"});
    call(g_label, "Label", nullptr, {handle_text(d.white_label), L"0"});
    // The second call only overwrites the kind, so the last kind written, 4, wins.
    check(kind_of(d.white_label) == 4, "Label \"1\" then \"0\" leaves kind 4");
    // static_proc was read before any Label call, so this holds only if neither repeat call
    // subclassed again.
    check(GetPropW(d.white_label, L"Velune.Nsis.OldProc") == reinterpret_cast<HANDLE>(static_proc),
          "repeated calls keep the original procedure as the replaced one");

    // The page fills the main client area, below the main window's own controls.
    RECT client, page;
    GetClientRect(d.main, &client);
    GetWindowRect(d.page, &page);
    // The page's outer size has to equal the main client size, which starts at (0, 0).
    check(page.right - page.left == client.right && page.bottom - page.top == client.bottom,
          "page fills the main client area");
    check((style_of(d.page) & (WS_CLIPSIBLINGS | WS_CLIPCHILDREN)) == (WS_CLIPSIBLINGS | WS_CLIPCHILDREN),
          "page clips siblings and children");
    // No next sibling means the page is last in z-order, so the main window's own buttons are
    // drawn above it.
    check(GetWindow(d.page, GW_HWNDNEXT) == nullptr, "page is at the bottom of the z-order");

    // Edit box: borders gone, one text line centred inside 12 DIP side margins.
    check(!(style_of(d.edit) & WS_BORDER) && !(ex_style_of(d.edit) & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE)),
          "edit box lost its borders");
    RECT ew, ec;
    GetWindowRect(d.edit, &ew);
    GetClientRect(d.edit, &ec);
    HDC dc = GetDC(d.edit);
    HGDIOBJ old = SelectObject(dc, d.installer_font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(d.edit, dc);
    // dpi / 8 is 12 DIP in pixels (12 at 96 DPI, 18 at 144), so the client width equals the window
    // width minus both side margins.
    check(ec.right == (ew.right - ew.left) - 2 * (dpi / 8),
          "edit client is 12 DIP in from both sides (width %ld)", ec.right);
    // The client height must equal one line of the installer font, as measured through a DC of the
    // edit box.
    check(ec.bottom == tm.tmHeight, "edit client is one line high (%ld, line %ld)", ec.bottom, tm.tmHeight);

    // A carriage return or line feed never reaches the edit control's own procedure.
    HWND edit2 = child(L"EDIT", L"", WS_BORDER, 0, 40, 380, 200, 30, d.page, d.installer_font);
    // The recorder goes in first, so the plug-in's procedure ends up above it and decides what
    // reaches it.
    g_edit_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(edit2, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_recorder)));
    call(g_input, "Input", nullptr, {handle_text(edit2), L"0"});
    // wParam is the character and lParam 1 is a repeat count of one.
    for (wchar_t c : {L'a', L'\r', L'b', L'\n', L'c'}) {
        SendMessageW(edit2, WM_CHAR, c, 1);
    }
    // Terminates the recorded characters so wcscmp can compare them.
    g_edit_chars[g_edit_char_count] = 0;
    wchar_t text[32] = {};
    GetWindowTextW(edit2, text, 32);
    check(std::wcscmp(g_edit_chars, L"abc") == 0 && std::wcscmp(text, L"abc") == 0,
          "CR and LF are swallowed, other characters reach the edit box (\"%ls\")", text);

    // Staying loaded: one accepted request, for this module, with a callback that answers every message.
    check(g_registration.calls == 2 && g_registration.module == g_dll && g_registration.callback != nullptr,
          "the plug-in asked to stay loaded until accepted, then never again (%d requests)",
          g_registration.calls);
    if (g_registration.callback != nullptr) {
        // Both unload notifications are sent to the stored callback, and each must return 0.
        check(g_registration.callback(NSPIM_GUIUNLOAD) == 0 && g_registration.callback(NSPIM_UNLOAD) == 0,
              "the unload callback answers 0");
    }

    // Clean-up on destruction: properties go.
    DestroyWindow(d.gray_label);
    check(GetPropW(d.gray_label, L"Velune.Nsis.Kind") == nullptr, "destroyed window keeps no kind");
    DestroyWindow(d.main);
}

void page_first() {
    Dialog d = build_dialog();
    RECT before;
    GetWindowRect(d.page, &before);
    call(g_page, "Page", nullptr, {handle_text(d.page), L"2"});
    RECT after;
    GetWindowRect(d.page, &after);
    // Page must still set the kind and subclass the page even though Frame has not run yet.
    check(kind_of(d.page) == 2 && subclassed(d.page), "Page before Frame still skins the page");
    // The page rectangle must be byte-for-byte unchanged, since there is no skinned main window to
    // fill.
    check(std::memcmp(&before, &after, sizeof before) == 0, "Page before Frame leaves the page's size alone");
    check(kind_of(d.main) == 0 && !subclassed(d.main), "Page before Frame does not touch the main window");
    // Frame with an empty icon path, then Page again, which must now stretch the page.
    call(g_frame, "Frame", d.main, {L""});
    call(g_page, "Page", nullptr, {handle_text(d.page), L"2"});
    RECT client;
    GetClientRect(d.main, &client);
    GetWindowRect(d.page, &after);
    check(after.right - after.left == client.right, "after Frame, Page fills the main window");
    DestroyWindow(d.main);
}

// ---- DPI ----

void dpi_change() {
    Dialog d = build_dialog();
    skin_all(d);
    // Seven watched windows; the arrays and loops below are sized to match.
    HWND watched[] = {d.page, d.white_label, d.plain_static, d.edit, d.progress, d.primary, d.close};
    RECT before[7];
    int heights[7];
    for (int i = 0; i < 7; ++i) {
        before[i] = child_rect(watched[i]);
        heights[i] = font_height(watched[i]);
    }
    check(!subclassed(d.plain_static), "plain static starts unskinned");

    // The suggested rectangle gives the position (50, 60), but the size must come from 680x478
    // scaled to 144 DPI (1020x717), not from the suggested 949x939.
    RECT suggested{50, 60, 999, 999};
    // Both halves of wParam are 144, a scale of 3/2 from the dialog's 96.
    SendMessageW(d.main, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT main;
    GetWindowRect(d.main, &main);
    check(
        main.left == 50 && main.top == 60 && main.right - main.left == 1020 && main.bottom - main.top == 717,
        "main window is 1020x717 at the suggested position (got %ld,%ld %ldx%ld)", main.left, main.top,
        main.right - main.left, main.bottom - main.top);
    for (int i = 0; i < 7; ++i) {
        const RECT r = child_rect(watched[i]);
        const RECT& b = before[i];
        // Each child is scaled by 3/2 with truncation, e.g. a left of 40 becomes 60 and a width of
        // 300 becomes 450.
        const bool ok = r.left == b.left * 3 / 2 && r.top == b.top * 3 / 2 &&
                        r.right - r.left == (b.right - b.left) * 3 / 2 &&
                        r.bottom - r.top == (b.bottom - b.top) * 3 / 2;
        check(ok, "child %d rescaled by 3/2: %ld,%ld %ldx%ld -> %ld,%ld %ldx%ld", i, b.left, b.top,
              b.right - b.left, b.bottom - b.top, r.left, r.top, r.right - r.left, r.bottom - r.top);
        // The font height scales the same way, e.g. -12 becomes -18.
        check(font_height(watched[i]) == heights[i] * 3 / 2, "child %d font height %d -> %d", i, heights[i],
              font_height(watched[i]));
    }
    check(kind_of(d.plain_static) == 6 && subclassed(d.plain_static),
          "an unskinned child with a font gets kind 6");
    check(kind_of(d.white_label) == 5, "a skinned child keeps its kind");
    // The progress bar has no font; it passes if it is unsubclassed or still has kind 9 from
    // skin_all.
    check(!subclassed(d.progress) || kind_of(d.progress) == 9, "a child without a font is not re-kinded");
    LOGFONTW lf{};
    // GetObjectW fails on a deleted font, so success here shows that the installer's font survived
    // the rescale.
    check(GetObjectW(d.installer_font, sizeof lf, &lf) != 0, "the installer's own font is not deleted");

    // After the first change, the white label uses a font the plug-in created and recorded as its
    // own.
    HFONT first_owned = reinterpret_cast<HFONT>(SendMessageW(d.white_label, WM_GETFONT, 0, 0));
    check(GetPropW(d.white_label, L"Velune.Nsis.OwnedFont") == first_owned, "the rescaled font is owned");
    // High word 0 means 96.
    SendMessageW(d.main, WM_DPICHANGED, 0, reinterpret_cast<LPARAM>(&suggested));
    GetWindowRect(d.main, &main);
    // The size must be exactly 680x478, the unscaled size.
    check(main.right - main.left == 680 && main.bottom - main.top == 478,
          "DPI 0 means 96: main window 680x478");
    check(font_height(d.white_label) == heights[1], "font height back to %d (got %d)", heights[1],
          font_height(d.white_label));
    // The font created for 144 DPI must have been deleted when the 96-DPI font replaced it.
    check(GetObjectW(first_owned, sizeof lf, &lf) == 0, "the replaced owned font was deleted");
    DestroyWindow(d.main);
}

// ---- progress ----

// Cyan share of the bar's middle row, painted through WM_PRINTCLIENT into a memory bitmap.
double progress_fill(HWND bar) {
    RECT rc;
    GetClientRect(bar, &rc);
    const int w = rc.right, h = rc.bottom;
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    // WM_PRINTCLIENT paints into the memory DC even though the window is hidden in this mode.
    SendMessageW(bar, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(mem), PRF_CLIENT);
    // Flushes batched GDI drawing so the DIB bits are complete before they are read.
    GdiFlush();
    const auto* row = static_cast<const uint32_t*>(bits) + (h / 2) * w;
    int cyan = 0;
    for (int x = 0; x < w; ++x) {
        const uint32_t p = row[x];
        const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        if (r < 40 && g > 150 && b > 180) {
            ++cyan;
        }
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return static_cast<double>(cyan) / w;
}

// Waits 40 ms, then looks for a queued WM_TIMER for the bar. PM_NOREMOVE leaves the message in the
// queue for later dispatch.
bool timer_pending(HWND bar) {
    MSG msg;
    Sleep(40);
    return PeekMessageW(&msg, bar, WM_TIMER, WM_TIMER, PM_NOREMOVE) != FALSE;
}

void progress() {
    // Hidden: no page painting competes with the samples; the bar's timer runs all the same.
    Dialog d = build_dialog();
    call(g_frame, "Frame", d.main, {L""});
    call(g_page, "Page", nullptr, {handle_text(d.page), L"1"});
    // A first bar takes the cost of setting up Direct2D, so that the samples below come quickly.
    HWND first_bar = child(PROGRESS_CLASSW, L"", 0, 0, 40, 360, 400, 12, d.page, nullptr);
    // The first bar is set to 50 before it is skinned, so it has a rise to animate.
    SendMessageW(first_bar, PBM_SETPOS, 50, 0);
    call(g_input, "Input", nullptr, {handle_text(first_bar), L"2"});
    progress_fill(first_bar);
    check(timer_pending(first_bar), "the first bar animates");
    // Timing starts before the second bar is skinned, so the 400 ms sampling window includes its
    // whole rise from 0 to 0.4.
    const ULONGLONG start = GetTickCount64();
    call(g_input, "Input", nullptr, {handle_text(d.progress), L"2"});
    const double first = progress_fill(d.progress);
    // Skinning the second bar must stop the first bar's animation timer.
    check(!timer_pending(first_bar), "skinning a second bar stops the first bar's timer");
    // Sample while the messages are pumped: the fill rises through intermediate values to 0.4.
    double last = first;
    // The first sample already counts as intermediate if it is below 0.38.
    int intermediate = first < 0.38 ? 1 : 0;
    bool monotonic = true;
    MSG msg;
    // Messages are dispatched without TranslateMessage; only timer and paint messages matter here.
    while (GetTickCount64() - start < 400) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&msg);
        }
        const double v = progress_fill(d.progress);
        // A drop of up to 0.01 is allowed so that pixel rounding does not count as a fall.
        if (v + 0.01 < last) {
            monotonic = false;
        }
        // Only values strictly between empty and the target count as intermediate, e.g. 0.2.
        if (v > 0.02 && v < 0.38) {
            ++intermediate;
        }
        last = v;
        Sleep(8);
    }
    check(intermediate > 0, "the fill rises through values below 0.4 (first %.3f, %d samples)", first,
          intermediate);
    check(monotonic, "the fill never falls while rising");
    check(std::fabs(last - 0.4) < 0.01, "the fill settles at 0.4 (%.3f)", last);
    // After the fill settles, a short pump gives the plug-in time to kill its timer.
    pump(50);
    check(!timer_pending(d.progress), "the animation timer has stopped");

    // Going from 40 to 70 is a rise, so an animation timer must start.
    SendMessageW(d.progress, PBM_SETPOS, 70, 0);
    check(timer_pending(d.progress), "a rise starts the timer");
    pump(400);
    check(std::fabs(progress_fill(d.progress) - 0.7) < 0.01, "the fill settles at 0.7");
    // Going from 70 to 30 is a fall, which must show at once without a timer.
    SendMessageW(d.progress, PBM_SETPOS, 30, 0);
    check(std::fabs(progress_fill(d.progress) - 0.3) < 0.01, "a fall shows at once (%.3f)",
          progress_fill(d.progress));
    check(!timer_pending(d.progress), "a fall runs no timer");
    SendMessageW(d.progress, PBM_SETPOS, 100, 0);
    check(progress_fill(d.progress) > 0.98, "arrival at 100%% shows at once");
    // Minimum and maximum are both 50, so the range has no width and the bar must be empty.
    SendMessageW(d.progress, PBM_SETRANGE32, 50, 50);
    check(progress_fill(d.progress) == 0.0, "an empty range shows an empty bar");
    // A range whose width does not fit 32 bits.
    SendMessageW(d.progress, PBM_SETRANGE32, static_cast<WPARAM>(-2000000000), 2000000000);
    SendMessageW(d.progress, PBM_SETPOS, 0, 0);
    pump(400);
    check(std::fabs(progress_fill(d.progress) - 0.5) < 0.01, "the middle of -2e9..2e9 shows half (%.3f)",
          progress_fill(d.progress));
    DestroyWindow(d.main);
}

// ---- pixels ----

bool near_colour(COLORREF c, int r, int g, int b, int tolerance = 3) {
    return c != CLR_INVALID && std::abs(GetRValue(c) - r) <= tolerance &&
           std::abs(GetGValue(c) - g) <= tolerance && std::abs(GetBValue(c) - b) <= tolerance;
}

COLORREF probe(HWND w, int x, int y, bool window_dc = false) {
    // A window DC covers the non-client area too, which the edit frame probe needs because the
    // plug-in's margins move the frame outside the client area.
    HDC dc = window_dc ? GetWindowDC(w) : GetDC(w);
    const COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(w, dc);
    return c;
}

// Whether any pixel in the rectangle is brighter than the given level (text drawn on the dark ground).
bool has_bright_pixel(HWND w, RECT r, int level) {
    // Stops at the first pixel whose three channels are all above the level.
    HDC dc = GetDC(w);
    bool found = false;
    for (int y = r.top; y < r.bottom && !found; ++y) {
        for (int x = r.left; x < r.right && !found; ++x) {
            const COLORREF c = GetPixel(dc, x, y);
            found = c != CLR_INVALID && GetRValue(c) > level && GetGValue(c) > level && GetBValue(c) > level;
        }
    }
    ReleaseDC(w, dc);
    return found;
}

// Prints a sampled colour so a failing pixel check shows what was actually drawn; it never fails
// by itself.
void describe(const char* what, COLORREF c) {
    std::printf("     %s = RGB(%d, %d, %d)\n", what, GetRValue(c), GetGValue(c), GetBValue(c));
}

void pixels(bool direct2d) {
    Dialog d = build_dialog();
    // Only this mode shows the main window, because GetPixel needs painted screen content.
    ShowWindow(d.main, SW_SHOW);
    skin_all(d);
    pump(500);
    // Forces every window to erase and repaint synchronously after the skin is applied.
    RedrawWindow(d.main, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pump(100);

    const COLORREF background = probe(d.page, 20, 120);
    describe("page background", background);
    check(near_colour(background, 20, 20, 20, 1), "page background is RGB(20, 20, 20)");
    RECT pr;
    GetClientRect(d.primary, &pr);
    // Samples h / 2 pixels in from the left at mid height, inside the rounded end; secondary has
    // the same 150x44 size, so the same point is reused.
    const COLORREF primary = probe(d.primary, pr.bottom / 2, pr.bottom / 2);
    describe("primary button", primary);
    check(near_colour(primary, 0, 197, 232), "primary button is filled RGB(0, 197, 232)");
    const COLORREF secondary = probe(d.secondary, pr.bottom / 2, pr.bottom / 2);
    check(near_colour(secondary, 41, 41, 41), "secondary button is filled RGB(41, 41, 41)");
    // The top-left corner lies outside the rounded shape and shows the page background; the looser
    // tolerance of 12 allows for antialiasing.
    check(near_colour(probe(d.primary, 0, 0), 20, 20, 20, 12), "primary button corner shows the background");
    check(has_bright_pixel(d.page, RECT{24, 8, 120, 40}, 180), "page header text is drawn");
    RECT zr;
    GetClientRect(d.zero_font_label, &zr);
    check(has_bright_pixel(d.zero_font_label, zr, 150),
          "a label whose font has height 0 and weight 0 shows its text");

    RECT page;
    GetClientRect(d.page, &page);
    // The logo is taken as a 76-pixel square centred horizontally with its top at 73: top + 3
    // samples the square's fill and the centre samples the figure.
    const int s = 76, left = (page.right - s) / 2, top = 73;
    const COLORREF logo_square = probe(d.page, left + s / 2, top + 3);
    const COLORREF logo_figure = probe(d.page, left + s / 2, top + s / 2);
    describe("logo square", logo_square);
    describe("logo figure", logo_figure);
    RECT ew;
    GetWindowRect(d.edit, &ew);
    // Samples at x 4 in the window DC, which lies in the frame area outside the edit's client
    // rectangle.
    const COLORREF edit_frame = probe(d.edit, 4, (ew.bottom - ew.top) / 2, true);
    describe("edit frame", edit_frame);
    RECT bar;
    GetClientRect(d.progress, &bar);
    if (direct2d) {
        check(near_colour(logo_square, 0, 209, 250), "logo square is RGB(0, 209, 250)");
        check(near_colour(logo_figure, 255, 255, 255), "logo figure is white");
        check(near_colour(edit_frame, 35, 35, 35), "edit frame is filled RGB(35, 35, 35)");
        check(near_colour(probe(d.progress, 6, bar.bottom / 2), 0, 197, 232), "progress fill is cyan");
        check(near_colour(probe(d.progress, bar.right - 6, bar.bottom / 2), 50, 50, 50),
              "progress track is RGB(50, 50, 50)");
    } else {
        // The GDI mode was given a nonexistent icon, so both logo samples must show plain
        // background.
        check(near_colour(logo_square, 20, 20, 20, 1) && near_colour(logo_figure, 20, 20, 20, 1),
              "without Direct2D and without an icon there is no logo");
        check(near_colour(edit_frame, 20, 20, 20, 1), "without Direct2D the edit frame is plain background");
    }
    DestroyWindow(d.main);
}

}  // namespace

// Exit codes: 100 for a missing or unknown mode, 101 when the DLL cannot load, 102 for a missing
// export, otherwise the number of failed checks.
int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::printf("usage: skin_harness MODE\n");
        return 100;
    }
    wchar_t path[MAX_PATH];
    // The path is cut at its last backslash, so the DLL is loaded from the harness's own folder.
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    *std::wcsrchr(path, L'\\') = 0;
    std::wcscat(path, L"\\VeluneSkin.dll");
    HMODULE dll = LoadLibraryW(path);
    g_dll = dll;
    // The API version is set before any export runs; the plug-in sees it through g_extra.
    g_exec_flags.plugin_api_version = NSISPIAPIVER_1_0;
    if (dll == nullptr) {
        std::printf("FAIL cannot load %ls (%lu)\n", path, GetLastError());
        return 101;
    }
    // The cast goes through void* to turn the FARPROC into the plug-in call signature.
    g_frame = reinterpret_cast<PluginFn>(reinterpret_cast<void*>(GetProcAddress(dll, "Frame")));
    g_page = reinterpret_cast<PluginFn>(reinterpret_cast<void*>(GetProcAddress(dll, "Page")));
    g_button = reinterpret_cast<PluginFn>(reinterpret_cast<void*>(GetProcAddress(dll, "Button")));
    g_label = reinterpret_cast<PluginFn>(reinterpret_cast<void*>(GetProcAddress(dll, "Label")));
    g_input = reinterpret_cast<PluginFn>(reinterpret_cast<void*>(GetProcAddress(dll, "Input")));
    if (!g_frame || !g_page || !g_button || !g_label || !g_input) {
        std::printf("FAIL missing export\n");
        return 102;
    }
    // The installer's own value below the arguments: no export may take it.
    g_sentinel = make_item(L"installer's own value");
    // The sentinel is the bottom of the stack; g_top returns to it after every call.
    g_sentinel->next = nullptr;
    g_top = g_sentinel;

    const wchar_t* mode = argv[1];
    if (std::wcscmp(mode, L"behaviour") == 0) {
        behaviour();
    } else if (std::wcscmp(mode, L"page-first") == 0) {
        page_first();
    } else if (std::wcscmp(mode, L"dpi") == 0) {
        dpi_change();
    } else if (std::wcscmp(mode, L"progress") == 0) {
        progress();
    } else if (std::wcscmp(mode, L"pixels-d2d") == 0) {
        pixels(true);
    } else if (std::wcscmp(mode, L"pixels-gdi") == 0) {
        pixels(false);
    } else {
        std::printf("unknown mode %ls\n", mode);
        return 100;
    }
    // Runs after every mode, so each run also checks that the sentinel's position and text
    // survived all the export calls.
    check(g_top == g_sentinel && std::wcscmp(g_top->text, L"installer's own value") == 0,
          "the installer's own stack value is untouched");
    std::printf("%d failed\n", g_failures);
    return g_failures;
}
