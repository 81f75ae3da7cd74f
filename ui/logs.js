// The log viewer: polls the shell's log feed and shows the assistant's and the
// shell's logs as one live list, with level and text filters. It talks to the
// shell only through window.appDesktop; the feed's cursors live here and go
// back with every call, so a reload simply starts over.
(function () {
  "use strict";

  var ERROR = /(\berror\b|\bfailed\b(?!"\s*:\s*0)|exception|\btraceback\b|EADDRINUSE|ENOENT)/i;
  var WARN = /\bwarn(ing)?\b|warning\b|deprecat/i;
  var KEEP = 5000;
  var FIRST_LOAD_LINES = 2000;
  var POLL_MS = 400;
  var SEARCH_MS = 90;
  var TOAST_MS = 1800;
  var FOLLOW_MARGIN = 24;
  var COUNT_CAP = 9999;

  var CLOCK_AT_START = /^(\d{2}):(\d{2}):(\d{2}(?:[.,]\d+)?)\s/;
  var BRACKETED = /\[(\d{2})\/([A-Z][a-z]{2})\/(\d{4}) (\d{2}):(\d{2}):(\d{2})\]/;
  var MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  var SOURCE_LABELS = { backend: "assistant", api: "api", desktop: "desktop" };
  var DAY = 86400;

  // ---- Pure functions ---------------------------------------------------------

  function level(text) {
    text = String(text);
    if (ERROR.test(text)) return "error";
    if (WARN.test(text)) return "warn";
    return "";
  }

  function clockSeconds(h, m, s) {
    return Number(h) * 3600 + Number(m) * 60 + parseFloat(String(s).replace(",", "."));
  }

  // The line's time stamp: { text, start, clock (seconds of the day),
  // date (UTC midnight in seconds, or null) }, or null.
  function stamp(text) {
    text = String(text);
    var m = CLOCK_AT_START.exec(text);
    if (m) {
      return { text: m[0].slice(0, -1), start: 0, clock: clockSeconds(m[1], m[2], m[3]), date: null };
    }
    m = BRACKETED.exec(text);
    if (m) {
      var month = Math.max(0, MONTHS.indexOf(m[2]));
      return {
        text: m[0],
        start: m.index,
        clock: clockSeconds(m[4], m[5], m[6]),
        date: Date.UTC(Number(m[3]), month, Number(m[1])) / 1000
      };
    }
    return null;
  }

  // Interleaves the sources of a first answer by time. Each source is read
  // from its newest line back; an undated clock that jumps forward by more
  // than an hour on the way back belongs to the day before.
  function order(lines) {
    var now = new Date();
    var today = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate()) / 1000;
    var bySource = new Map();
    var items = lines.map(function (line, index) {
      var item = { line: line, index: index, key: null };
      var source = line && line.s;
      if (!bySource.has(source)) bySource.set(source, []);
      bySource.get(source).push(item);
      return item;
    });
    bySource.forEach(function (group) {
      var day = 0;
      var later = null;
      for (var i = group.length - 1; i >= 0; i--) {
        var st = stamp(group[i].line && group[i].line.t);
        if (!st) continue;
        if (st.date !== null) {
          day = Math.round((st.date - today) / DAY);
        } else if (later !== null && st.clock - later > 3600) {
          day -= 1;
        }
        group[i].key = day * DAY + st.clock;
        later = st.clock;
      }
      var first = null;
      for (var j = 0; j < group.length && first === null; j++) first = group[j].key;
      var last = first === null ? 0 : first;
      group.forEach(function (item) {
        if (item.key === null) item.key = last;
        else last = item.key;
      });
    });
    items.sort(function (a, b) { return a.key - b.key || a.index - b.index; });
    return items.map(function (item) { return item.line; });
  }

  window.VorqLogs = Object.freeze({ level: level, stamp: stamp, order: order });

  // ---- The page -----------------------------------------------------------------

  var desktop = window.appDesktop;
  var $ = function (id) { return document.getElementById(id); };
  var output = $("output");
  var list = $("lines");
  var empty = $("empty");
  var search = $("search");
  var followButton = $("follow");
  var statusBox = $("status");

  if (!desktop) {
    empty.textContent = "This window only works inside the desktop app.";
    empty.hidden = false;
    return;
  }

  var entries = [];
  var lastNo = 0;
  var levelFilter = "all";
  var query = "";       // lower case, trimmed
  var queryShown = "";  // trimmed, as typed
  var following = true;
  var cursor = null;
  var counts = { all: 0, warn: 0, error: 0 };
  var toastTimer = 0;
  var searchTimer = 0;

  function message(err) {
    if (err && typeof err === "object" && "message" in err) return String(err.message);
    return String(err);
  }

  function toast(text) {
    statusBox.textContent = text;
    statusBox.classList.add("show");
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { statusBox.classList.remove("show"); }, TOAST_MS);
  }

  function visible(entry) {
    return (levelFilter === "all" || entry.level === levelFilter) &&
      (!query || entry.lower.indexOf(query) !== -1);
  }

  // Appends `text` to `parent`, every occurrence of the search text marked.
  function appendMarked(parent, text) {
    var lower = text.toLowerCase();
    // Lower-casing can change the length of some characters; then indices
    // would not line up, so such a part is shown unmarked.
    if (!query || lower.length !== text.length) {
      parent.appendChild(document.createTextNode(text));
      return;
    }
    var at = 0;
    for (var hit = lower.indexOf(query); hit !== -1; hit = lower.indexOf(query, at)) {
      if (hit > at) parent.appendChild(document.createTextNode(text.slice(at, hit)));
      var mark = document.createElement("mark");
      mark.textContent = text.slice(hit, hit + query.length);
      parent.appendChild(mark);
      at = hit + query.length;
    }
    if (at < text.length) parent.appendChild(document.createTextNode(text.slice(at)));
  }

  function part(className, text) {
    var span = document.createElement("span");
    span.className = className;
    span.textContent = text;
    return span;
  }

  function rowFor(entry) {
    var row = document.createElement("div");
    row.className = entry.level ? "ln " + entry.level : "ln";
    row.appendChild(part("no", String(entry.no)));
    row.appendChild(part("src", Object.prototype.hasOwnProperty.call(SOURCE_LABELS, entry.s)
      ? SOURCE_LABELS[entry.s] : entry.s));
    var tx = document.createElement("span");
    tx.className = "tx";
    var st = stamp(entry.t);
    if (st) {
      appendMarked(tx, entry.t.slice(0, st.start));
      var ts = document.createElement("span");
      ts.className = "ts";
      appendMarked(ts, st.text);
      tx.appendChild(ts);
      appendMarked(tx, entry.t.slice(st.start + st.text.length));
    } else {
      appendMarked(tx, entry.t);
    }
    row.appendChild(tx);
    entry.row = row;
    return row;
  }

  // Rows skipped while out of view add nothing to the list's max-content
  // width, so the list is kept as wide as its longest line (the font is
  // monospaced) for the horizontal scroll to reach it.
  var ROW_CHROME_PX = 160;  // border, number, source and the text's padding
  var widest = 0;

  function fitWidth(chars) {
    if (chars <= widest) return;
    widest = chars;
    list.style.minWidth = "calc(" + ROW_CHROME_PX + "px + " + widest + "ch)";
  }

  function appendRows(some) {
    var fragment = document.createDocumentFragment();
    var longest = 0;
    some.forEach(function (entry) {
      if (!visible(entry)) return;
      fragment.appendChild(rowFor(entry));
      if (entry.t.length > longest) longest = entry.t.length;
    });
    if (!fragment.firstChild) return;
    list.appendChild(fragment);
    fitWidth(longest);
  }

  function updateEmpty() {
    if (list.firstChild) {
      if (!empty.hidden) empty.hidden = true;
      return;
    }
    if (queryShown) setText(empty, "Nothing matches \u201c" + queryShown + "\u201d.");
    else if (levelFilter === "error") setText(empty, "No errors. Nice.");
    else if (levelFilter === "warn") setText(empty, "No warnings.");
    else if (cursor !== null) setText(empty, "Waiting for new output\u2026");
    else setText(empty, "Loading\u2026");
    if (empty.hidden) empty.hidden = false;
  }

  // Writes `text` only when it differs: any write to the page, even of the
  // same text, makes the engine lay out and repaint the window again.
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function badge(id, count) {
    var el = $(id);
    setText(el, count > COUNT_CAP ? COUNT_CAP + "+" : String(count));
    if (el.classList.contains("on") !== count > 0) el.classList.toggle("on", count > 0);
  }

  function renderBadges() {
    badge("count-all", counts.all);
    badge("count-warn", counts.warn);
    badge("count-error", counts.error);
  }

  function scrollToBottom() {
    var bottom = output.scrollHeight - output.clientHeight;
    if (output.scrollTop < bottom) output.scrollTop = bottom;
  }

  function redraw() {
    entries.forEach(function (entry) { entry.row = null; });
    list.textContent = "";
    widest = 0;
    list.style.minWidth = "";
    appendRows(entries);
    updateEmpty();
    if (following) scrollToBottom();
  }

  function count(entry, by) {
    counts.all += by;
    if (entry.level) counts[entry.level] += by;
  }

  function addLines(records) {
    if (!records.length) return;
    var fresh = records.filter(function (r) { return r && typeof r === "object"; }).map(function (r) {
      var t = String(r.t == null ? "" : r.t);
      var entry = { s: String(r.s == null ? "" : r.s), t: t, lower: t.toLowerCase(), level: level(t), no: ++lastNo, row: null };
      count(entry, 1);
      return entry;
    });
    entries = entries.concat(fresh);
    if (entries.length > KEEP) {
      // The same picture as a full redraw, without rebuilding the kept rows.
      entries.splice(0, entries.length - KEEP).forEach(function (entry) {
        count(entry, -1);
        entry.dropped = true;
        if (entry.row) entry.row.remove();
      });
    }
    renderBadges();
    appendRows(fresh.filter(function (entry) { return !entry.dropped; }));
    updateEmpty();
    if (following) scrollToBottom();
  }

  // ---- Polling --------------------------------------------------------------------

  function take(answer) {
    if (!answer || typeof answer !== "object" || answer.cursor == null) return;
    var first = cursor === null;
    cursor = answer.cursor;
    if (typeof answer.file === "string" && answer.file && answer.file !== $("file").title) {
      $("file").textContent = answer.file;
      $("file").title = answer.file;
    }
    var lines = Array.isArray(answer.lines) ? answer.lines : [];
    if (first) lines = order(lines).slice(-FIRST_LOAD_LINES);
    addLines(lines);
    if (first) updateEmpty();
  }

  function poll() {
    var next = function () { setTimeout(poll, POLL_MS); };
    desktop.command("logs:tail", cursor)
      .then(take, function (err) { toast(message(err)); })
      .then(next, next);
  }

  // ---- Controls ---------------------------------------------------------------------

  function setFollowing(on) {
    following = on;
    followButton.setAttribute("aria-pressed", on ? "true" : "false");
    if (on) scrollToBottom();
  }

  function applySearch() {
    clearTimeout(searchTimer);
    queryShown = search.value.trim();
    query = queryShown.toLowerCase();
    redraw();
  }

  function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) return navigator.clipboard.writeText(text);
    return new Promise(function (resolve, reject) {
      var area = document.createElement("textarea");
      area.value = text;
      area.style.position = "fixed";
      area.style.opacity = "0";
      document.body.appendChild(area);
      area.select();
      var ok = false;
      try { ok = document.execCommand("copy"); } catch (err) { ok = false; }
      area.remove();
      if (ok) resolve(); else reject(new Error("copy refused"));
    });
  }

  output.addEventListener("scroll", function () {
    var below = output.scrollHeight - output.scrollTop - output.clientHeight;
    if (following && below > FOLLOW_MARGIN) setFollowing(false);
  });

  followButton.addEventListener("click", function () { setFollowing(!following); });

  search.addEventListener("input", function () {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(applySearch, SEARCH_MS);
  });

  search.addEventListener("keydown", function (event) {
    if (event.key === "Escape" && search.value) {
      event.preventDefault();
      search.value = "";
      applySearch();
    }
  });

  Array.prototype.forEach.call(document.querySelectorAll("[data-level]"), function (button) {
    button.addEventListener("click", function () {
      levelFilter = button.getAttribute("data-level");
      Array.prototype.forEach.call(document.querySelectorAll("[data-level]"), function (other) {
        other.setAttribute("aria-checked", other === button ? "true" : "false");
      });
      redraw();
    });
  });

  $("copy").addEventListener("click", function () {
    var shown = entries.filter(visible);
    var text = shown.map(function (entry) { return entry.t; }).join("\n");
    if (!text) {
      toast("Nothing to copy");
      return;
    }
    var n = shown.length;
    copyText(text).then(function () { toast("Copied " + n + " lines"); }, function () { toast("Copy failed"); });
  });

  $("open").addEventListener("click", function () {
    desktop.command("dev:open-log-file").catch(function (err) { toast(message(err)); });
  });

  $("clear").addEventListener("click", function () {
    entries = [];
    lastNo = 0;
    counts = { all: 0, warn: 0, error: 0 };
    renderBadges();
    redraw();
  });

  Array.prototype.forEach.call(document.querySelectorAll("[data-window]"), function (button) {
    button.addEventListener("click", function () {
      desktop.command("window:" + button.getAttribute("data-window")).catch(function () {});
    });
  });

  document.addEventListener("keydown", function (event) {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && (event.key === "f" || event.key === "F")) {
      event.preventDefault();
      search.focus();
      search.select();
    } else if (event.key === "End" && document.activeElement !== search) {
      event.preventDefault();
      setFollowing(true);
    }
  });

  renderBadges();
  updateEmpty();
  poll();
})();
