"""Reference masking with Python's `re`, for test_pii_differential.

Reads the engine's pattern table (a JSON file the C++ test writes from the
table it compiles), generates texts (ASCII and common Unicode, with findings,
near misses and adversarial runs), and masks them with `re` running the same
expressions: leftmost-first, non-overlapping iteration with `search(text, pos)`
(so assertions see the text before `pos`), the validators written here
independently (`ipaddress` for IP addresses), the card trimming, sorting and
assembly rules. Writes one JSON line per text:

    {"text": str, "findings": [[start, end, row], ...], "masked": str | null}

with offsets in UTF-8 bytes.

Usage: pii_reference.py --table FILE [--seed N] [--count N]
"""

from __future__ import annotations

import argparse
import ipaddress
import json
import random
import re
import string
import sys

# ---------------------------------------------------------------- validators


def ascii_digits(text: str) -> list[int]:
    return [ord(c) - 48 for c in text if "0" <= c <= "9"]


def luhn_valid(text: str) -> bool:
    digits = ascii_digits(text)
    if not 13 <= len(digits) <= 19:
        return False
    total = 0
    for i, d in enumerate(reversed(digits)):
        if i % 2 == 1:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return total % 10 == 0


def ssn_valid(text: str) -> bool:
    m = re.fullmatch(r"([0-9]{3})-([0-9]{2})-([0-9]{4})", text, re.ASCII)
    if not m:
        return False
    area, group, serial = (int(g) for g in m.groups())
    return 1 <= area <= 899 and area != 666 and group != 0 and serial != 0


def ipv4_valid(text: str) -> bool:
    try:
        ipaddress.IPv4Address(text)
    except ValueError:
        return False
    return True


def ipv6_valid(text: str) -> bool:
    if "%" in text:  # scope ids are not part of the address text form
        return False
    try:
        ipaddress.IPv6Address(text)
    except ValueError:
        return False
    return True


def aba_valid(text: str) -> bool:
    if len(text) != 9 or not all("0" <= c <= "9" for c in text):
        return False
    d = [int(c) for c in text]
    if not any(d):
        return False
    return (3 * (d[0] + d[3] + d[6]) + 7 * (d[1] + d[4] + d[7]) + (d[2] + d[5] + d[8])) % 10 == 0


def iban_valid(text: str) -> bool:
    if len(text) < 4:
        return False
    moved = text[4:] + text[:4]
    digits = []
    for c in moved:
        if "0" <= c <= "9":
            digits.append(c)
        elif "A" <= c <= "Z":
            digits.append(str(ord(c) - ord("A") + 10))
        else:
            return False
    return int("".join(digits)) % 97 == 1


VALIDATORS = {
    "none": lambda _t: True,
    "luhn": luhn_valid,
    "ssn": ssn_valid,
    "ipv4": ipv4_valid,
    "ipv6": ipv6_valid,
    "aba": aba_valid,
    "iban": iban_valid,
}

# ---------------------------------------------------------------- masking


def card_mask(matched: str) -> str:
    return "****-****-****-" + "".join(c for c in matched if "0" <= c <= "9")[-4:]


def is_ascii_digit(c: str) -> bool:
    return "0" <= c <= "9"


def trim(text: str, start: int, end: int, valid) -> int | None:
    e = end - 1
    while e > start + 1:
        if is_ascii_digit(text[e - 1]) and not is_ascii_digit(text[e]):
            if len(ascii_digits(text[start:e])) < 13:
                return None
            if valid(text[start:e]):
                return e
        e -= 1
    return None


def find(text: str, rows: list[dict]) -> list[tuple[int, int, int]]:
    findings = []
    for index, row in enumerate(rows):
        pattern, valid = row["re"], VALIDATORS[row["validator"]]
        pos = 0
        while pos <= len(text):
            m = pattern.search(text, pos)
            if not m:
                break
            start, end = m.span()
            if valid(text[start:end]):
                findings.append((start, end, index))
                pos = end
            elif not row["trim"]:
                pos = end
            else:
                shorter = trim(text, start, end, valid)
                if shorter is not None:
                    findings.append((start, shorter, index))
                    pos = shorter
                else:
                    pos = start + 1
    findings.sort(key=lambda f: (f[0], -f[1]))  # stable: table order for ties
    return findings


