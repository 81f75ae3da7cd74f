// A stand-in for the page API that the shell's platform layer puts in every
// page (window.__vorqShell). It records every invoke, answers desktop
// commands from a table the test fills, and lets the test fire events and
// hold back the confirmation of a listen.
//
// Configure before the page's scripts run with window.__pageApiStubInit =
// { answers }, or later through window.__pageApiStub:
//   answers[commandName] = { value } | { error } | { pending: true }
//   respond = function (commandName, arg) { ... } (used when no answer matches)
(function () {
  "use strict";
  const init = window.__pageApiStubInit || {};
  const listeners = new Map();  // event name -> Set of handlers
  const heldListens = [];
  const stub = {
    calls: [],        // { command, args } for every invoke, args as sent
    listens: [],      // event names, in the order listen was called
    unlistens: [],    // event names, each time a listening ended
    timeline: [],     // "invoke <command name>" and "listen <event>", in order
    answers: Object.assign({}, init.answers || {}),
    respond: null,
    holdListens: false,
    releaseListens() {
      while (heldListens.length) heldListens.shift()();
    },
    fire(event, payload) {
      for (const handler of Array.from(listeners.get(event) || [])) handler(payload);
    },
    listening(event) {
      return (listeners.get(event) || new Set()).size;
    },
    commands() {
      return stub.calls.filter((c) => c.command === "desktop_command").map((c) => c.args);
    },
  };

  function answer(command, args) {
    if (command !== "desktop_command") return Promise.reject("unknown page command " + command);
    const row = stub.answers[args.name];
    if (row) {
      if (row.pending) return new Promise(() => {});
      if ("error" in row) return Promise.reject(row.error);
      return Promise.resolve(row.value);
    }
    if (stub.respond) {
      try {
        return Promise.resolve(stub.respond(args.name, args.arg));
      } catch (err) {
        return Promise.reject(String(err && err.message ? err.message : err));
      }
    }
    return Promise.resolve(null);
  }

  window.__pageApiStub = stub;
  window.__vorqShell = {
    invoke(command, args) {
      stub.calls.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      stub.timeline.push("invoke " + (command === "desktop_command" && args ? args.name : command));
      return answer(command, args);
    },
    listen(event, handler) {
      stub.listens.push(event);
      stub.timeline.push("listen " + event);
      // As in the real page API, the handler takes events from the call on;
      // only the shell's confirmation can be held back.
      if (!listeners.has(event)) listeners.set(event, new Set());
      // A fresh wrapper per listen, so the same handler twice is two listenings.
      const entry = (payload) => handler(payload);
      listeners.get(event).add(entry);
      let ended = false;
      const stop = () => {
        if (ended) return;
        ended = true;
        listeners.get(event).delete(entry);
        stub.unlistens.push(event);
      };
      if (!stub.holdListens) return Promise.resolve(stop);
      return new Promise((resolve) => heldListens.push(() => resolve(stop)));
    },
    dispatchEvent(event, payload) {
      stub.fire(event, payload);
    },
  };
})();
