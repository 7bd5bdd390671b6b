#pragma once
// The page-side bridge object, `window.__ZEPHRA_SHELL__`: the first document-start script of every
// top-level document. It talks to the program only through the web-process extension's
// `__ZEPHRA_SHELL_IPC__`, so it carries no data of its own and is the same text for every view.
#include <string_view>

namespace zephra_desktop::platform::gtk {

std::string_view bridge_script();

}  // namespace zephra_desktop::platform::gtk