def assemble(text: str, findings, rows) -> str:
    out, cursor = [], 0
    for start, end, index in findings:
        if start < cursor and end <= cursor:
            continue
        if start >= cursor:
            out.append(text[cursor:start])
        mask = rows[index]["mask"]
        out.append(mask if mask is not None else card_mask(text[start:end]))
        cursor = end
    out.append(text[cursor:])
    return "".join(out)


# ---------------------------------------------------------------- texts

UNICODE_WORDS = ["Grüße", "naïve", "東京", "Ωmega", "жизнь", "café", "٣٤", "４２", "Ⅻ", "ß", "ﬁle"]
UNICODE_GAPS = ["\u00a0", "\u2003", "\u3000", "\u2028", "—", "«", "»", "·", "🙂", "’", "\u200b", "\u0085"]
SEPARATORS = [" ", " ", " ", "\n", ", ", "; ", "\t", ":", "-", ".", "/", "(", ")", "=", "", "x", "_", "é", "1", "@"]


def luhn_complete(rng: random.Random, length: int, valid: bool) -> str:
    body = [rng.randrange(10) for _ in range(length - 1)]
    for check in range(10):
        digits = body + [check]
        if luhn_valid("".join(map(str, digits))) == valid:
            return "".join(map(str, digits))
    return "".join(map(str, body + [0]))


def group(rng: random.Random, digits: str) -> str:
    sep = rng.choice(["", " ", "-", " ", "  "])
    size = rng.choice([4, 4, 3, 5])
    return sep.join(digits[i : i + size] for i in range(0, len(digits), size))


def aba_number(rng: random.Random) -> str:
    while True:
        d = [rng.randrange(10) for _ in range(8)]
        for last in range(10):
            s = "".join(map(str, d + [last]))
            if aba_valid(s):
                return s


def iban_number(rng: random.Random, valid: bool) -> str:
    country = rng.choice(["GB", "DE", "FR", "NL", "CH", "ES"])
    bban = "".join(rng.choice(string.ascii_uppercase + string.digits) for _ in range(rng.randint(11, 28)))
    for check in range(100):
        candidate = f"{country}{check:02d}{bban}"
        if iban_valid(candidate) == valid:
            return candidate
    return f"{country}00{bban}"


def token(rng: random.Random, alphabet: str, n: int) -> str:
    return "".join(rng.choice(alphabet) for _ in range(n))


