#include "platform/gtk/bridge_script.h"

namespace zephra_desktop::platform::gtk {

std::string_view bridge_script() {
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
        data = stringify(args === undefined ? {} : args);
        if (data === undefined) data = 'null';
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
    return kScript;
}

}  // namespace zephra_desktop::platform::gtk
