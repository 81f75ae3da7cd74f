// The log viewer page in a real browser engine: its pure functions, and the
// page against a stand-in feed that hands out queued batches of lines.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { browser, openPage, sentCommands, server, sharedBrowserAndServer } from "./support/harness.mjs";

sharedBrowserAndServer();

const FILE = "/home/user/project/logs/launcher-backend.log";
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// "[dd/Mon/yyyy hh:mm:ss]" for the local calendar day `offset` days from today.
function apiStamp(offset, clock) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const dd = String(d.getDate()).padStart(2, "0");
  return `[${dd}/${MONTHS[d.getMonth()]}/${d.getFullYear()} ${clock}]`;
}

const b = (t) => ({ s: "backend", t });
const a = (t) => ({ s: "api", t });
const d = (t) => ({ s: "desktop", t });

// Stands in for the shell's feed: every poll takes the next queued batch
// ({ lines } or { error }); an empty queue answers no lines. The cursor moves
// on with every answer, so the test can see it sent back.
function feedStandIn(first) {
  const feed = { queue: first ? [first] : [], args: [], polls: 0 };
  window.__feed = feed;
  window.__pageApiStub.respond = (name, arg) => {
    if (name !== "logs:tail") return null;
    feed.args.push(arg);
    feed.polls += 1;
    const next = feed.queue.shift();
    if (next && next.error) throw new Error(next.error);
    return {
      cursor: { api: 0, backend: feed.polls, desktop: 0 }, file: "/home/user/project/logs/launcher-backend.log",
      first: arg === null, lines: next ? next.lines : [],
    };
  };
}

async function viewer(first, options = {}) {
  const opened = await openPage(browser, server, "/logs.html", {
    viewport: { width: 900, height: 600 }, init: { script: feedStandIn, arg: first }, ...options,
  });
  return opened;
}

function push(page, batch) {
  return page.evaluate((x) => window.__feed.queue.push(x), batch);
}

// The rows the user sees: those of the list inside the output's box.
function rows(page) {
  return page.$$eval("#lines .ln", (els) => {
    const box = document.getElementById("output").getBoundingClientRect();
    return els.filter((el) => {
      const r = el.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    }).map((el) => ({
      no: el.querySelector(".no").textContent,
      src: el.querySelector(".src").textContent,
      tx: el.querySelector(".tx").textContent,
      ts: el.querySelector(".ts")?.textContent ?? null,
      level: el.classList.contains("error") ? "error" : el.classList.contains("warn") ? "warn" : "",
    }));
  });
}

const texts = async (page) => (await rows(page)).map((r) => r.tx);

// How many lines the list holds, as its scroll extent shows it: its height in rows.
function lineCount() {
  const row = document.querySelector("#lines .ln");
  return row ? Math.round(document.getElementById("lines").getBoundingClientRect().height /
    row.getBoundingClientRect().height) : 0;
}

function waitLines(page, n) {
  return page.waitForFunction(`(${lineCount})() === ${n}`);
}

function rowElements(page) {
  return page.$$eval("#lines .ln", (els) => els.length);
}

const frames = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

// Scrolls the output so that the line at `index` (0 for the first shown) is at the top of the view.
async function scrollToIndex(page, index) {
  await page.$eval("#output", (el, i) => {
    const list = document.getElementById("lines");
    el.scrollTop = list.offsetTop + i * list.querySelector(".ln").getBoundingClientRect().height;
  }, index);
  await frames(page);
}

// Waits until the page has polled `n` more times.
async function polls(page, n = 1) {
  const start = await page.evaluate(() => window.__feed.polls);
  await page.waitForFunction((want) => window.__feed.polls >= want, start + n);
}

async function emptyText(page) {
  return page.$eval("#empty", (el) => (el.hidden ? null : el.textContent));
}

function badges(page) {
  return page.evaluate(() => ["all", "warn", "error"].map((k) => {
    const el = document.getElementById(`count-${k}`);
    return el.textContent + (el.classList.contains("on") ? "*" : "");
  }));
}

