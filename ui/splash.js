// The splash page draws the progress state the shell sends and, when a flow
// failed, offers three ways on. It decides nothing about the flow itself.
// While a rebuild runs its front-end build, which has no time limit, Quit is
// offered as well: it is the way out of a build that hangs.
(function () {
  "use strict";

  var byId = function (id) { return document.getElementById(id); };
  var panel = byId("splash");
  var title = byId("title");
  var step = byId("step");
  var bar = byId("bar");
  var fill = byId("fill");
  var detail = byId("detail");
  var errorBox = byId("error");
  var message = byId("message");
  var retry = byId("retry");
  var logs = byId("logs");
  var version = byId("version");
  var ERROR_LABEL = errorBox.getAttribute("aria-label");

  var DEFAULT_TITLE = "Starting backend";
  var theme = null;   // null until the shell tells us
  var failed = false;
  var closing = false;
  var systemDark = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

  function applyTheme() {
    var dark = theme === null ? Boolean(systemDark && systemDark.matches) : theme;
    document.documentElement.classList.toggle("dark", dark);
  }

  // A count from the state: missing, zero or not a number gives the fallback.
  function count(value, fallback) {
    return typeof value === "number" && isFinite(value) && value !== 0 ? value : fallback;
  }

  function render(state) {
    if (!state || typeof state !== "object" || Array.isArray(state)) return;

    if (typeof state.dark === "boolean") {
      theme = state.dark;
      applyTheme();
    }

    var steps = Math.max(1, count(state.steps, 1));
    var current = Math.min(Math.max(count(state.step, 1), 1), steps);

    var text = typeof state.title === "string" && state.title !== "" ? state.title : DEFAULT_TITLE;
    if (title.textContent !== text) {
      title.textContent = text;
      title.classList.remove("swap");
      void title.offsetWidth;  // restart the entry animation
      title.classList.add("swap");
    }

    step.textContent = current + "/" + steps;
    var tip = "Step " + current + " of " + steps;
    if (typeof state.label === "string" && state.label !== "") tip += " \u00b7 " + state.label;
    step.title = tip;

    var wasFailed = failed;
    failed = Boolean(state.error);
    panel.classList.toggle("is-failed", failed);
    panel.classList.toggle("is-running", Boolean(state.running) && !failed);

    var percent = 100;
    if (!failed) {
      var progress = typeof state.progress === "number" && !isNaN(state.progress) ? state.progress : 0;
      percent = Math.round(Math.min(Math.max(progress, 0.04), 1) * 100);
    }
    fill.style.width = percent + "%";
    bar.setAttribute("aria-valuenow", String(percent));

    var line = typeof state.detail === "string" ? state.detail : "";
    detail.textContent = line;
    detail.title = line;

    // The rebuild's first step is its front-end build.
    var building = !failed && Boolean(state.running) && state.mode === "rebuild" && state.step === 1;
    errorBox.hidden = !failed && !building;
    if (failed) errorBox.setAttribute("aria-label", ERROR_LABEL);
    else errorBox.removeAttribute("aria-label");
    message.hidden = !failed;
    retry.hidden = !failed;
    logs.hidden = !failed;
    message.textContent = failed ? String(state.error) : "";
    if (failed && !wasFailed) retry.focus();

    if (typeof state.version === "string" && state.version !== "") version.textContent = "v" + state.version;

    if (state.done && !closing) {
      closing = true;
      panel.classList.add("is-closing");
    }
  }

  applyTheme();
  if (systemDark) {
    if (systemDark.addEventListener) systemDark.addEventListener("change", applyTheme);
    else if (systemDark.addListener) systemDark.addListener(applyTheme);
  }

  var desktop = window.appDesktop;
  if (!desktop) {
    render({ title: "VorqAgent", step: 1, steps: 1, error: "This page only works inside the desktop app." });
    return;
  }

  function ignore() {}
  function send(name) {
    desktop.command(name).then(ignore, ignore);
  }

  // The answer to the request is a copy taken when the shell got it; an event
  // that arrived meanwhile may be newer, and every change after the copy
  // comes as an event anyway, so the answer counts only while none came.
  var pushed = false;
  desktop.onSplash(function (state) {
    pushed = true;
    render(state);
  });
  desktop.command("splash:state").then(function (state) {
    if (!pushed) render(state);
  }, ignore);

  retry.addEventListener("click", function () {
    failed = false;
    errorBox.hidden = true;
    panel.classList.remove("is-failed");
    send("app:retry");
  });
  logs.addEventListener("click", function () { send("dev:logs"); });
  byId("quit").addEventListener("click", function () { send("app:exit"); });
})();
