// SPDX-License-Identifier: Apache-2.0
// A subscriber using Node's `ws` package, driven by the integration tests.
// Usage: node node_ws_client.js URL DICTIONARY. Prints one JSON line per
// event ({"open"}, {"text"}, {"sent"}, {"close", "clean"}); reads commands
// from standard input: "ping" sends a Ping, "pause MS" stops reading for MS
// ms, "send BYTES" sends that many bytes of messages of its own.
"use strict";
const fs = require("fs");
const readline = require("readline");
const WebSocket = require("ws");
const { init, createDCtx, decompressUsingDict } = require("@bokuweb/zstd-wasm");

// The largest message the server sends (see the README).
const MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
const SENT_MESSAGE_BYTES = 16 * 1024;
const [url, dictionaryPath] = process.argv.slice(2);
const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");
// Exits once everything said has reached the pipe.
const exitAfterOutput = (status) => process.stdout.write("", () => process.exit(status));

// Messages of SENT_MESSAGE_BYTES, alternately text and binary, `bytes` in
// all; says {"sent"} once the last has been written to the socket.
function sendMessages(ws, bytes) {
  for (let left = bytes, n = 0; left > 0; n += 1) {
    const size = Math.min(SENT_MESSAGE_BYTES, left);
    left -= size;
    const data = n % 2 === 0 ? "z".repeat(size) : Buffer.alloc(size, 0x5a);
    ws.send(data, left === 0 ? (e) => { if (!e) say({ sent: bytes }); } : undefined);
  }
}

async function main() {
  await init();
  const dctx = createDCtx();
  const dictionary = new Uint8Array(fs.readFileSync(dictionaryPath));
  const ws = new WebSocket(url, { maxPayload: MAX_MESSAGE_BYTES, perMessageDeflate: false });
  ws.on("open", () => say({ open: true }));
  ws.on("message", (data, isBinary) => {
    const text = isBinary
      ? Buffer.from(decompressUsingDict(dctx, new Uint8Array(data), dictionary,
                                        { defaultHeapSize: MAX_MESSAGE_BYTES })).toString("utf8")
      : data.toString("utf8");
    say({ text, binary: isBinary });
  });
  ws.on("error", (e) => say({ error: e.message }));
  ws.on("close", (code) => {
    say({ close: code, clean: code !== 1006 });
    exitAfterOutput(0);
  });
  readline.createInterface({ input: process.stdin }).on("line", (line) => {
    const [command, arg] = line.trim().split(/\s+/);
    if (command === "ping") ws.ping();
    if (command === "send") sendMessages(ws, Number(arg));
    if (command === "pause") {
      ws.pause();
      setTimeout(() => ws.resume(), Number(arg));
    }
  });
}

main().catch((e) => {
  say({ error: String(e) });
  exitAfterOutput(1);
});
