// The autostart service's page binding. No capability grants its calls, so
// every call is refused; the program switches the entry through its own
// desktop command instead.
(function () {
  "use strict";
  var shell = window.__vorqShell;
  if (!shell || shell.autostart) return;
  shell.autostart = Object.freeze({
    enable: function () { return shell.invoke("autostart.enable", {}); },
    disable: function () { return shell.invoke("autostart.disable", {}); },
    isEnabled: function () { return shell.invoke("autostart.is-enabled", {}); }
  });
})();
