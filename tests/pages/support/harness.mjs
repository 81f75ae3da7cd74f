// Shared pieces of the page tests: a static server for ui/ (and the test
// fixtures under /__test/), Debian's Chromium driven by playwright-core, and
// pages opened with or without the stand-in page API.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { after, before } from "node:test";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
export const repoRoot = resolve(here, "../../..");
export const uiDir = join(repoRoot, "ui");
const fixturesDir = resolve(here, "../fixtures");
const stubPath = join(here, "page_api_stub.js");

const TYPES = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8", ".png": "image/png", ".webp": "image/webp",
  ".woff2": "font/woff2", ".txt": "text/plain; charset=utf-8", ".svg": "image/svg+xml",
};

function inside(root, rel) {
  const full = normalize(join(root, rel));
  return full === root || full.startsWith(root + sep) ? full : null;
}

// Serves ui/ at / and tests/pages/fixtures at /__test/ on 127.0.0.1.
export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.startsWith("/__test/")
      ? inside(fixturesDir, path.slice("/__test/".length))
      : inside(uiDir, path === "/" ? "index.html" : path.slice(1));
    try {
      if (!file) throw new Error("outside");
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] || "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(ok)) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VORQ_CHROMIUM || "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

// The file's browser and server, set by the hooks that sharedBrowserAndServer()
// adds: one of each for all the tests of a file.
export let browser, server;

export function sharedBrowserAndServer() {
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
}

// Opens `path` of the server in a fresh context. With `pageApi` the stand-in
// page API is in the page before any of its scripts, as the shell's would be;
// `answers` pre-fills its answer table; `init` ({ script, arg }) runs right
// after the stand-in is in place, before the page's own scripts.
export async function openPage(browser, server, path, options = {}) {
  const { pageApi = true, answers = {}, init = null, viewport = { width: 500, height: 312 },
    reducedMotion = "no-preference", colorScheme = "dark" } = options;
  const context = await browser.newContext({ viewport, reducedMotion, colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err));
  if (pageApi) {
    await page.addInitScript((init) => { window.__pageApiStubInit = init; }, { answers });
    await page.addInitScript({ path: stubPath });
    if (init) await page.addInitScript(init.script, init.arg);
  }
  await page.goto(server.origin + path);
  return { page, context, errors };
}

// The desktop commands the page sent so far: [{ name, arg }].
export function sentCommands(page) {
  return page.evaluate(() => window.__pageApiStub.commands());
}

export function fire(page, event, payload) {
  return page.evaluate(([e, p]) => window.__pageApiStub.fire(e, p), [event, payload]);
}
