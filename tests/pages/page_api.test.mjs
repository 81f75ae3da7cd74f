// The shell's page API script (window.__vorqShell) in a real browser engine,
// with a fake native channel whose answers the test gives by hand.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { browser, openPage, repoRoot, server, sharedBrowserAndServer } from "./support/harness.mjs";

sharedBrowserAndServer();

const coreScript = await readFile(join(repoRoot, "config", "page-api", "core.js"), "utf8");

// A page with the page API on a channel that keeps every call in
// window.__posts ({ name, args, done }) until the test answers it.
async function pageApiPage() {
  const opened = await openPage(browser, server, "/__test/bridge.html", { pageApi: false });
  await opened.page.evaluate((text) => {
    window.__posts = [];
    (0, eval)(text)(function (name, args, done) {
      window.__posts.push({ name, args: JSON.parse(args), done });
    });
  }, coreScript);
  return opened;
}

describe("listening to events", () => {
  // Each case listens to desktop:splash, sends events around the shell's
  // answer to the listen, and reports what the handler got.
  const cases = [
    {
      name: "an event sent before the shell confirmed the listen reaches the handler",
      run: `
        const got = [];
        const listening = window.__vorqShell.listen("desktop:splash", (p) => got.push(p));
        window.__vorqShell.dispatchEvent("desktop:splash", "early");
        window.__posts[0].done(true, "null");
        await listening;
        window.__vorqShell.dispatchEvent("desktop:splash", "late");
        return { got, calls: window.__posts.map((c) => [c.name, c.args]) };`,
      expect: { got: ["early", "late"], calls: [["event.listen", { event: "desktop:splash" }]] },
    },
    {
      name: "a refused listen ends the handler and rejects",
      run: `
        const got = [];
        const listening = window.__vorqShell.listen("desktop:splash", (p) => got.push(p));
        window.__posts[0].done(false, "no such window");
        const refusal = await listening.then(() => "resolved", (e) => String(e));
        window.__vorqShell.dispatchEvent("desktop:splash", "after");
        return { got, refusal };`,
      expect: { got: [], refusal: "no such window" },
    },
    {
      name: "the end of the listening stops the handler and tells the shell",
      run: `
        const got = [];
        const listening = window.__vorqShell.listen("desktop:splash", (p) => got.push(p));
        window.__posts[0].done(true, "null");
        const stop = await listening;
        stop();
        stop();
        window.__vorqShell.dispatchEvent("desktop:splash", "after");
        return { got, calls: window.__posts.map((c) => c.name) };`,
      expect: { got: [], calls: ["event.listen", "event.unlisten"] },
    },
    {
      name: "one handler's end leaves another listening to the same event",
      run: `
        const got = [];
        const first = window.__vorqShell.listen("desktop:splash", (p) => got.push("first " + p));
        window.__vorqShell.listen("desktop:splash", (p) => got.push("second " + p));
        window.__posts[0].done(true, "null");
        window.__posts[1].done(true, "null");
        (await first)();
        window.__vorqShell.dispatchEvent("desktop:splash", "x");
        return { got };`,
      expect: { got: ["second x"] },
    },
  ];
  for (const { name, run, expect } of cases) {
    it(name, async () => {
      const { page, context, errors } = await pageApiPage();
      const out = await page.evaluate(`(async () => { ${run} })()`);
      assert.deepEqual(out, expect);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
