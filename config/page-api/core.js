// The shell's page API, window.__vorqShell, placed in every frame of the
// shell's windows before any page script runs. It only carries calls: the
// shell checks every call against the calling window and the frame's own
// origin (which the web process establishes, not this script) before any
// handler runs.
//
// This text is a function expression; the web process calls it with `post`,
// its native channel to the shell: post(name, argsJson, done) and later
// done(ok, text), where text is the JSON answer or the error text.
(function (post) {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__vorqShell")) return;

  var listeners = new Map();  // event name -> Set of { handler }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (err) {
        reject(String(err && err.message ? err.message : err));
        return;
      }
      post(String(name), text, function (ok, answer) {
        if (!ok) {
          reject(answer);
          return;
        }
        try {
          resolve(JSON.parse(answer));
        } catch (err) {
          reject(String(err));
        }
      });
    });
  }

  // The handler takes events from the call on, not from the shell's
  // confirmation: an event sent while the confirmation is on its way would
  // otherwise be lost, and a page that asks for the current state right after
  // listening could keep showing an answer older than that event.
  function listen(event, handler) {
    var name = String(event);
    var entry = { handler: handler };
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    function drop() {
      var set = listeners.get(name);
      if (set) set.delete(entry);
    }
    return invoke("event.listen", { event: name }).then(function () {
      var ended = false;
      return function unlisten() {
        if (ended) return;
        ended = true;
        drop();
        invoke("event.unlisten", { event: name }).catch(function () {});
      };
    }, function (reason) {
      drop();
      throw reason;
    });
  }

  // Called by the shell with each event sent to this window.
  function dispatchEvent(event, payload) {
    var set = listeners.get(String(event));
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try {
        entry.handler(payload);
      } catch (err) {
        setTimeout(function () { throw err; });
      }
    });
  }

  Object.defineProperty(window, "__vorqShell", {
    value: { invoke: invoke, listen: listen, dispatchEvent: dispatchEvent },
    writable: false, configurable: false, enumerable: false
  });

  function ignore() {}

  // Ctrl+Shift+I asks for the web inspector; the shell refuses it to every
  // page (developer tools open only through the owner-checked commands).
  window.addEventListener("keydown", function (e) {
    if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === "I" || e.key === "i")) {
      invoke("webview.internal-toggle-devtools", {}).catch(ignore);
    }
  }, true);

  // Elements marked data-vorq-drag-region move their frameless window; a
  // double click toggles maximised. Inside a region, elements marked
  // data-vorq-no-drag (text to select, buttons) keep their clicks.
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.closest("[data-vorq-drag-region]")) return;
    if (e.target.closest("[data-vorq-no-drag]")) return;
    if (e.detail === 2) {
      invoke("window.internal-toggle-maximize", {}).catch(ignore);
    } else if (e.detail === 1) {
      invoke("window.start-dragging", {}).catch(ignore);
    }
  }, true);
})
