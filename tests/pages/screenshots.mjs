// Takes the screenshots of the shell's own pages kept under docs/:
//   node screenshots.mjs
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { fire, launchBrowser, openPage, repoRoot, startServer } from "./support/harness.mjs";

const docs = join(repoRoot, "docs");
const running = {
  mode: "boot", title: "Starting the desktop host", step: 2, steps: 4, label: "Desktop host",
  detail: "Waiting for the local service on 127.0.0.1:3010", progress: 0.3, running: true,
  error: null, done: false, dark: true, version: "1.0.3",
};
const failed = {
  ...running, title: "The desktop host stopped", running: false,
  error: "The desktop host exited with code 1 before the local service answered (port 3010 is in use).",
};

const server = await startServer();
const browser = await launchBrowser();
try {
  await mkdir(docs, { recursive: true });
  for (const [name, state] of [["splash-running", running], ["splash-failed", failed]]) {
    const { page, context } = await openPage(browser, server, "/index.html", {
      answers: { "splash:state": { value: state } },
    });
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(1600);  // let the entry motions finish
    await page.screenshot({ path: join(docs, `${name}.png`), omitBackground: true });
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
