/*
 * Builds the page-side bridge script once from a template, filling its three marks with the IPC
 * protocol's payload limit and its two rejection messages, and gives every view the same text. The
 * finished script sends each invoke through the extension's post function and settles the promise
 * from the JSON text of the answer. It keeps listeners in a map of maps keyed by event name and
 * then by id.
 */
#include "platform/gtk/bridge_script.h"

#include <nlohmann/json.hpp>

#include <string>

#include "platform/gtk/ipc_protocol.h"

namespace zephra_desktop::platform::gtk {

namespace {
// Declared ahead so bridge_script can use the template text defined further down.
std::string_view script_template();
}

std::string_view bridge_script() {
    // Built on the first call and kept for the program's life; a function-local static is
    // initialised once even when several threads call at the same time.
    static const std::string script = [] {
        std::string text(script_template());
        auto put = [&text](std::string_view mark, const std::string& value) {
            // Only the first occurrence of each mark is replaced, so each mark must appear once. A
            // missing mark gives npos, and replace throws std::out_of_range for a start past the
            // end.
            text.replace(text.find(mark), mark.size(), value);
        };
        put("@MAX_PAYLOAD@", std::to_string(ipc::kMaxPayloadBytes));
        // dump writes the value as JSON text, which is also a JavaScript literal, so a message
        // string arrives quoted and escaped.
        put("@TOO_LARGE@", nlohmann::json(ipc::kPayloadTooLarge).dump());
        put("@TOO_DEEP@", nlohmann::json(ipc::kArgumentsTooDeep).dump());
        return text;
    }();
    return script;
}

namespace {

std::string_view script_template() {
    // invoke() sends its arguments as JSON text (typed arrays and buffers as their bytes, which the
    // extension copies as they are); the answer comes back as JSON text and settles the promise with
    // the parsed value. Events arrive as an event name and JSON text through the dispatcher
    // registered first, before any page script.
    static constexpr std::string_view kScript = R"js((function () {
  'use strict';
  var ipc = window.__ZEPHRA_SHELL_IPC__;
  if (!ipc || Object.prototype.hasOwnProperty.call(window, '__ZEPHRA_SHELL__')) return;
  var post = ipc.post;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var RangeErrorType = RangeError;
  var MAX_PAYLOAD = @MAX_PAYLOAD@;
  var TOO_LARGE = @TOO_LARGE@;
  var TOO_DEEP = @TOO_DEEP@;
  var listeners = new Map();
  var nextId = 1;
  ipc.subscribe(function (event, payloadJson) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    var payload;
    try { payload = parse(payloadJson); } catch (e) { return; }
    Array.from(handlers.values()).forEach(function (handler) {
      try { handler({ event: event, payload: payload }); }
      catch (e) { setTimeout(function () { throw e; }); }
    });
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var raw = false;
      var data;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        raw = true;
        data = args instanceof ArrayBuffer ? args
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      } else {
        // The page's own JSON.stringify may throw (too deep a value overflows the stack, a cycle or
        // a BigInt cannot be written): the promise rejects with a string, never an Error object.
        try {
          data = stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(e instanceof RangeErrorType ? TOO_DEEP
            : 'command arguments cannot be written as JSON: ' + String(e && e.message));
          return;
        }
        if (data === undefined) data = 'null';
        // A text longer than the limit in UTF-16 units is longer in UTF-8 bytes too.
        if (data.length > MAX_PAYLOAD) { reject(TOO_LARGE); return; }
      }
      post(String(command), raw, data, function (ok, json) {
        var value;
        try { value = parse(json); } catch (e) { value = json; }
        (ok ? resolve : reject)(value);
      });
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var name = String(event);
    var id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function () {
      var handlers = listeners.get(name);
      if (handlers) handlers.delete(id);
    });
  }
  function convertFileSrc(path, scheme) {
    var segments = String(path === undefined ? '' : path).replace(/^\/+/, '').split('/');
    return String(scheme === undefined ? 'zephra' : scheme) + '://localhost/' +
      segments.map(encodeURIComponent).join('/');
  }
  var shell = Object.freeze({ invoke: invoke, listen: listen, convertFileSrc: convertFileSrc });
  Object.defineProperty(window, '__ZEPHRA_SHELL__', {
    value: shell, writable: false, enumerable: false, configurable: false
  });
})();
)js";
    // The view stays valid for the program's life because it refers to a literal with static
    // storage.
    return kScript;
}

}  // namespace

}  // namespace zephra_desktop::platform::gtk
