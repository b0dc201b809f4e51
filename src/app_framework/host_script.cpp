#include "app_framework/app_framework.h"

namespace velquin::app_framework {

namespace {

// Installed before the page's own scripts in the top frame of the desktop host's views. The page's
// bridge calls `invoke(cmd, args)` (a promise of the result; a rejection carries the error value)
// and `listen(event, handler)` (a promise of an unlisten function; the handler gets {event, payload}).
// Every frame of the view reaches the same message handler, so each call carries the host's key,
// which lives only in this closure: a frame, whatever its origin, cannot read it. The built-ins the
// call goes through are taken before any page script runs.
constexpr std::string_view kScript = R"JS((function () {
  if (window.__velquinHost) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.velquin;
  if (!channel) return;
  var key = @KEY@;
  var post = channel.postMessage, apply = Reflect.apply, stringify = JSON.stringify, parse = JSON.parse;
  var listeners = new Map();
  var host = {
    kind: "desktop",
    invoke: function (cmd, args) {
      var message = stringify({ key: key, cmd: String(cmd), args: args === undefined ? {} : args });
      return apply(post, channel, [message]).then(function (text) {
        var reply = parse(text);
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

}  // namespace

std::string desktop_host_script(std::string_view caller_key) {
  std::string out(kScript);
  constexpr std::string_view slot = "@KEY@";
  out.replace(out.find(slot), slot.size(), dump_json(Json(std::string(caller_key))));
  return out;
}

}  // namespace velquin::app_framework