def finding(rng: random.Random) -> str:
    k = rng.randrange(24)
    alnum = string.ascii_letters + string.digits
    if k == 0:
        local = token(rng, alnum + "._%+-", rng.randint(1, 12))
        labels = [token(rng, alnum + "-", rng.randint(1, 8)) for _ in range(rng.randint(1, 3))]
        tld = token(rng, string.ascii_letters, rng.choice([1, 2, 3, 6]))
        return f"{local}@{'.'.join(labels)}.{tld}"
    if k == 1:
        core = f"{rng.randint(100, 999)}{rng.choice(' .-')}{rng.randint(0, 999):03d}{rng.choice(' .-')}{rng.randint(0, 9999):04d}"
        return rng.choice(["", "+1 ", "+1-", "+1", "("]) + core
    if k == 2:
        return f"({rng.randint(200, 999)}) {rng.randint(0, 999):03d}-{rng.randint(0, 9999):04d}"
    if k in (3, 4):
        return group(rng, luhn_complete(rng, rng.choice([13, 15, 16, 16, 16, 19]), rng.random() < 0.7))
    if k == 5:
        return group(rng, luhn_complete(rng, 16, True)) + rng.choice([" 22", "-7", " 1234", "1"])
    if k == 6:
        return f"{rng.choice([0, 1, 123, 666, 899, 900, 555]):03d}-{rng.choice([0, 1, 45, 99]):02d}-{rng.choice([0, 1, 6789]):04d}"
    if k == 7:
        fields = [
            str(rng.choice([0, 1, 10, 99, 127, 192, 255, 256, 999])) for _ in range(rng.choice([3, 4, 4, 4, 5, 6]))
        ]
        if rng.random() < 0.1:
            fields[0] = "0" + fields[0]
        return ".".join(fields)
    if k == 8:
        groups = [
            format(rng.randrange(0x10000), rng.choice(["x", "04x", "X"])) for _ in range(rng.choice([3, 6, 8, 8, 9]))
        ]
        text = ":".join(groups)
        if rng.random() < 0.5:
            cut = rng.randrange(1, len(groups))
            text = ":".join(groups[:cut]) + "::" + ":".join(groups[cut + rng.randint(0, 2) :])
        return text
    if k == 9:
        return aba_number(rng) if rng.random() < 0.7 else "".join(rng.choice(string.digits) for _ in range(9))
    if k == 10:
        return iban_number(rng, rng.random() < 0.7)
    if k == 11:
        return "sk-" + token(rng, alnum + "_-", rng.choice([8, 16, 20, 48]))
    if k == 12:
        return "AKIA" + token(rng, string.ascii_uppercase + string.digits, rng.choice([15, 16, 16, 17]))
    if k == 13:
        return rng.choice(["ghp_", "gho_", "ghu_", "ghs_", "ghr_", "ghx_"]) + token(
            rng, alnum, rng.choice([35, 36, 36])
        )
    if k == 14:
        return "xox" + rng.choice("baprsz") + "-" + token(rng, alnum + "-", rng.choice([9, 10, 24]))
    if k == 15:
        return "AIza" + token(rng, alnum + "_-", rng.choice([34, 35, 35, 36]))
    if k == 16:
        space = rng.choice([" ", "  ", "\t", "\u00a0", "\u3000", "\n", " \u2003"])
        return (
            rng.choice(["Bearer", "bearer", "BEARER", "BeArEr"])
            + space
            + token(rng, alnum + "._~+/-", rng.choice([12, 16, 40]))
            + rng.choice(["", "=", "=="])
        )
    if k == 17:
        label = rng.choice(["", "RSA ", "EC ", "OPENSSH ", "ENCRYPTED "])
        body = "\n".join(token(rng, alnum + "+/", 16) for _ in range(rng.randint(0, 3)))
        end = rng.choice([f"-----END {label}PRIVATE KEY-----", "-----END PRIVATE KEY-----", "", "-----END KEY-----"])
        return f"-----BEGIN {label}PRIVATE KEY-----\n{body}\n{end}"
    if k == 18:
        return rng.choice(UNICODE_WORDS)
    if k == 19:
        return rng.choice(
            [
                "4111 1111 1111 1111",
                "4111 1111 1111 1112",
                "10.0.0.1",
                "2001:db8::1",
                "021000021",
                "GB82WEST12345698765432",
                "123-45-6789",
                "jane.doe@example.com",
                "(555) 123-4567",
            ]
        )
    if k == 20:
        return ".".join(str(rng.randrange(1000)) for _ in range(rng.randint(5, 30)))
    if k == 21:
        return ":".join(format(rng.randrange(0x100000), "x") for _ in range(rng.randint(2, 20))) + rng.choice(
            ["", ":", "::", "g"]
        )
    if k == 22:
        return " ".join(str(rng.randrange(10)) for _ in range(rng.randint(10, 40)))
    return token(rng, alnum + ".@-", rng.randint(10, 60))


SOUP = "0123456789" * 3 + ".:-@ _abcdefxyzAZ" + "é東\u00a0٣" + "()+/"


def text_sample(rng: random.Random) -> str:
    if rng.random() < 0.25:
        return "".join(rng.choice(SOUP) for _ in range(rng.randint(0, 120)))
    parts = []
    for _ in range(rng.randint(1, 8)):
        parts.append(finding(rng))
        parts.append(rng.choice(SEPARATORS) if rng.random() < 0.8 else rng.choice(UNICODE_GAPS + UNICODE_WORDS))
    return "".join(parts)


# ---------------------------------------------------------------- main


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=2000)
    args = parser.parse_args()

    with open(args.table, encoding="utf-8") as f:
        rows = json.load(f)
    for row in rows:
        row["re"] = re.compile(row["expression"])

    rng = random.Random(args.seed)
    out = sys.stdout
    for _ in range(args.count):
        text = text_sample(rng)
        findings = find(text, rows)
        offsets = [0]
        for ch in text:
            offsets.append(offsets[-1] + len(ch.encode("utf-8")))
        record = {
            "text": text,
            "findings": [[offsets[s], offsets[e], r] for s, e, r in findings],
            "masked": assemble(text, findings, rows) if findings else None,
        }
        out.write(json.dumps(record, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
