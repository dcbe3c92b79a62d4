# SPDX-License-Identifier: Apache-2.0
"""A subscriber using the Python `websockets` library (which answers Pings by
itself), driven by the integration tests.

Usage: python3 python_ws_client.py URL DICTIONARY. Prints one JSON line per
event ({"open"}, {"text"}, {"sent"}, {"close", "clean"}); reads commands from
standard input: "ping" sends a Ping, "pause MS" stops reading for MS ms,
"send BYTES" sends that many bytes of messages of its own."""

import asyncio
import json
import sys
import threading

import websockets
import zstandard

# The largest message the server sends (see the README).
MAX_MESSAGE_BYTES = 16 * 1024 * 1024
SENT_MESSAGE_BYTES = 16 * 1024
# websockets answers a Ping only once its write buffer is below this mark, in
# the task that reads: with the default 64 KiB, messages of its own that the
# peer does not read yet would stop it reading. Above what the tests send, they
# wait in the buffer, as a browser's do.
WRITE_BUFFER_BYTES = 16 * 1024 * 1024


def say(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def read_commands(loop, commands):
    for line in sys.stdin:
        loop.call_soon_threadsafe(commands.put_nowait, line.split())


async def send_messages(ws, size):
    """Messages of SENT_MESSAGE_BYTES, alternately text and binary, `size`
    bytes in all; says {"sent"} once the library has taken the last."""
    try:
        for n, start in enumerate(range(0, size, SENT_MESSAGE_BYTES)):
            length = min(SENT_MESSAGE_BYTES, size - start)
            await ws.send("z" * length if n % 2 == 0 else b"Z" * length)
    except websockets.ConnectionClosed:
        return
    say({"sent": size})


async def main(url, dictionary_path):
    with open(dictionary_path, "rb") as f:
        dictionary = zstandard.ZstdCompressionDict(f.read())
    decompressor = zstandard.ZstdDecompressor(dict_data=dictionary)
    commands = asyncio.Queue()
    threading.Thread(target=read_commands, args=(asyncio.get_running_loop(), commands), daemon=True).start()
    # The client's own keep-alive is off; Pongs to the server's Pings are
    # automatic.
    async with websockets.connect(url, max_size=MAX_MESSAGE_BYTES, ping_interval=None, close_timeout=5,
                                  write_limit=WRITE_BUFFER_BYTES) as ws:
        say({"open": True})
        paused_until = 0.0
        sending = set()
        loop = asyncio.get_running_loop()
        while True:
            while not commands.empty():
                command = commands.get_nowait()
                if command[0] == "ping":
                    await ws.ping()  # its Pong is never awaited: the server does not answer
                elif command[0] == "pause":
                    paused_until = loop.time() + int(command[1]) / 1000
                elif command[0] == "send":
                    task = asyncio.create_task(send_messages(ws, int(command[1])))
                    sending.add(task)
                    task.add_done_callback(sending.discard)
            if loop.time() < paused_until:
                await asyncio.sleep(0.05)
                continue
            try:
                message = await asyncio.wait_for(ws.recv(), 0.1)
            except asyncio.TimeoutError:
                continue
            except websockets.ConnectionClosed:
                break
            if isinstance(message, bytes):
                text = decompressor.decompressobj().decompress(message).decode()
                say({"text": text, "binary": True})
            else:
                say({"text": message, "binary": False})
        await ws.wait_closed()
        say({"close": ws.close_code, "clean": ws.close_rcvd is not None})


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
