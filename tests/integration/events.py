# SPDX-License-Identifier: Apache-2.0
"""Events as the translator writes them and subscribers receive them:
builders for the three kinds, the text a subscriber gets for each, the
filters that select them, probe events that line subscribers up, numbered
events for sequenced streams, and the zstd dictionary of compressed
messages.
"""

import json
import struct
import urllib.parse

import zstandard

from processes import REPO

DICTIONARY = REPO / "server" / "assets" / "events.dict"


def commit(did, collection, rkey="r1", time_us=1, record=None, operation="create", cid=None):
    c = {"rev": "rev1", "operation": operation, "collection": collection, "rkey": rkey}
    if cid is not None:
        c["cid"] = cid
    if record is not None:
        c["record"] = record
    return {"did": did, "time_us": time_us, "kind": "commit", "commit": c}


def identity(did, time_us=1, handle=None):
    i = {"seq": 1, "did": did, "time": "2024-01-01T00:00:00Z"}
    if handle is not None:
        i["handle"] = handle
    return {"did": did, "time_us": time_us, "kind": "identity", "identity": i}


def account(did, time_us=1, active=True):
    return {"did": did, "time_us": time_us, "kind": "account",
            "account": {"seq": 1, "did": did, "time": "2024-01-01T00:00:00Z", "active": active}}


def output_text(event):
    """The subscribers' text for an event built by the helpers above, whose
    members are already in output order and free of nulls and floats."""
    return json.dumps(event, separators=(",", ":"), ensure_ascii=False)


# --------------------------------------------------------------------------
# Filters.

def subscribe_query(collections=(), dids=(), compress=False):
    """The /subscribe query string for these filters."""
    fields = {}
    if collections:
        fields["wantedCollections"] = ",".join(collections)
    if dids:
        fields["wantedDids"] = ",".join(dids)
    if compress:
        fields["compress"] = "true"
    return urllib.parse.urlencode(fields)


def event_matches(event, collections=(), dids=()):
    """Which events a subscriber with these filters is to receive."""
    if dids and event["did"] not in dids:
        return False
    if not collections:
        return True
    return event["kind"] == "commit" and "commit" in event and event["commit"]["collection"] in collections


# --------------------------------------------------------------------------
# Probe events line subscribers up with the live edge of the stream: a
# subscriber has certainly subscribed once it received one.

PROBE_DID = "did:probe"
PROBE_COLLECTION = "probe.sync"
_probe_counter = iter(range(1, 1 << 62))


def probe():
    n = next(_probe_counter)
    return commit(PROBE_DID, PROBE_COLLECTION, rkey=f"p{n}", time_us=n)


def is_probe(text):
    return json.loads(text).get("did") == PROBE_DID


# --------------------------------------------------------------------------
# Sequenced streams: each event carries its sequence number in `time_us`,
# so that a reader can tell gaps, repeats and reordering.

SEQ_ACCOUNTS = tuple(f"did:twl:seq{i}" for i in range(6))
SEQ_COLLECTIONS = ("app.tide.feed.post", "app.tide.feed.like", "app.tide.graph.follow")


def seq_of(event):
    return event["time_us"]


def seq_event(seq, text_size=0):
    """Event number `seq`: mostly commits spread over SEQ_ACCOUNTS and
    SEQ_COLLECTIONS, with identity and account events among them."""
    did = SEQ_ACCOUNTS[seq % len(SEQ_ACCOUNTS)]
    if seq % 11 == 0:
        return identity(did, time_us=seq, handle=f"h{seq}.test")
    if seq % 13 == 0:
        return account(did, time_us=seq, active=seq % 2 == 0)
    collection = SEQ_COLLECTIONS[seq // len(SEQ_ACCOUNTS) % len(SEQ_COLLECTIONS)]
    record = {"$type": collection, "n": seq}
    if text_size:
        record["text"] = "x" * text_size
    return commit(did, collection, rkey=f"s{seq}", time_us=seq, record=record)


# --------------------------------------------------------------------------
# zstd.

_dictionary = None


def dictionary():
    global _dictionary
    if _dictionary is None:
        _dictionary = zstandard.ZstdCompressionDict(DICTIONARY.read_bytes())
    return _dictionary


def dictionary_id(data=None):
    """The ID in the header of a zstd dictionary: `data`, or the event
    dictionary."""
    return struct.unpack_from("<I", DICTIONARY.read_bytes() if data is None else data, 4)[0]


def decompress(data):
    """Decodes exactly one complete zstd frame made with the event dictionary."""
    obj = zstandard.ZstdDecompressor(dict_data=dictionary()).decompressobj()
    out = obj.decompress(data)
    assert obj.eof, "incomplete zstd frame"
    assert obj.unused_data == b"", "bytes after the zstd frame"
    return out
