// SPDX-License-Identifier: Apache-2.0
// Headless Chromium showing a page, driven by the integration tests through
// playwright-core. Usage: node console_client.js PAGE_URL. Prints one JSON
// line per line the page logs ({"text"}) and per page error ({"error"});
// runs until standard input closes.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const [pageUrl] = process.argv.slice(2);
const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tw-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const page = context.pages()[0] || await context.newPage();
  page.on("console", (message) => { if (message.type() === "log") say({ text: message.text() }); });
  page.on("pageerror", (e) => say({ error: String(e) }));
  process.stdin.on("end", async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(0);
  });
  process.stdin.resume();
  await page.goto(pageUrl);
}

main().catch((e) => {
  say({ error: String(e) });
  process.stdout.write("", () => process.exit(1));
});
