"""JsonRpcParser against Python loops doing the same work: split lines, parse
each, extract id/method/kind, re-serialise params, result and error compactly
with sorted keys. One loop uses the json module, the other orjson (loads per
line, dumps with OPT_SORT_KEYS), as a competent user would write either.
Every field of every record is read, as a consumer turning them into spans
does."""

from __future__ import annotations

import json

import orjson

from timing import interleaved_best_of
from velmor_sdk._velmor_native.protocol import JsonRpcParser

MESSAGES = 10_000


def _dumps(value: object) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def _python_loop(chunks: list[bytes]) -> list[tuple]:
    out = []
    buffer = b""
    for chunk in chunks:
        buffer += chunk
        *lines, buffer = buffer.split(b"\n")
        for line in lines:
            line = line.rstrip(b"\r")
            if not line:
                continue
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if not isinstance(value, dict):
                continue
            raw_id = value.get("id")
            if isinstance(raw_id, str):
                msg_id = raw_id
            elif isinstance(raw_id, (int, float)) and not isinstance(raw_id, bool):
                msg_id = json.dumps(raw_id)
            else:
                msg_id = None
            method = value.get("method")
            if not isinstance(method, str):
                method = None
            if method is not None:
                kind = "request" if msg_id is not None else "notification"
            elif "result" in value or "error" in value:
                kind = "response"
            else:
                continue
            params = _dumps(value["params"]) if "params" in value else None
            result = _dumps(value["result"]) if "result" in value else None
            error = _dumps(value["error"]) if "error" in value else None
            out.append((kind, msg_id, method, params, result, error))
    return out


def _orjson_loop(chunks: list[bytes]) -> list[tuple]:
    dumps, sort_keys = orjson.dumps, orjson.OPT_SORT_KEYS
    out = []
    buffer = b""
    for chunk in chunks:
        buffer += chunk
        *lines, buffer = buffer.split(b"\n")
        for line in lines:
            line = line.rstrip(b"\r")
            if not line:
                continue
            try:
                value = orjson.loads(line)
            except orjson.JSONDecodeError:
                continue
            if not isinstance(value, dict):
                continue
            raw_id = value.get("id")
            if isinstance(raw_id, str):
                msg_id = raw_id
            elif isinstance(raw_id, (int, float)) and not isinstance(raw_id, bool):
                msg_id = dumps(raw_id).decode()
            else:
                msg_id = None
            method = value.get("method")
            if not isinstance(method, str):
                method = None
            if method is not None:
                kind = "request" if msg_id is not None else "notification"
            elif "result" in value or "error" in value:
                kind = "response"
            else:
                continue
            params = dumps(value["params"], option=sort_keys) if "params" in value else None
            result = dumps(value["result"], option=sort_keys) if "result" in value else None
            error = dumps(value["error"], option=sort_keys) if "error" in value else None
            out.append((kind, msg_id, method, params, result, error))
    return out


def _ours(chunks: list[bytes]) -> list[tuple]:
    parser = JsonRpcParser()
    out = []
    for chunk in chunks:
        for m in parser.feed(chunk):
            out.append((m.kind, m.id, m.method, m.params, m.result, m.error))
    return out


def _mcp_lines(count: int, kind: str) -> bytes:
    lines = []
    for i in range(count):
        if kind == "calls":
            lines.append(
                {
                    "jsonrpc": "2.0",
                    "id": i,
                    "method": "tools/call",
                    "params": {"name": "read_file", "arguments": {"path": f"/srv/data/{i}.txt", "limit": 200}},
                }
            )
            lines.append(
                {
                    "jsonrpc": "2.0",
                    "id": i,
                    "result": {
                        "content": [{"type": "text", "text": f"contents of file {i}: " + "lorem ipsum " * 8}],
                        "isError": False,
                    },
                }
            )
        elif kind == "notifications":
            lines.append(
                {
                    "jsonrpc": "2.0",
                    "method": "notifications/progress",
                    "params": {"progressToken": i, "progress": i / count, "total": 1.0},
                }
            )
        else:  # tools/list results with schemas
            tools = [
                {
                    "name": f"tool_{t}",
                    "description": "Does a thing with the given input " * 3,
                    "inputSchema": {
                        "type": "object",
                        "properties": {
                            "path": {"type": "string", "description": "Where"},
                            "depth": {"type": "integer", "minimum": 0, "maximum": 10},
                        },
                        "required": ["path"],
                    },
                }
                for t in range(8)
            ]
            lines.append({"jsonrpc": "2.0", "id": f"list-{i}", "result": {"tools": tools}})
    return b"".join(json.dumps(line).encode() + b"\n" for line in lines)


def _normalised(rows: list[tuple]) -> list[tuple]:
    # Float spelling may differ ("1e-04" versus "0.0001"); the values may not.
    return [row[:3] + tuple(None if raw is None else json.loads(raw) for raw in row[3:]) for row in rows]


def run(quick: bool = False) -> list[dict]:
    count = MESSAGES // 10 if quick else MESSAGES
    repeat = 3 if quick else 7
    rows = []
    for name, kind, units, chunk in (
        ("tools/call requests and responses, one chunk", "calls", count, None),
        ("progress notifications, 4 KiB chunks", "notifications", count, 4096),
        ("tools/list results (8 tools), 64 KiB chunks", "lists", count // 10, 65536),
    ):
        data = _mcp_lines(units, kind)
        chunks = [data] if chunk is None else [data[i : i + chunk] for i in range(0, len(data), chunk)]
        expected = _normalised(_python_loop(chunks))
        if _normalised(_ours(chunks)) != expected or _normalised(_orjson_loop(chunks)) != expected:
            raise AssertionError(f"{name}: results differ")
        # Interleaved, so that load from elsewhere hits all three alike.
        best = interleaved_best_of(
            {
                "ours": lambda: _ours(chunks),
                "json": lambda: _python_loop(chunks),
                "orjson": lambda: _orjson_loop(chunks),
            },
            repeat,
        )
        case = f"{len(data.splitlines())} lines, {name}"
        rows.append(
            {"case": case, "ours_s": best["ours"], "peer": "json.loads + sorted json.dumps", "peer_s": best["json"]}
        )
        rows.append(
            {
                "case": case,
                "ours_s": best["ours"],
                "peer": "orjson.loads + sorted orjson.dumps",
                "peer_s": best["orjson"],
            }
        )
    return rows


if __name__ == "__main__":
    for row in run():
        print(
            f"{row['case']:<62} ours {row['ours_s'] * 1e3:8.2f} ms   peer {row['peer_s'] * 1e3:8.2f} ms"
            f"   x{row['peer_s'] / row['ours_s']:.1f}"
        )
