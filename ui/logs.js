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
    rowEntries.set(row, entry);
    return row;
  }

  // Only the rows in view, and a few either side, are in the page: the
  // engine renders in software here, and thousands of rows made every new
  // line or hover cost seconds of redrawing. The list is as tall as all the
  // rows that pass the filters (every row is one line of ROW_PX), its top
  // padding stands for the rows above the view, and it is kept as wide as its
  // longest line (the font is monospaced) so the sideways scroll reaches it.
  var ROW_PX = 20;          // 12.5px at line-height 1.6; the style sheet fixes it
  var SPARE_ROWS = 8;       // rows kept beyond each edge of the view
  var ROW_CHROME_PX = 160;  // border, number, source and the text's padding
  var shown = [];           // the entries that pass the filters, oldest first
  var inList = [];          // the entries whose rows are in the list, in order
  var rowEntries = new WeakMap();
  var widest = 0;
  var listHeight = -1;
  var listPad = -1;

  function fitWidth(chars) {
    if (chars <= widest) return;
    widest = chars;
    list.style.minWidth = "calc(" + ROW_CHROME_PX + "px + " + widest + "ch)";
  }

  function longestOf(some) {
    var longest = 0;
    some.forEach(function (entry) { if (entry.t.length > longest) longest = entry.t.length; });
    return longest;
  }

  // The index in `shown` of the row holding a selection's boundary point, or
  // -1 when the point is not inside a row of the list.
  function shownIndexAt(node, offset) {
    if (node === list) node = list.childNodes[Math.min(offset, list.childNodes.length - 1)] || null;
    var row = node && (node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement);
    row = row && row.closest(".ln");
    var entry = row && rowEntries.get(row);
    return entry ? shown.indexOf(entry) : -1;
  }

  // The rows a selection covers must stay in the page, or dropping them
  // would cut the selection short and a copy would lose its lines.
  function selectedSpan() {
    var selection = document.getSelection();
    if (!selection || selection.isCollapsed || !selection.rangeCount || !shown.length) return null;
    var range = selection.getRangeAt(0);
    if (!range.intersectsNode(list)) return null;
    var from = list.contains(range.startContainer) ? shownIndexAt(range.startContainer, range.startOffset) : 0;
    var to = list.contains(range.endContainer) ? shownIndexAt(range.endContainer, range.endOffset) : shown.length - 1;
    if (from < 0 || to < 0) return null;
    return [from, to + 1];
  }

  // Puts in the list exactly the rows of shown[from, to), reusing the rows
  // already there, so a scroll or a new line touches only the rows it moves.
  function placeRows(from, to) {
    var want = shown.slice(from, to);
    var keep = new Set(want);
    inList.forEach(function (entry) {
      if (keep.has(entry) || !entry.row) return;
      entry.row.remove();
      entry.row = null;
    });
    var next = null;
    for (var i = want.length - 1; i >= 0; i--) {
      if (!want[i].row) list.insertBefore(rowFor(want[i]), next);
      next = want[i].row;
    }
    inList = want;
    var pad = from * ROW_PX;
    if (pad !== listPad) {
      listPad = pad;
      list.style.paddingTop = pad + "px";
    }
  }

  function sizeList() {
    var height = shown.length * ROW_PX;
    if (height === listHeight) return;
    listHeight = height;
    list.style.height = height + "px";
  }

  // Brings the rows in the list in line with the scroll position.
  function placeView() {
    var top = output.scrollTop - list.offsetTop;
    var from = Math.min(shown.length, Math.max(0, Math.floor(top / ROW_PX) - SPARE_ROWS));
    var to = Math.max(from, Math.min(shown.length, Math.ceil((top + output.clientHeight) / ROW_PX) + SPARE_ROWS));
    var span = selectedSpan();
    if (span) {
      from = Math.min(from, span[0]);
      to = Math.max(to, span[1]);
    }
    placeRows(from, to);
  }

  function sync() {
    sizeList();
    if (following) scrollToBottom();
    placeView();
  }

  function updateEmpty() {
    if (shown.length) {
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
    inList.forEach(function (entry) { entry.row = null; });
    inList = [];
    list.textContent = "";
    listPad = -1;
    shown = entries.filter(visible);
    widest = 0;
    list.style.minWidth = "";
    fitWidth(longestOf(shown));
    sync();
    updateEmpty();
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
    var droppedShown = 0;
    if (entries.length > KEEP) {
      // The same picture as a full redraw, without rebuilding the kept rows.
      entries.splice(0, entries.length - KEEP).forEach(function (entry) {
        count(entry, -1);
        entry.dropped = true;
      });
      while (droppedShown < shown.length && shown[droppedShown].dropped) droppedShown++;
      shown.splice(0, droppedShown);
    }
    // Away from the tail, the lines in view stay in view while older ones
    // above them go.
    var parkedTop = droppedShown && !following ? output.scrollTop - droppedShown * ROW_PX : null;
    var added = fresh.filter(function (entry) { return !entry.dropped && visible(entry); });
    shown = shown.concat(added);
    fitWidth(longestOf(added));
    renderBadges();
    if (parkedTop !== null) {
      sizeList();
      output.scrollTop = Math.max(0, parkedTop);
    }
    sync();
    updateEmpty();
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
    if (on) {
      scrollToBottom();
      placeView();
    }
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
    placeView();
  });

  // A taller window shows more rows; a selection made by keyboard or by
  // "select all" needs the rows it covers in the page before it is copied.
  if (typeof ResizeObserver === "function") new ResizeObserver(function () { placeView(); }).observe(output);
  else window.addEventListener("resize", function () { placeView(); });
  document.addEventListener("selectionchange", function () { placeView(); });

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
