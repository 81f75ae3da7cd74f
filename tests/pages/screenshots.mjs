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

// A few minutes of the three logs around a failed request.
function logLines() {
  const now = new Date();
  const day = `${String(now.getDate()).padStart(2, "0")}/${now.toLocaleString("en", { month: "short" })}/${now.getFullYear()}`;
  const b = (t) => ({ s: "backend", t }), a = (t) => ({ s: "api", t }), d = (t) => ({ s: "desktop", t });
  return [
    b("09:41:02,118 INFO  launcher.desktop_host: project folder /home/ada/vorq"),
    b("09:41:02,340 INFO  launcher.desktop_host: starting the local service on 127.0.0.1:3010"),
    a(`127.0.0.1 - - [${day} 09:41:03] "GET /assistant/ HTTP/1.1" 200 -`),
    b("09:41:03,002 INFO  assistant.session: session opened for the desktop window"),
    d("09:41:03 window: the main window is ready"),
    a(`127.0.0.1 - - [${day} 09:41:04] "GET /api/live HTTP/1.1" 200 -`),
    b("09:41:05,771 WARNING assistant.models: the local model cache is cold; the first answer will be slow"),
    a(`127.0.0.1 - - [${day} 09:41:06] "POST /api/action HTTP/1.1" 200 -`),
    b('09:41:06,015 INFO  assistant.jobs: {"queued": 2, "failed": 0}'),
    b("09:41:09,480 ERROR assistant.tools: Request failed: search service answered 503"),
    b("Traceback (most recent call last):"),
    b('  File "/home/ada/vorq/assistant/tools/search.py", line 88, in run'),
    b("    response.raise_for_status()"),
    b("RuntimeError: search service answered 503"),
    a(`127.0.0.1 - - [${day} 09:41:09] "POST /api/action HTTP/1.1" 500 -`),
    b("09:41:10,002 INFO  assistant.tools: retrying the search in 2 s"),
    b("09:41:12,114 INFO  assistant.tools: search answered in 412 ms"),
    a(`127.0.0.1 - - [${day} 09:41:12] "POST /api/action HTTP/1.1" 200 -`),
    d("09:41:20 window: hidden instead of closed while the companion is visible"),
    b("09:41:31,560 DEBUG assistant.memory: 14 notes indexed"),
    b("09:41:32,007 INFO  assistant.session: heartbeat"),
  ];
}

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

  // The log viewer with a first answer of the three logs.
  const { page, context } = await openPage(browser, server, "/logs.html", {
    viewport: { width: 900, height: 600 },
    init: {
      script: (lines) => {
        let sent = false;
        window.__pageApiStub.respond = (name) => {
          if (name !== "logs:tail") return null;
          const answer = { cursor: { api: 1, backend: 1, desktop: 1 }, file: "/home/ada/vorq/logs/launcher-backend.log",
            first: !sent, lines: sent ? [] : lines };
          sent = true;
          return answer;
        };
      },
      arg: logLines(),
    },
  });
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() => document.querySelectorAll("#lines .ln").length > 0);
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(docs, "log-viewer.png") });
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
