// The updater service's page binding. No capability grants its calls, so
// every call is refused; updates run through the program's own desktop
// command instead.
(function () {
  "use strict";
  var shell = window.__vorqShell;
  if (!shell || shell.updater) return;
  shell.updater = Object.freeze({
    check: function () { return shell.invoke("updater.check", {}); },
    download: function () { return shell.invoke("updater.download", {}); },
    install: function () { return shell.invoke("updater.install", {}); },
    downloadAndInstall: function () { return shell.invoke("updater.download-and-install", {}); }
  });
})();