describe("pure functions", () => {
  // Outside the shell: no page API and no bridge.
  let page, context;
  const errors = [];
  before(async () => {
    context = await browser.newContext();
    page = await context.newPage();
    page.on("pageerror", (e) => errors.push(e));
    await page.route("**/bridge.js", (route) => route.fulfill({ status: 404, body: "" }));
    await page.goto(server.origin + "/logs.html");
  });
  after(() => context.close());

  it("classifies levels, errors winning over warnings", async () => {
    const cases = [
      ["Request failed with status 500", "error"],
      ['{"jobs": 3, "failed": 0}', ""],
      ['{"jobs": 3, "failed" : 1}', "error"],
      ["DeprecationWarning: datetime.utcnow() is deprecated", "warn"],
      ["WARN cache is cold", "warn"],
      ["the user was warned", ""],
      ["Traceback (most recent call last):", "error"],
      ["errors: none so far", ""],
      ["listen EADDRINUSE: address already in use", "error"],
      ["open ENOENT foo.json", "error"],
      ["RuntimeException in worker", "error"],
      ["warning: retrying after error", "error"],
      ["plain line", ""],
    ];
    const got = await page.evaluate((cs) => cs.map(([t]) => window.VorqLogs.level(t)), cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
  });

  it("finds the two stamp forms and nothing else", async () => {
    const cases = [
      ["12:34:56 started", { text: "12:34:56", start: 0, clock: 45296, date: null }],
      ["12:34:56,250 INFO x", { text: "12:34:56,250", start: 0, clock: 45296.25, date: null }],
      ["00:00:01.5\tx", { text: "00:00:01.5", start: 0, clock: 1.5, date: null }],
      ["12:34:56", null],
      ["at 12:34:56 later", null],
      ['127.0.0.1 - - [03/Nov/2026 17:22:16] "GET / HTTP/1.1" 200 -',
        { text: "[03/Nov/2026 17:22:16]", start: 14, clock: 62536, date: Date.UTC(2026, 10, 3) / 1000 }],
      ["[03/Foo/2026 00:00:01] odd month", { text: "[03/Foo/2026 00:00:01]", start: 0, clock: 1, date: Date.UTC(2026, 0, 3) / 1000 }],
      ["[3/Nov/2026 17:22:16] one-digit day", null],
    ];
    const got = await page.evaluate((cs) => cs.map(([t]) => window.VorqLogs.stamp(t)), cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
  });

  it("interleaves the sources of a first answer by time", async () => {
    const cases = [
      {
        name: "a clock that jumps forward reading back belongs to the day before",
        lines: [b("23:59:58 late"), b("00:00:03 early"), d("00:00:01 shell")],
        want: ["23:59:58 late", "00:00:01 shell", "00:00:03 early"],
      },
      {
        name: "a dated api line sorts by its date and time",
        lines: [b("09:00:00 morning"), b("13:00:00 afternoon"), a(`1.2.3.4 - - ${apiStamp(0, "12:00:00")} GET /`),
          a(`1.2.3.4 - - ${apiStamp(-1, "23:00:00")} GET /old`)],
        want: ["old", "morning", "GET /", "afternoon"],
      },
      {
        name: "lines without a stamp go with the stamped line before them",
        lines: [b("Traceback (most recent call last):"), b("10:00:00 boom"), b("  File x.py"), b("10:00:05 next"),
          d("10:00:02 shell")],
        want: ["Traceback (most recent call last):", "10:00:00 boom", "  File x.py", "10:00:02 shell", "10:00:05 next"],
      },
      {
        name: "equal keys keep the order of the answer",
        lines: [d("10:00:00 first"), b("10:00:00 second"), b("no stamp at all")],
        want: ["10:00:00 first", "10:00:00 second", "no stamp at all"],
      },
      {
        name: "a source without stamps sorts first",
        lines: [b("10:00:00 stamped"), a("plain one"), a("plain two")],
        want: ["plain one", "plain two", "10:00:00 stamped"],
      },
    ];
    for (const c of cases) {
      const got = await page.evaluate((ls) => window.VorqLogs.order(ls).map((l) => l.t), c.lines);
      assert.equal(got.length, c.want.length, c.name);
      got.forEach((t, i) => assert.ok(t.endsWith(c.want[i]), `${c.name}: ${JSON.stringify(got)}`));
    }
  });

  it("moves the window from its title bar but not from the caption buttons", async () => {
    const dragging = await page.evaluate(() => Array.from(document.querySelectorAll(".title, #file, [data-window]"))
      .map((el) => Boolean(el.closest("[data-vorq-drag-region]"))));
    assert.deepEqual(dragging, [true, true, false, false, false]);
  });

  it("outside the shell says so and does nothing else", async () => {
    assert.equal(await emptyText(page), "This window only works inside the desktop app.");
    await page.click("#clear");
    await page.click("#copy");
    assert.equal(await page.$$eval("#lines .ln", (els) => els.length), 0);
    assert.equal(await page.$eval("#status", (el) => el.textContent), "");
    assert.deepEqual(errors, []);
  });
});

describe("the live list", () => {
  it("merges the first answer by time, then appends later lines as they come", async () => {
    const { page, context, errors } = await viewer({
      lines: [b("10:00:02 backend two"), b("10:00:04 backend four"), a(`1.1.1.1 - - ${apiStamp(0, "10:00:03")} GET /`),
        d("10:00:01 window: shown")],
    });
    await waitLines(page, 4);
    assert.deepEqual(await rows(page), [
      { no: "1", src: "desktop", tx: "10:00:01 window: shown", ts: "10:00:01", level: "" },
      { no: "2", src: "assistant", tx: "10:00:02 backend two", ts: "10:00:02", level: "" },
      { no: "3", src: "api", tx: `1.1.1.1 - - ${apiStamp(0, "10:00:03")} GET /`, ts: apiStamp(0, "10:00:03"), level: "" },
      { no: "4", src: "assistant", tx: "10:00:04 backend four", ts: "10:00:04", level: "" },
    ]);
    assert.equal(await page.$eval("#file", (el) => el.textContent), FILE);

    await push(page, { lines: [b("10:00:09 later"), d("10:00:05 older but after")] });
    await waitLines(page, 6);
    assert.deepEqual((await texts(page)).slice(4), ["10:00:09 later", "10:00:05 older but after"]);

    // The first call has no cursor; each later one sends the last answer's back.
    const args = await page.evaluate(() => window.__feed.args);
    assert.equal(args[0], null);
    args.slice(1).forEach((arg, i) => assert.deepEqual(arg, { api: 0, backend: i + 1, desktop: 0 }));
    assert.ok((await sentCommands(page)).every((c) => c.name === "logs:tail"));
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("keeps the newest 2,000 of a first answer and at most 5,000 lines in all", async () => {
    const many = (from, n) => Array.from({ length: n }, (_, i) => b(`line ${from + i}`));
    const first = many(1, 6000);
    first[4000] = b("line 4001 failed badly");  // the oldest line kept at first
    const { page, context } = await viewer({ lines: first });
    await waitLines(page, 2000);
    assert.equal((await rows(page)).at(-1).tx, "line 6000");
    await scrollToIndex(page, 0);
    assert.deepEqual((await rows(page))[0], { no: "1", src: "assistant", tx: "line 4001 failed badly", ts: null, level: "error" });
    assert.deepEqual(await badges(page), ["2000*", "0", "1*"]);

    await page.focus("#output");
    await page.keyboard.press("End");
    await push(page, { lines: many(6001, 3001) });
    await page.waitForFunction(() => document.getElementById("count-all").textContent === "5000");
    await waitLines(page, 5000);
    assert.deepEqual((await rows(page)).at(-1), { no: "5001", src: "assistant", tx: "line 9001", ts: null, level: "" });
    await scrollToIndex(page, 0);
    assert.deepEqual((await rows(page))[0].no, "2");
    assert.deepEqual((await rows(page))[0].tx, "line 4002");
    assert.deepEqual(await badges(page), ["5000*", "0", "0"]);
    await context.close();
  });

  it("shows the lines at any scroll position with only a few dozen rows in the page", async () => {
    const many = (from, n) => Array.from({ length: n }, (_, i) => b(`line ${from + i}`));
    const { page, context } = await viewer({ lines: many(1, 2000) });
    await waitLines(page, 2000);
    await push(page, { lines: many(2001, 3000) });
    await waitLines(page, 5000);
    const viewRows = await page.$eval("#output", (el) =>
      Math.floor(el.clientHeight / document.querySelector("#lines .ln").getBoundingClientRect().height));
    for (const index of [0, 1, 1234, 2500, 4900, 10, 3999]) {
      await scrollToIndex(page, index);
      const seen = await rows(page);
      // The view is full from the line scrolled to, in order, with no gap.
      assert.equal(seen[0].no, String(index + 1), `at ${index}`);
      assert.ok(seen.length >= viewRows, `at ${index}: ${seen.length} rows seen`);
      seen.forEach((r, i) => assert.equal(r.tx, `line ${index + 1 + i}`, `at ${index}`));
      assert.ok(await rowElements(page) < 80, `at ${index}: ${await rowElements(page)} rows in the page`);
    }
    // The last line is reachable at the bottom.
    await page.$eval("#output", (el) => { el.scrollTop = el.scrollHeight; });
    await frames(page);
    assert.equal((await rows(page)).at(-1).tx, "line 5000");
    // Filtered from far down the list to a few lines: they are in view, not a blank page below them.
    await scrollToIndex(page, 4500);
    await page.fill("#search", "line 12");
    await waitLines(page, 111);
    await frames(page);
    const filtered = await rows(page);
    assert.ok(filtered.length > 10, `${filtered.length} rows seen`);
    assert.ok(filtered.every((r) => r.tx.startsWith("line 12")), JSON.stringify(filtered.map((r) => r.tx)));
    assert.equal(filtered.at(-1).tx, "line 1299");
    await context.close();
  });

  it("keeps a view parked away from the newest line on its lines while the oldest are dropped", async () => {
    const many = (from, n) => Array.from({ length: n }, (_, i) => b(`line ${from + i}`));
    const { page, context } = await viewer({ lines: many(1, 2000) });
    await waitLines(page, 2000);
    await push(page, { lines: many(2001, 3000) });
    await waitLines(page, 5000);
    await scrollToIndex(page, 2500);
    await page.waitForFunction(() => document.getElementById("follow").getAttribute("aria-pressed") === "false");
    const before = await rows(page);
    await push(page, { lines: many(5001, 100) });
    await page.waitForFunction(() => document.getElementById("count-all").textContent === "5000" &&
      window.__feed.queue.length === 0);
    await polls(page);
    await frames(page);
    assert.deepEqual(await rows(page), before);
    await scrollToIndex(page, 0);
    assert.equal((await rows(page))[0].tx, "line 101");
    await context.close();
  });

  it("keeps the rows a selection covers, and select-all takes every line", async () => {
    const many = (from, n) => Array.from({ length: n }, (_, i) => b(`line ${from + i}`));
    const { page, context } = await viewer({ lines: many(1, 2000) });
    await waitLines(page, 2000);
    await scrollToIndex(page, 0);
    await page.evaluate(() => {
      const tx = document.querySelectorAll("#lines .tx");
      const range = document.createRange();
      range.setStart(tx[0].firstChild, 0);
      range.setEnd(tx[2].firstChild, tx[2].textContent.length);
      document.getSelection().removeAllRanges();
      document.getSelection().addRange(range);
    });
    await page.$eval("#output", (el) => { el.scrollTop = el.scrollHeight; });
    await frames(page);
    assert.equal((await rows(page)).at(-1).tx, "line 2000");
    const selected = await page.evaluate(() => document.getSelection().toString());
    assert.deepEqual(selected.split("\n").filter(Boolean), ["line 1", "line 2", "line 3"]);

    await page.evaluate(() => document.getSelection().removeAllRanges());
    await frames(page);
    await page.$eval("#output", (el) => { el.scrollTop -= 40; });
    await frames(page);
    assert.ok(await rowElements(page) < 80);

    await page.focus("#output");
    await page.keyboard.press("Control+A");
    await frames(page);
    const all = (await page.evaluate(() => document.getSelection().toString())).split("\n").filter((t) => t.startsWith("line "));
    assert.equal(all.length, 2000);
    assert.deepEqual([all[0], all.at(-1)], ["line 1", "line 2000"]);
    await context.close();
  });

  it("filters by level and by text, and says why nothing shows", async () => {
    const { page, context } = await viewer({
      lines: [b("10:00:00 all good"), b("10:00:01 WARN disk nearly full"), b("10:00:02 Request failed"),
        b("10:00:03 DeprecationWarning: old API"), d("10:00:04 Disk check done")],
    });
    await waitLines(page, 5);
    assert.deepEqual(await badges(page), ["5*", "2*", "1*"]);

    const cases = [
      { level: "warn", query: "", want: ["10:00:01 WARN disk nearly full", "10:00:03 DeprecationWarning: old API"] },
      { level: "error", query: "", want: ["10:00:02 Request failed"] },
      { level: "all", query: "  DISK ", want: ["10:00:01 WARN disk nearly full", "10:00:04 Disk check done"] },
      { level: "error", query: "disk", want: [], empty: "Nothing matches \u201cdisk\u201d." },
      { level: "all", query: "zzz", want: [], empty: "Nothing matches \u201czzz\u201d." },
    ];
    for (const c of cases) {
      await page.click(`[data-level="${c.level}"]`);
      await page.fill("#search", c.query);
      // The search applies shortly after the last keystroke: wait for the whole picture.
      await page.waitForFunction(({ want, empty }) => {
        const box = document.getElementById("empty");
        return document.querySelectorAll("#lines .ln").length === want.length &&
          Array.from(document.querySelectorAll("#lines .tx")).every((el, i) => el.textContent === want[i]) &&
          (box.hidden ? null : box.textContent) === empty;
      }, { want: c.want, empty: c.empty ?? null });
      const checked = await page.$$eval("[data-level]", (els) =>
        els.filter((el) => el.getAttribute("aria-checked") === "true").map((el) => el.dataset.level));
      assert.deepEqual(checked, [c.level]);
    }

    // Matches are marked in the text and inside the stamp; Escape empties the box at once.
    await page.click('[data-level="all"]');
    await page.fill("#search", "00:0");
    await page.waitForFunction(() => document.querySelectorAll("#lines .ts mark").length === 5);
    await page.fill("#search", "disk");
    await page.waitForFunction(() => document.querySelectorAll("#lines mark").length === 2);
    assert.deepEqual(await page.$$eval("#lines mark", (els) => els.map((m) => m.textContent)), ["disk", "Disk"]);
    await page.press("#search", "Escape");
    assert.equal(await page.$$eval("#lines .ln", (els) => els.length), 5);
    assert.equal(await page.inputValue("#search"), "");
    await context.close();
  });

  it("names the empty level filters and the waiting state", async () => {
    const { page, context } = await viewer({ lines: [b("10:00:00 quiet")] });
    await waitLines(page, 1);
    for (const [level, want] of [["error", "No errors. Nice."], ["warn", "No warnings."], ["all", null]]) {
      await page.click(`[data-level="${level}"]`);
      assert.equal(await emptyText(page), want, level);
    }
    await page.click("#clear");
    assert.equal(await emptyText(page), "Waiting for new output\u2026");
    await context.close();
  });

  it("follows the newest line until scrolled up, and End brings it back", async () => {
    const many = (from, n) => Array.from({ length: n }, (_, i) => b(`line ${from + i}`));
    const { page, context } = await viewer({ lines: many(1, 300) });
    await waitLines(page, 300);
    const view = () => page.$eval("#output", (el) => ({
      below: el.scrollHeight - el.scrollTop - el.clientHeight, top: el.scrollTop,
      pressed: document.getElementById("follow").getAttribute("aria-pressed"),
    }));
    assert.deepEqual(await view().then(({ below, pressed }) => [below, pressed]), [0, "true"]);

    await push(page, { lines: many(301, 20) });
    await waitLines(page, 320);
    assert.equal((await view()).below, 0);

    // A small nudge keeps following; a scroll of more than 24 px stops it.
    await page.$eval("#output", (el) => { el.scrollTop -= 10; });
    await page.waitForTimeout(50);
    assert.equal((await view()).pressed, "true");
    await page.$eval("#output", (el) => { el.scrollTop -= 200; });
    await page.waitForFunction(() => document.getElementById("follow").getAttribute("aria-pressed") === "false");
    const parked = (await view()).top;
    await push(page, { lines: many(321, 20) });
    await waitLines(page, 340);
    assert.equal((await view()).top, parked);

    await page.focus("#output");
    await page.keyboard.press("End");
    assert.deepEqual(await view().then(({ below, pressed }) => [below, pressed]), [0, "true"]);
    await page.click("#follow");
    assert.equal((await view()).pressed, "false");
    await context.close();
  });

  it("copies the visible lines and clears the view without losing its place", async () => {
    const { page, context } = await viewer({
      lines: [b("10:00:00 ok"), b("10:00:01 Request failed"), b("10:00:02 Traceback follows")],
    });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
    await waitLines(page, 3);
    const toast = () => page.$eval("#status", (el) => el.textContent);

    await page.click('[data-level="error"]');
    await page.fill("#search", "request");
    await page.waitForFunction(() => document.querySelectorAll("#lines .ln").length === 1);
    await page.click("#copy");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Copied 1 lines");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "10:00:01 Request failed");

    await page.fill("#search", "nothing like this");
    await page.waitForFunction(() => document.querySelectorAll("#lines .ln").length === 0);
    await page.click("#copy");
    assert.equal(await toast(), "Nothing to copy");

    await page.press("#search", "Escape");
    await page.click('[data-level="all"]');
    await page.click("#clear");
    assert.equal(await page.$$eval("#lines .ln", (els) => els.length), 0);
    assert.deepEqual(await badges(page), ["0", "0", "0"]);
    const cursorBefore = await page.evaluate(() => window.__feed.args.at(-1));
    await push(page, { lines: [d("10:00:09 after the clear")] });
    await waitLines(page, 1);
    assert.deepEqual((await rows(page))[0], { no: "1", src: "desktop", tx: "10:00:09 after the clear", ts: "10:00:09", level: "" });
    assert.notEqual(cursorBefore, null);
    await context.close();
  });

  it("shows feed and open-file failures as toasts and keeps polling", async () => {
    const { page, context } = await viewer(null, { answers: { "dev:open-log-file": { error: `${FILE} does not exist yet.` } } });
    await polls(page);
    await push(page, { error: "That desktop command was refused." });
    await page.waitForFunction(() => document.getElementById("status").textContent === "That desktop command was refused.");
    await push(page, { lines: [b("10:00:00 still here")] });
    await waitLines(page, 1);

    await page.click("#open");
    await page.waitForFunction((t) => document.getElementById("status").textContent === t, `${FILE} does not exist yet.`);
    for (const button of ["minimize", "toggle-maximize", "close"]) await page.click(`[data-window="${button}"]`);
    const others = (await sentCommands(page)).filter((c) => c.name !== "logs:tail");
    assert.deepEqual(others, [
      { name: "dev:open-log-file", arg: null },
      { name: "window:minimize", arg: null },
      { name: "window:toggle-maximize", arg: null },
      { name: "window:close", arg: null },
    ]);
    await context.close();
  });

  it("leaves the page untouched by a poll that brings nothing, and new lines add only their rows", async () => {
    const many = (from, n) => Array.from({ length: n }, (_, i) => b(`10:00:00 line ${from + i}`));
    const cases = [
      { name: "a short list", first: many(1, 2), more: [], add: many(3, 1),
        may: ["attributes lines", "childList count-all", "childList lines"] },
      // Full: the oldest line goes as each new one comes, the view slides by as many rows.
      { name: "a full list followed at its tail", first: many(1, 2000), more: many(2001, 3000), add: many(5001, 10),
        may: ["attributes lines", "childList lines"] },
    ];
    for (const c of cases) {
      const { page, context } = await viewer({ lines: c.first });
      if (c.more.length) await push(page, { lines: c.more });
      await waitLines(page, c.first.length + c.more.length);
      await page.waitForFunction(() => window.__feed.queue.length === 0);
      await polls(page);
      // Every change to the page from here on, named by the element it touched,
      // and the rows put into the list.
      await page.evaluate(() => {
        window.__changes = [];
        window.__rowsAdded = 0;
        window.__kept = Array.from(document.querySelectorAll("#lines .ln")).slice(-1)[0];
        const name = (node) => {
          const el = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
          return el.id || el.className || el.tagName;
        };
        new MutationObserver((records) => records.forEach((r) => {
          window.__changes.push(`${r.type} ${name(r.target)}`);
          if (r.target.id === "lines") window.__rowsAdded += r.addedNodes.length;
        })).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await polls(page, 4);
      assert.deepEqual(await page.evaluate(() => window.__changes), [], c.name);

      await push(page, { lines: c.add });
      await page.waitForFunction((t) => Array.from(document.querySelectorAll("#lines .tx")).some((el) => el.textContent === t),
        c.add.at(-1).t);
      await polls(page, 2);
      const changed = new Set(await page.evaluate(() => window.__changes));
      assert.ok([...changed].every((x) => c.may.includes(x)), `${c.name}: ${[...changed]}`);
      assert.equal(await page.evaluate(() => window.__rowsAdded), c.add.length, c.name);
      // The row that was last before is the same element, not a rebuilt copy.
      assert.ok(await page.evaluate(() => window.__kept.isConnected), c.name);
      await context.close();
    }
  });

  it("keeps only the rows in view in the page yet scrolls as wide as the longest line", async () => {
    const long = `10:00:00 ${"x".repeat(600)} end`;
    const lines = [b(long), ...Array.from({ length: 1999 }, (_, i) => b(`line ${i}`))];
    const { page, context } = await viewer({ lines });
    await waitLines(page, 2000);
    assert.ok(await rowElements(page) < 80);
    assert.equal(await page.$$eval("#lines .tx", (els, t) => els.some((el) => el.textContent === t), long), false);
    // Scrolled to the top and all the way right, the end of the long line is in view.
    await page.$eval("#output", (el) => { el.scrollTop = 0; el.scrollLeft = el.scrollWidth; });
    await frames(page);
    const ends = await page.evaluate(() => {
      const box = document.getElementById("output").getBoundingClientRect();
      const tx = document.querySelector("#lines .ln .tx");
      const range = document.createRange();
      range.selectNodeContents(tx);
      const text = range.getBoundingClientRect();
      return { text: tx.textContent, right: text.right, left: text.left, box: { left: box.left, right: box.right } };
    });
    assert.equal(ends.text, long);
    assert.ok(ends.right <= ends.box.right && ends.right > ends.box.left, JSON.stringify(ends));
    await context.close();
  });

  it("shows any text of a line as one row of text, in its place", async () => {
    const cases = [
      "10:00:00 line\u2028separator and\u2029paragraph separator",
      "10:00:00 carriage\rreturn, vertical\vtab, form\ffeed, next\u0085line",
      "10:00:00 <img src=x onerror=\"window.__hit = 1\"> <b>not bold</b> &amp;",
      "10:00:00 \u202eright-to-left override",
      "10:00:00 tabs\tand\tmore\ttabs",
      `10:00:00 ${"\t".repeat(10000)}wide end`,
      `10:00:00 ${"y".repeat(65536)} \u2026 [line cut]`,
      "",
    ];
    const { page, context } = await viewer({ lines: [...cases.map(b), b("10:00:01 last")] });
    await waitLines(page, cases.length + 1);
    await scrollToIndex(page, 0);
    const placed = await page.evaluate(() => {
      const list = document.getElementById("lines");
      const top = list.getBoundingClientRect().top + parseFloat(list.style.paddingTop || "0");
      return Array.from(list.querySelectorAll(".ln")).map((row) => {
        const r = row.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(row.querySelector(".tx"));
        const lines = new Set(Array.from(range.getClientRects()).filter((q) => q.width > 0).map((q) => Math.round(q.top)));
        return { text: row.querySelector(".tx").textContent, top: r.top - top, height: r.height, lines: lines.size };
      });
    });
    const height = placed[0].height;
    placed.slice(0, cases.length).forEach((row, i) => {
      assert.equal(row.text, cases[i], `row ${i}`);
      assert.equal(row.top, i * height, `row ${i}`);
      assert.equal(row.height, height, `row ${i}`);
      assert.ok(row.lines <= 1, `row ${i} takes ${row.lines} lines`);
    });
    assert.equal(await page.evaluate(() => [window.__hit, document.querySelectorAll("#lines img, #lines b").length]).then(JSON.stringify), "[null,0]");

    // The end of a line far wider than its count of characters (tabs) is in
    // reach, scrolled to it and all the way right.
    await page.$eval("#output", (el) => { el.scrollLeft = el.scrollWidth; });
    await frames(page);
    const end = await page.evaluate(() => {
      const box = document.getElementById("output").getBoundingClientRect();
      const tx = Array.from(document.querySelectorAll("#lines .tx")).find((el) => el.textContent.endsWith("wide end"));
      const range = document.createRange();
      range.selectNodeContents(tx);
      return { right: range.getBoundingClientRect().right, box: [box.left, box.right] };
    });
    assert.ok(end.right > end.box[0] && end.right <= end.box[1], JSON.stringify(end));
    await context.close();
  });

  it("never has two calls outstanding", async () => {
    const { page, context } = await viewer(null, { answers: { "logs:tail": { pending: true } } });
    await page.waitForTimeout(1000);
    assert.equal((await sentCommands(page)).length, 1);
    assert.equal(await emptyText(page), "Loading\u2026");
    await context.close();
  });
});
