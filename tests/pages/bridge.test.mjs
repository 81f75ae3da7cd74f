// The desktop bridge in a real browser engine, with and without the page API.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { browser, openPage, sentCommands, server, sharedBrowserAndServer } from "./support/harness.mjs";

sharedBrowserAndServer();

async function bridgePage(options) {
  const opened = await openPage(browser, server, "/__test/bridge.html", options);
  return opened;
}

describe("window.appDesktop", () => {
  it("is a frozen, locked, hidden property with exactly the five members", async () => {
    const { page, context, errors } = await bridgePage();
    const shape = await page.evaluate(() => {
      const d = Object.getOwnPropertyDescriptor(window, "appDesktop");
      return {
        writable: d.writable, configurable: d.configurable, enumerable: d.enumerable,
        frozen: Object.isFrozen(window.appDesktop),
        keys: Object.keys(window.appDesktop).sort(),
        kinds: Object.values(window.appDesktop).map((v) => typeof v),
        platform: window.appDesktop.platform,
        listed: Object.keys(window).includes("appDesktop"),
      };
    });
    assert.deepEqual(shape, {
      writable: false, configurable: false, enumerable: false, frozen: true,
      keys: ["command", "onEvent", "onSplash", "onState", "platform"],
      kinds: ["string", "function", "function", "function", "function"],
      platform: "linux", listed: false,
    });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("survives assignment, deletion, member changes and a second load", async () => {
    const { page, context } = await bridgePage();
    const kept = await page.evaluate(async () => {
      const first = window.appDesktop;
      const firstCommand = first.command;
      window.appDesktop = { platform: "fake" };
      delete window.appDesktop;
      try { window.appDesktop.command = () => "replaced"; } catch { /* frozen */ }
      try { window.appDesktop.platform = "fake"; } catch { /* frozen */ }
      const again = document.createElement("script");
      again.src = "/bridge.js";
      await new Promise((ok, fail) => { again.onload = ok; again.onerror = fail; document.body.append(again); });
      return window.appDesktop === first && first.command === firstCommand && first.platform === "linux";
    });
    assert.equal(kept, true);
    await context.close();
  });
});

describe("command", () => {
  it("sends desktop_command with the name as text and the argument, null when absent", async () => {
    const { page, context } = await bridgePage();
    await page.evaluate(async () => {
      const d = window.appDesktop;
      await d.command("view:zoom-in");
      await d.command(42);
      await d.command("a", null);
      await d.command("b", false);
      await d.command("c", 0);
      await d.command("d", "");
      await d.command("e", { x: [1, "two"] });
      await d.command("f", undefined);
    });
    assert.deepEqual(await sentCommands(page), [
      { name: "view:zoom-in", arg: null },
      { name: "42", arg: null },
      { name: "a", arg: null },
      { name: "b", arg: false },
      { name: "c", arg: 0 },
      { name: "d", arg: "" },
      { name: "e", arg: { x: [1, "two"] } },
      { name: "f", arg: null },
    ]);
    const raw = await page.evaluate(() => window.__pageApiStub.calls.map((c) => c.command));
    assert.ok(raw.every((c) => c === "desktop_command"));
    await context.close();
  });

  it("resolves with the shell's answer and rejects with its error text", async () => {
    const { page, context } = await bridgePage({
      answers: {
        "window:state": { value: { zoom: 1.1, maximized: false } },
        "app:exit": { error: "That desktop command was refused." },
      },
    });
    const out = await page.evaluate(async () => {
      const d = window.appDesktop;
      const ok = await d.command("window:state");
      const refused = await d.command("app:exit").then(() => "resolved", (e) => e);
      return { ok, refused };
    });
    assert.deepEqual(out, { ok: { zoom: 1.1, maximized: false }, refused: "That desktop command was refused." });
    await context.close();
  });

  it("turns an invoke that throws into a rejection", async () => {
    const { page, context } = await bridgePage();
    const out = await page.evaluate(async () => {
      window.__vorqShell.invoke = () => { throw new Error("boom"); };
      let threw = false;
      let p;
      try { p = window.appDesktop.command("x"); } catch { threw = true; }
      return { threw, reason: await p.then(() => "resolved", (e) => e.message) };
    });
    assert.deepEqual(out, { threw: false, reason: "boom" });
    await context.close();
  });
});

describe("subscriptions", () => {
  const names = [
    { name: "desktop:Web", subscribes: false },
    { name: "web:state", subscribes: false },
    { name: "desktop:", subscribes: false },
    { name: "companion:drag_end", subscribes: false },
    { name: " desktop:navigate", subscribes: false },
    { name: "desktop:navigate\n", subscribes: false },
    { name: "companion:drag-end", subscribes: true },
    { name: "desktop:navigate", subscribes: true },
    { name: "desktop:web", subscribes: true },
  ];
  for (const { name, subscribes } of names) {
    it(`onEvent(${JSON.stringify(name)}) ${subscribes ? "subscribes" : "subscribes nothing"}`, async () => {
      const { page, context, errors } = await bridgePage();
      const out = await page.evaluate(async (n) => {
        const got = [];
        const off = window.appDesktop.onEvent(n, (p) => got.push(p));
        await new Promise((r) => setTimeout(r, 0));
        window.__pageApiStub.fire(n, { n: 1 });
        off();
        off();
        return { listens: window.__pageApiStub.listens, got, kind: typeof off };
      }, name);
      assert.equal(out.kind, "function");
      assert.deepEqual(out.listens, subscribes ? [name] : []);
      assert.deepEqual(out.got, subscribes ? [{ n: 1 }] : []);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("delivers only the payload and stops after unsubscribe", async () => {
    const { page, context } = await bridgePage();
    const out = await page.evaluate(async () => {
      const stub = window.__pageApiStub;
      const state = [], splash = [];
      const offState = window.appDesktop.onState((p) => state.push(p));
      const offSplash = window.appDesktop.onSplash((p) => splash.push(p));
      await new Promise((r) => setTimeout(r, 0));
      stub.fire("desktop:state", { zoom: 1 });
      stub.fire("desktop:splash", { step: 2 });
      stub.fire("desktop:splash", null);
      offState();
      offSplash();
      stub.fire("desktop:state", { zoom: 2 });
      stub.fire("desktop:splash", { step: 3 });
      return { state, splash, listens: stub.listens, unlistens: stub.unlistens.sort() };
    });
    assert.deepEqual(out, {
      state: [{ zoom: 1 }], splash: [{ step: 2 }, null],
      listens: ["desktop:state", "desktop:splash"], unlistens: ["desktop:splash", "desktop:state"],
    });
    await context.close();
  });

  it("ends a listening that is confirmed after the unsubscribe", async () => {
    const { page, context } = await bridgePage();
    const out = await page.evaluate(async () => {
      const stub = window.__pageApiStub;
      stub.holdListens = true;
      const got = [];
      const off = window.appDesktop.onEvent("desktop:navigate", (p) => got.push(p));
      off();
      const before = { unlistens: stub.unlistens.length };
      stub.releaseListens();
      await new Promise((r) => setTimeout(r, 0));
      stub.fire("desktop:navigate", "/late");
      return { before, unlistens: stub.unlistens, active: stub.listening("desktop:navigate"), got };
    });
    assert.deepEqual(out, { before: { unlistens: 0 }, unlistens: ["desktop:navigate"], active: 0, got: [] });
    await context.close();
  });

  it("swallows a failed listen", async () => {
    const { page, context, errors } = await bridgePage();
    const kind = await page.evaluate(async () => {
      window.__vorqShell.listen = () => Promise.reject(new Error("no such window"));
      const off = window.appDesktop.onState(() => {});
      await new Promise((r) => setTimeout(r, 20));
      off();
      window.__vorqShell.listen = () => { throw new Error("sync"); };
      const off2 = window.appDesktop.onSplash(() => {});
      off2();
      return typeof off2;
    });
    assert.equal(kind, "function");
    await page.waitForTimeout(50);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("without the page API", () => {
  const partial = [
    { what: "no page API", setup: () => {} },
    { what: "a page API without its event part", setup: () => { window.__vorqShell = { invoke: () => Promise.resolve(1) }; } },
    { what: "a page API without its command part", setup: () => { window.__vorqShell = { listen: () => Promise.resolve(() => {}) }; } },
  ];
  for (const { what, setup } of partial) {
    it(`with ${what}, command rejects as not ready and subscriptions do nothing`, async () => {
      const { page, context, errors } = await bridgePage({ pageApi: false });
      const out = await page.evaluate(async (src) => {
        (0, eval)(`(${src})()`);
        const d = window.appDesktop;
        const reason = await d.command("app:exit").then(() => null, (e) => ({ isError: e instanceof Error, message: e.message }));
        const offs = [d.onState(() => {}), d.onSplash(() => {}), d.onEvent("desktop:web", () => {})];
        offs.forEach((off) => off());
        return { reason, kinds: offs.map((o) => typeof o) };
      }, setup.toString());
      assert.deepEqual(out, {
        reason: { isError: true, message: "The desktop bridge is not ready." },
        kinds: ["function", "function", "function"],
      });
      await page.waitForTimeout(20);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("finds a page API that arrives after the bridge loaded", async () => {
    const { page, context } = await bridgePage({ pageApi: false });
    const out = await page.evaluate(async () => {
      const sent = [];
      window.__vorqShell = {
        invoke: (cmd, args) => { sent.push([cmd, args]); return Promise.resolve("ok"); },
        listen: () => Promise.resolve(() => {}),
      };
      return { answer: await window.appDesktop.command("app:about"), sent };
    });
    assert.deepEqual(out, { answer: "ok", sent: [["desktop_command", { name: "app:about", arg: null }]] });
    await context.close();
  });
});
