// The splash page in a real browser engine, driven through the stand-in page API.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { browser, fire, openPage, sentCommands, server, sharedBrowserAndServer } from "./support/harness.mjs";

sharedBrowserAndServer();

async function splash(options = {}) {
  const opened = await openPage(browser, server, "/index.html", options);
  // Wait until the start-up ran (the script's request for the current state).
  if (options.pageApi !== false) {
    await opened.page.waitForFunction(() => window.__pageApiStub.timeline.includes("invoke splash:state"));
  }
  return opened;
}

// Waits until the CSS transitions a state started have run to their end: a
// fixed pause for them loses that race on a loaded machine.
function transitionsEnded(page) {
  return page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition)));
}

// What the page shows, read from the elements the script drives.
function shown(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const panel = $("splash");
    return {
      title: $("title").textContent,
      step: $("step").textContent,
      stepTip: $("step").title,
      width: $("fill").style.width,
      valuenow: $("bar").getAttribute("aria-valuenow"),
      detail: $("detail").textContent,
      detailTip: $("detail").title,
      errorShown: !$("error").hidden,
      message: $("message").textContent,
      version: $("version").textContent,
      classes: ["is-running", "is-failed", "is-closing"].filter((c) => panel.classList.contains(c)),
    };
  });
}

describe("rendering a state", () => {
  const base = { mode: "boot", title: "Starting backend", step: 1, steps: 4, label: "", detail: "",
    progress: 0.04, running: true, error: null, done: false };
  const cases = [
    {
      name: "running, step 2 of 4 at 0.3",
      state: { ...base, title: "Starting the desktop host", step: 2, label: "Desktop host",
        detail: "Waiting for 127.0.0.1:3010", progress: 0.3 },
      expect: { title: "Starting the desktop host", step: "2/4", stepTip: "Step 2 of 4 · Desktop host",
        width: "30%", valuenow: "30", detail: "Waiting for 127.0.0.1:3010",
        detailTip: "Waiting for 127.0.0.1:3010", errorShown: false, message: "", classes: ["is-running"] },
    },
    {
      name: "failed, with the error and a full red bar",
      state: { ...base, step: 3, progress: 0.5, running: false, error: "The desktop host exited (code 1)." },
      expect: { step: "3/4", width: "100%", valuenow: "100", errorShown: true,
        message: "The desktop host exited (code 1).", classes: ["is-failed"] },
    },
    {
      name: "failed while still marked running is only failed",
      state: { ...base, running: true, error: "boom" },
      expect: { classes: ["is-failed"], width: "100%" },
    },
    {
      name: "done",
      state: { ...base, step: 4, progress: 1, running: false, done: true },
      expect: { step: "4/4", width: "100%", classes: ["is-closing"] },
    },
    { name: "steps 0 and step 7", state: { ...base, steps: 0, step: 7 }, expect: { step: "1/1", stepTip: "Step 1 of 1" } },
    { name: "step 0 of 4", state: { ...base, step: 0 }, expect: { step: "1/4" } },
    { name: "step 6 of 4", state: { ...base, step: 6 }, expect: { step: "4/4" } },
    { name: "negative steps", state: { ...base, steps: -3, step: 2 }, expect: { step: "1/1" } },
    { name: "step and steps not numbers", state: { ...base, steps: "4", step: "2" }, expect: { step: "1/1" } },
    { name: "missing step and steps", state: { title: "x" }, expect: { step: "1/1", classes: [] } },
    { name: "progress 0", state: { ...base, progress: 0 }, expect: { width: "4%", valuenow: "4" } },
    { name: "progress missing", state: { ...base, progress: undefined }, expect: { width: "4%" } },
    { name: "progress null", state: { ...base, progress: null }, expect: { width: "4%" } },
    { name: "progress as text", state: { ...base, progress: "0.5" }, expect: { width: "4%" } },
    { name: "progress 2", state: { ...base, progress: 2 }, expect: { width: "100%", valuenow: "100" } },
    { name: "progress rounded", state: { ...base, progress: 0.555 }, expect: { width: "56%" } },
    { name: "empty title", state: { ...base, title: "" }, expect: { title: "Starting backend" } },
    { name: "no label, no tooltip suffix", state: { ...base, step: 2, label: "" }, expect: { stepTip: "Step 2 of 4" } },
    { name: "version", state: { ...base, version: "1.0.3" }, expect: { version: "v1.0.3" } },
    { name: "idle", state: { ...base, running: false }, expect: { classes: [] } },
  ];
  for (const { name, state, expect } of cases) {
    it(name, async () => {
      const { page, context, errors } = await splash();
      await fire(page, "desktop:splash", state);
      const got = await shown(page);
      for (const key of Object.keys(expect)) assert.deepEqual(got[key], expect[key], key);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("ignores payloads that are not objects", async () => {
    const { page, context, errors } = await splash();
    const before = await shown(page);
    for (const payload of [null, 5, "failed", [], true]) await fire(page, "desktop:splash", payload);
    assert.deepEqual(await shown(page), before);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("start", () => {
  it("subscribes first, then asks for the state and renders the answer", async () => {
    const { page, context } = await splash({
      answers: { "splash:state": { value: { title: "Checking for updates", step: 1, steps: 4, running: true, progress: 0.1 } } },
    });
    await page.waitForFunction(() => document.getElementById("title").textContent === "Checking for updates");
    const timeline = await page.evaluate(() => window.__pageApiStub.timeline);
    assert.deepEqual(timeline, ["listen desktop:splash", "invoke splash:state"]);
    assert.deepEqual(await sentCommands(page), [{ name: "splash:state", arg: null }]);
    assert.equal((await shown(page)).width, "10%");
    await context.close();
  });

  it("keeps an event that came before the answer to the state request", async () => {
    // The shell copied the state while the build still ran; the build's
    // failure went out as an event before that copy came back.
    const { page, context } = await splash({
      init: {
        script: () => {
          window.__pageApiStub.respond = (name) =>
            name === "splash:state" ? new Promise((resolve) => { window.__answerState = resolve; }) : null;
        },
      },
    });
    const building = { title: "Rebuilding", step: 1, steps: 4, label: "Building", detail: "npm run build",
      running: true, progress: 0.04, error: null, done: false };
    await fire(page, "desktop:splash", { ...building, title: "Rebuild didn't finish", detail: "Error: boom",
      running: false, error: "The frontend build failed (exit 1)." });
    await page.evaluate((state) => window.__answerState(state), building);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const got = await shown(page);
    assert.equal(got.title, "Rebuild didn't finish");
    assert.equal(got.errorShown, true);
    assert.equal(got.message, "The frontend build failed (exit 1).");
    assert.deepEqual(got.classes, ["is-failed"]);
    await context.close();
  });

  it("shows the initial page when the state request is refused", async () => {
    const { page, context, errors } = await splash({ answers: { "splash:state": { error: "That desktop command was refused." } } });
    await page.waitForTimeout(50);
    const got = await shown(page);
    assert.deepEqual([got.title, got.step, got.width, got.errorShown], ["Starting backend", "1/4", "", false]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("without the bridge shows that the page needs the desktop app and sends nothing", async () => {
    const context = await browser.newContext({ viewport: { width: 500, height: 312 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e));
    await page.route("**/bridge.js", (route) => route.fulfill({ status: 404, body: "" }));
    await page.goto(server.origin + "/index.html");
    const got = await shown(page);
    assert.deepEqual([got.title, got.step, got.errorShown, got.message, got.classes],
      ["VorqAgent", "1/1", true, "This page only works inside the desktop app.", ["is-failed"]]);
    await page.click("#retry");
    await page.click("#quit");
    assert.equal(await page.evaluate(() => window.appDesktop), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("the failed flow", () => {
  const failedState = { title: "Boot failed", step: 2, steps: 4, running: false, error: "The desktop host exited." };

  it("moves the focus to Try again on the first failure only", async () => {
    const { page, context } = await splash();
    await fire(page, "desktop:splash", failedState);
    assert.equal(await page.evaluate(() => document.activeElement.id), "retry");
    await page.focus("#quit");
    await fire(page, "desktop:splash", { ...failedState, error: "Still failing." });
    assert.equal(await page.evaluate(() => document.activeElement.id), "quit");
    assert.equal((await shown(page)).message, "Still failing.");
    await context.close();
  });

  it("Try again hides the failure at once and sends app:retry", async () => {
    const { page, context } = await splash({ answers: { "app:retry": { pending: true } } });
    await fire(page, "desktop:splash", failedState);
    await page.click("#retry");
    const got = await shown(page);
    assert.equal(got.errorShown, false);
    assert.deepEqual(got.classes, []);
    assert.deepEqual((await sentCommands(page)).slice(1), [{ name: "app:retry", arg: null }]);
    // The next failure takes the focus again.
    await page.focus("#logs");
    await fire(page, "desktop:splash", failedState);
    assert.equal(await page.evaluate(() => document.activeElement.id), "retry");
    await context.close();
  });

  it("Show logs and Quit send their commands; refusals show nothing", async () => {
    const refused = { error: "That desktop command was refused." };
    const { page, context, errors } = await splash({ answers: { "dev:logs": refused, "app:exit": refused } });
    await fire(page, "desktop:splash", failedState);
    await page.click("#logs");
    await page.click("#quit");
    await page.waitForTimeout(20);
    assert.deepEqual((await sentCommands(page)).slice(1), [{ name: "dev:logs", arg: null }, { name: "app:exit", arg: null }]);
    const got = await shown(page);
    assert.equal(got.message, "The desktop host exited.");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("takes the failed look", async () => {
    const { page, context } = await splash();
    await fire(page, "desktop:splash", failedState);
    await transitionsEnded(page);
    const look = await page.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        name: css(".name").display,
        detail: css(".detail").display,
        caret: css(".caret").visibility,
        pulse: css(".pulse").visibility,
        fill: css("#fill").backgroundColor,
        prompt: css(".prompt").color,
        title: css("#title").color,
        stage: css(".stage").transform,
        gaze: css(".gaze").animationName,
      };
    });
    assert.deepEqual(look, {
      name: "none", detail: "none", caret: "hidden", pulse: "hidden",
      fill: "rgb(255, 91, 95)", prompt: "rgb(255, 91, 95)", title: "rgb(232, 241, 255)",
      stage: "matrix(0.78, 0, 0, 0.78, 0, 0)", gaze: "none",
    });
    await context.close();
  });
});

describe("Quit while the rebuild's front-end build runs", () => {
  const building = { mode: "rebuild", title: "Rebuilding", step: 1, steps: 4, label: "Building",
    detail: "Waiting for the compiler ...", progress: 0.04, running: true, error: null, done: false };
  // Which of the three buttons can be pressed, and whether the message shows.
  const offered = (page) => page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const visible = (el) => !$("error").hidden && !el.hidden && el.getBoundingClientRect().height > 0;
    return { buttons: ["retry", "logs", "quit"].filter((id) => visible($(id))), message: visible($("message")),
      detail: $("detail").getBoundingClientRect().height > 0 };
  });
  const cases = [
    { name: "building", state: building, expect: { buttons: ["quit"], message: false, detail: true } },
    { name: "the next step of the rebuild", state: { ...building, step: 2, label: "Stopping" },
      expect: { buttons: [], message: false, detail: true } },
    { name: "the first step of a restart", state: { ...building, mode: "restart", title: "Restarting backend", steps: 3 },
      expect: { buttons: [], message: false, detail: true } },
    { name: "the first step of the boot", state: { ...building, mode: "boot", title: "Starting backend" },
      expect: { buttons: [], message: false, detail: true } },
    { name: "a failed build", state: { ...building, running: false, error: "The frontend build failed (exit 1)." },
      expect: { buttons: ["retry", "logs", "quit"], message: true, detail: false } },
  ];
  for (const { name, state, expect } of cases) {
    it(name, async () => {
      const { page, context, errors } = await splash();
      await fire(page, "desktop:splash", state);
      assert.deepEqual(await offered(page), expect);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("sends app:exit and keeps the page as it is; the buttons go with the build", async () => {
    const { page, context, errors } = await splash({ answers: { "app:exit": { pending: true } } });
    await fire(page, "desktop:splash", building);
    // The whole button fits in the window beside the running flow.
    const box = await page.evaluate(() => JSON.parse(JSON.stringify(document.getElementById("quit").getBoundingClientRect())));
    assert.ok(box.bottom <= 312 && box.height > 0, JSON.stringify(box));
    await page.click("#quit");
    assert.deepEqual((await sentCommands(page)).slice(1), [{ name: "app:exit", arg: null }]);
    assert.equal((await shown(page)).errorShown, true);
    await fire(page, "desktop:splash", { ...building, step: 2, label: "Stopping", detail: "Asking." });
    assert.deepEqual(await offered(page), { buttons: [], message: false, detail: true });
    // A failure after it offers all three again, focus on Try again.
    await fire(page, "desktop:splash", { ...building, step: 2, running: false, error: "Port in use." });
    assert.deepEqual((await offered(page)).buttons, ["retry", "logs", "quit"]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "retry");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("title, version and closing", () => {
  it("restarts the title's entry only for a new title", async () => {
    const { page, context } = await splash();
    await page.evaluate(() => {
      window.swaps = 0;
      new MutationObserver((records) => {
        // Each restart takes the class away and adds it again: count the adds.
        for (const r of records) if (!/\bswap\b/.test(r.oldValue || "")) window.swaps++;
      }).observe(document.getElementById("title"), { attributes: true, attributeFilter: ["class"], attributeOldValue: true });
    });
    const swaps = () => page.evaluate(() => new Promise((ok) => setTimeout(() => ok(window.swaps), 0)));
    await fire(page, "desktop:splash", { title: "Starting backend", step: 1, steps: 4 });
    assert.equal(await swaps(), 0);
    await fire(page, "desktop:splash", { title: "Opening the workspace", step: 4, steps: 4 });
    assert.equal(await swaps(), 1);
    await fire(page, "desktop:splash", { title: "Opening the workspace", step: 4, steps: 4, progress: 0.9 });
    assert.equal(await swaps(), 1);
    assert.equal(await page.evaluate(() => document.getElementById("title").classList.contains("swap")), true);
    await context.close();
  });

  it("keeps the version once shown", async () => {
    const { page, context } = await splash();
    await fire(page, "desktop:splash", { title: "a", version: "1.0.3" });
    await fire(page, "desktop:splash", { title: "b" });
    await fire(page, "desktop:splash", { title: "c", version: "" });
    assert.equal((await shown(page)).version, "v1.0.3");
    await context.close();
  });

  it("fades out once when done; later states change texts but not the fade", async () => {
    const { page, context } = await splash();
    await page.evaluate(() => {
      window.closings = 0;
      const panel = document.getElementById("splash");
      panel.addEventListener("transitionrun", (e) => {
        if (e.target === panel && e.propertyName === "opacity") window.closings++;
      });
    });
    await fire(page, "desktop:splash", { title: "Ready", step: 4, steps: 4, progress: 1, done: true });
    await fire(page, "desktop:splash", { title: "Ready", step: 4, steps: 4, progress: 1, done: true });
    await fire(page, "desktop:splash", { title: "Restarting", step: 1, steps: 3, running: true, done: false });
    await transitionsEnded(page);
    const got = await shown(page);
    assert.equal(got.title, "Restarting");
    assert.equal(got.step, "1/3");
    assert.ok(got.classes.includes("is-closing"));
    const look = await page.evaluate(() => {
      const s = getComputedStyle(document.getElementById("splash"));
      return { opacity: s.opacity, transform: s.transform, closings: window.closings };
    });
    assert.deepEqual(look, { opacity: "0", transform: "matrix(1.04, 0, 0, 1.04, 0, 0)", closings: 1 });
    await context.close();
  });
});

describe("theme and motion", () => {
  it("follows the system until the shell sets the theme", async () => {
    const { page, context } = await splash({ colorScheme: "light" });
    const dark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
    assert.equal(await dark(), false);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    await fire(page, "desktop:splash", { title: "x", dark: false });
    assert.equal(await dark(), false);
    await page.emulateMedia({ colorScheme: "light" });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForTimeout(20);
    assert.equal(await dark(), false);
    await fire(page, "desktop:splash", { title: "x", dark: null });
    assert.equal(await dark(), false);
    await fire(page, "desktop:splash", { title: "x", dark: true });
    assert.equal(await dark(), true);
    await context.close();
  });

  const motions = [
    { reducedMotion: "no-preference", animated: true, fill: "0.6s" },
    { reducedMotion: "reduce", animated: false, fill: "0s" },
  ];
  for (const { reducedMotion, animated, fill } of motions) {
    it(`with reduced motion ${reducedMotion}`, async () => {
      const { page, context } = await splash({ reducedMotion });
      await fire(page, "desktop:splash", { title: "A new title", running: true, progress: 0.5 });
      const got = await page.evaluate(() => ({
        animations: document.getAnimations().filter((a) => a instanceof CSSAnimation).length,
        letter: getComputedStyle(document.querySelector(".name span")).opacity,
        title: getComputedStyle(document.getElementById("title")).opacity,
        fill: getComputedStyle(document.getElementById("fill")).transitionDuration,
        panel: getComputedStyle(document.getElementById("splash")).transitionDuration,
        stage: getComputedStyle(document.querySelector(".stage")).transitionDuration,
      }));
      assert.equal(got.animations > 0, animated);
      if (!animated) assert.deepEqual([got.letter, got.title], ["1", "1"]);
      assert.equal(got.fill, fill);
      assert.equal(got.panel, "0.25s, 0.25s");
      assert.equal(got.stage, "0.3s");
      await context.close();
    });
  }
});
