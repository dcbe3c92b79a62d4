// SPDX-License-Identifier: Apache-2.0
// Headless Chromium showing examples/browser/index.html, driven by the
// integration tests through playwright-core.
// Usage: node browser_client.js PAGE_URL, with more Chromium options, if
// any, in TIDEWHIRL_CHROMIUM_ARGS (separated by spaces). Prints one JSON
// line per event of the page ({"open"}, {"text"}, {"sent"}, {"close",
// "clean"}); reads commands from standard input: "pause MS" keeps the page's
// thread busy for MS ms, so that the browser stops taking messages off the
// socket; "send BYTES" sends that many bytes of messages of its own on the
// page's socket.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const { chromium } = require("playwright-core");

const SENT_MESSAGE_BYTES = 16 * 1024;
const [pageUrl] = process.argv.slice(2);
const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");
// Exits once everything said has reached the pipe.
const exitAfterOutput = (status) => process.stdout.write("", () => process.exit(status));

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync",
           ...(process.env.TIDEWHIRL_CHROMIUM_ARGS || "").split(" ").filter(Boolean)],
  });
  const finish = async (status) => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    exitAfterOutput(status);
  };
  const page = context.pages()[0] || await context.newPage();
  await page.addInitScript(() => {
    window.__received = { events: [], open: false, close: null, sending: 0 };
    // The socket the page opens, for "send".
    const PageWebSocket = window.WebSocket;
    window.WebSocket = class extends PageWebSocket {
      constructor(...args) {
        super(...args);
        window.__socket = this;
      }
    };
    addEventListener("tidewhirl-open", () => { window.__received.open = true; });
    addEventListener("tidewhirl-event", (e) => window.__received.events.push(e.detail));
    addEventListener("tidewhirl-close", (e) => { window.__received.close = e.detail; });
  });
  page.on("pageerror", (e) => say({ error: String(e) }));
  readline.createInterface({ input: process.stdin }).on("line", (line) => {
    const [command, arg] = line.trim().split(/\s+/);
    if (command === "pause") {
      page.evaluate((ms) => { const end = Date.now() + ms; while (Date.now() < end); }, Number(arg)).catch(() => {});
    }
    if (command === "send") {
      // Messages alternately text and binary; {"sent"} once the browser has
      // taken every byte off the page's buffer.
      page.evaluate(([bytes, size]) => {
        for (let start = 0, n = 0; start < bytes; start += size, n += 1) {
          const length = Math.min(size, bytes - start);
          window.__socket.send(n % 2 === 0 ? "z".repeat(length) : new Uint8Array(length).fill(0x5a));
        }
        window.__received.sending = bytes;
      }, [Number(arg), SENT_MESSAGE_BYTES]).catch((e) => say({ error: String(e) }));
    }
  });
  await page.goto(pageUrl);
  let opened = false;
  for (;;) {
    const taken = await page.evaluate(() => {
      const r = window.__received;
      let sent = 0;
      if (r.sending && window.__socket.bufferedAmount === 0) [sent, r.sending] = [r.sending, 0];
      return { events: r.events.splice(0), open: r.open, close: r.close, sent };
    });
    if (taken.open && !opened) {
      opened = true;
      say({ open: true });
    }
    for (const text of taken.events) say({ text });
    if (taken.sent) say({ sent: taken.sent });
    if (taken.close) {
      say({ close: taken.close.code, clean: taken.close.wasClean });
      return finish(0);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

main().catch((e) => {
  say({ error: String(e) });
  exitAfterOutput(1);
});
