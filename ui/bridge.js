// The desktop bridge: the one object, window.appDesktop, through which pages
// talk to the native side. It grants nothing by itself: the shell authorises
// every command against the calling window, the page's address and its own
// command table, whatever this script sends.
//
// It sits on the page API that the shell places in every page of its windows,
// window.__vorqShell: invoke(command, args) returns a promise of the answer;
// listen(event, handler) returns a promise of a function that ends the
// listening, and the handler is called with the event's payload.
(function () {
  "use strict";

  // A start-up script and a script element in the same page: the first wins.
  if (window.appDesktop !== undefined) return;

  var NOT_READY = "The desktop bridge is not ready.";
  var EVENT_NAME = /^(desktop|companion):[a-z-]+$/;

  function nothing() {}

  // Looked up on every call: the page API may arrive after this script ran.
  function pageApi() {
    var api = window.__vorqShell;
    if (api && typeof api.invoke === "function" && typeof api.listen === "function") return api;
    return null;
  }

  function command(name, arg) {
    try {
      var api = pageApi();
      if (!api) return Promise.reject(new Error(NOT_READY));
      return Promise.resolve(
        api.invoke("desktop_command", { name: String(name), arg: arg === undefined ? null : arg }));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function subscribe(eventName, callback) {
    if (typeof callback !== "function") return nothing;
    var ended = false;
    var unlisten = null;
    try {
      var api = pageApi();
      if (!api) return nothing;
      Promise.resolve(api.listen(eventName, function (payload) {
        if (!ended) callback(payload);
      })).then(function (stop) {
        if (typeof stop !== "function") return;
        // Unsubscribed while the shell was still confirming: end it now.
        if (ended) {
          try { stop(); } catch (err) { /* already gone */ }
        } else {
          unlisten = stop;
        }
      }, nothing);
    } catch (err) {
      return nothing;
    }
    return function () {
      if (ended) return;
      ended = true;
      if (unlisten) {
        var stop = unlisten;
        unlisten = null;
        try { stop(); } catch (err) { /* already gone */ }
      }
    };
  }

  var bridge = Object.freeze({
    platform: "linux",
    command: command,
    onState: function (callback) { return subscribe("desktop:state", callback); },
    onSplash: function (callback) { return subscribe("desktop:splash", callback); },
    onEvent: function (name, callback) {
      var text;
      try { text = String(name); } catch (err) { return nothing; }
      if (!EVENT_NAME.test(text)) return nothing;
      return subscribe(text, callback);
    }
  });

  try {
    Object.defineProperty(window, "appDesktop", {
      value: bridge, writable: false, configurable: false, enumerable: false
    });
  } catch (err) {
    // A page that locked the name itself keeps it; the bridge never throws.
  }
})();
