#include "app_framework/app_framework.h"

namespace velquin::app_framework {

// Installed before the page's own scripts in the desktop host's views. The page's bridge calls
// `invoke(cmd, args)` (a promise of the result; a rejection carries the error value) and
// `listen(event, handler)` (a promise of an unlisten function; the handler gets {event, payload}).
const char kDesktopHostScript[] = R"JS((function () {
  if (window.__velquinHost) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.velquin;
  if (!channel) return;
  var listeners = new Map();
  var host = {
    kind: "desktop",
    invoke: function (cmd, args) {
      var message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      return channel.postMessage(message).then(function (text) {
        var reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    },
    listen: function (event, handler) {
      var set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      var entry = { handler: handler };
      set.add(entry);
      return Promise.resolve(function () { set.delete(entry); return Promise.resolve(); });
    }
  };
  Object.defineProperty(host, "__dispatch", {
    value: function (event, payload) {
      var set = listeners.get(event);
      if (!set) return;
      Array.from(set).forEach(function (entry) {
        try { entry.handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
      });
    }
  });
  Object.freeze(host);
  Object.defineProperty(window, "__velquinHost", { value: host, writable: false, configurable: false });
})();)JS";

}  // namespace velquin::app_framework
