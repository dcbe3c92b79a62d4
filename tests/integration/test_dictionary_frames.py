# SPDX-License-Identifier: Apache-2.0
"""Frames made by compress_event, read back by an independent decoder
(python-zstandard) with and without the shipped dictionary."""

import subprocess

import pytest
import zstandard

from events import DICTIONARY
from fake_translator import split_frames
from processes import built_with_dictionary, tool_binary

DICT_ID = 1879048193
NO_DICTIONARY = "zstd dictionary not vendored — compress=true unavailable"


def sample_lines(count=2000, seed=2):
    out = subprocess.run([tool_binary("tidewhirl-samples"), "--seed", str(seed), "--count", str(count)],
                         check=True, capture_output=True).stdout
    lines = out.split(b"\n")
    assert lines[-1] == b""
    return lines[:-1]


def compress(lines):
    return subprocess.run([tool_binary("tidewhirl-compress")], input=b"".join(l + b"\n" for l in lines),
                          capture_output=True)


@pytest.fixture(scope="module")
def frames_and_lines():
    if not built_with_dictionary():
        pytest.skip("built without the dictionary")
    lines = sample_lines()
    result = compress(lines)
    assert result.returncode == 0, result.stderr.decode()
    frames, rest = split_frames(result.stdout)
    assert rest == b""
    assert len(frames) == len(lines)
    return frames, lines


def test_frames_decode_to_the_json_with_the_dictionary(frames_and_lines):
    frames, lines = frames_and_lines
    dictionary = zstandard.ZstdCompressionDict(DICTIONARY.read_bytes())
    assert dictionary.dict_id() == DICT_ID
    # No content size in the frames: the decoder is told an upper bound.
    decoder = zstandard.ZstdDecompressor(dict_data=dictionary)
    for frame, line in zip(frames, lines):
        assert decoder.decompress(frame, max_output_size=len(line) + 1024) == line
    # A streaming reader needs no size at all.
    for frame, line in zip(frames[:50], lines[:50]):
        assert decoder.decompressobj().decompress(frame) == line


def test_frame_parameters(frames_and_lines):
    frames, _ = frames_and_lines
    for frame in frames:
        params = zstandard.get_frame_parameters(frame)
        assert params.dict_id == DICT_ID
        assert params.content_size == zstandard.CONTENTSIZE_UNKNOWN
        assert not params.has_checksum
        assert frame[4] & 0b11 == 3  # 4-byte Dictionary_ID field


def test_decoder_without_the_dictionary_fails(frames_and_lines):
    frames, lines = frames_and_lines
    decoder = zstandard.ZstdDecompressor()
    for frame, line in zip(frames[:100], lines[:100]):
        with pytest.raises(zstandard.ZstdError):
            decoder.decompress(frame, max_output_size=len(line) + 1024)


def test_build_without_dictionary_refuses():
    if built_with_dictionary():
        pytest.skip("built with the dictionary")
    result = compress([b'{"did":"did:tw:x"}'])
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode().strip() == NO_DICTIONARY
