"""encode_envelope_py and decode_envelope_py on 1,000 realistic spans (gen_ai,
agent, tool, transport, integrity, correlation, events, links) plus a few
state snapshots.

Peer for encoding: the protobuf Python package (upb) building the same
Envelope message from the same object graph (tests/envelope_graph.py, the
conversion the tests check us against), serializing it and compressing it
with zstandard at the same level. Peer for decoding: zstandard decompression,
protobuf parsing and building the same dictionaries in Python; a second row
compares against decompression and parsing alone, without the dictionaries."""

from __future__ import annotations

import pathlib
import sys

import zstandard
from timing import best_of, best_of_interleaved

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from envelope_graph import envelope_ref, graph_to_pb, oracle, sample_envelope  # noqa: E402

from velmor_sdk._velmor_native import codec  # noqa: E402


def decode_rows(data: bytes, pb, label: str, repeat: int) -> list[dict]:
    """decode_envelope_py against zstandard + protobuf + dicts built in Python,
    against zstandard + protobuf alone, and against zstandard alone (the floor:
    decompressing the same bytes). Interleaved best-of wall times."""
    decompressor = zstandard.ZstdDecompressor()

    def peer_parse():
        return pb.Envelope.FromString(decompressor.decompress(data))

    def peer_decode():
        return envelope_ref(peer_parse())

    def ours():
        return codec.decode_envelope_py(data)

    assert ours() == peer_decode()
    best = best_of_interleaved({"ours": ours, "peer": peer_decode, "parse": peer_parse,
                                "floor": lambda: decompressor.decompress(data)}, repeat)
    case = f"decode_envelope_py, {label}"
    return [
        {"case": case, "ours_s": best["ours"], "peer": "zstandard, protobuf parse, dicts in Python",
         "peer_s": best["peer"]},
        {"case": f"{case} (peer without dicts)", "ours_s": best["ours"], "peer": "zstandard, protobuf parse only",
         "peer_s": best["parse"]},
        {"case": f"{case} (zstd floor)", "ours_s": best["ours"], "peer": "zstandard decompression alone",
         "peer_s": best["floor"]},
    ]


def run(quick: bool = False) -> list[dict]:
    spans = 200 if quick else 1000
    repeat = 3 if quick else 7
    env = sample_envelope(spans=spans, snapshots=spans // 100)
    pb = oracle()
    compressor = zstandard.ZstdCompressor(level=3)

    def peer_encode() -> bytes:
        return compressor.compress(graph_to_pb(env).SerializeToString())

    data = codec.encode_envelope_py(env)
    assert zstandard.ZstdDecompressor().decompressobj().decompress(data) == graph_to_pb(env).SerializeToString()

    label = f"{spans} spans"
    return [
        {"case": f"encode_envelope_py, {label}", "ours_s": best_of(lambda: codec.encode_envelope_py(env), repeat),
         "peer": "protobuf build+serialize, zstandard", "peer_s": best_of(peer_encode, repeat)},
        *decode_rows(data, pb, label, repeat),
    ]


if __name__ == "__main__":
    rows = run(quick="--quick" in sys.argv)
    width = max(len(r["case"]) for r in rows)
    for r in rows:
        print(f"{r['case']:<{width}}  ours {r['ours_s'] * 1e3:8.2f} ms  {r['peer']}: {r['peer_s'] * 1e3:8.2f} ms"
              f"  ratio {r['peer_s'] / r['ours_s']:6.2f}x")
