"""The signing path of one request: `_signature_headers` with a small body
against the native floors and against the same work done in Python.

In the same run, interleaved round by round (the best round of each counts):

- floor: a native loop signing the same signing string with a key parsed
  once, through the same crypto core and OpenSSL (benchmarks/sign_floor.cpp);
- floor with per-call parse: the same loop, but each signature starts from
  the key's Base64 text, as the modules must (keys are parsed anew for every
  signature, never kept): what is left once Python is taken away;
- module: `corvane_user._signature_headers(kav_user, headers, {}, target)`
  on plain Python objects (no ORM stand-in), headers with an Authorization;
- python: the same headers built in Python with hashlib, base64 and
  pyca/cryptography (`load_pem_private_key`, then `sign` with PSS, salt 32),
  and the same with pyca's key check on loading turned off, for context.

`blinding_profile()` is the evidence behind the floor ratio: callgrind's
count of instructions in the per-call floor, and the share that OpenSSL's
RSA blinding set-up and the key parsing take (needs valgrind).

Run: python benchmarks/bench_sign.py  (with corvane_core and pyca/cryptography importable)
"""

from __future__ import annotations

import base64
import hashlib
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import Row, machine, native_tool, per_call  # noqa: E402

from corvane_core import corvane_user  # noqa: E402
from corvane_core.constants import TOLVEX_API_HOST  # noqa: E402

TARGET = "get /corvane-connect/accounts?offset=0&size=20"
AUTHORIZATION = "Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJiZW5jaCJ9.c2lnbmF0dXJl"


class _Record:
    """A record stand-in made of plain attributes: no ORM cost in the figure."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def plain_user(pem_b64: str) -> _Record:
    """A KAV User whose signing certificate's key record holds `pem_b64`."""
    key = _Record(pem_key=pem_b64)
    return _Record(sign_cert_id=_Record(private_key_id=key), sign_cert_key_identifier="key-id-1")


def new_key_pem() -> bytes:
    """A fresh 2048-bit RSA key, unencrypted traditional PEM."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def module_headers(user) -> dict:
    headers = {"Authorization": AUTHORIZATION}
    corvane_user._signature_headers(user, headers, {}, TARGET)
    return headers


def python_signature_headers(kav_user, headers, payload, request_target, check_key=True):
    """The signature headers made in Python: hashlib, base64, pyca/cryptography."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding

    created = int(time.time())
    body = (payload if isinstance(payload, str) else str(payload)).encode("utf-8") if payload else b""
    digest = "SHA-512=" + base64.b64encode(hashlib.sha512(body).digest()).decode()
    names = ["(request-target)", "host", "digest", "(created)"]
    lines = [f"(request-target): {request_target}", f"host: {TOLVEX_API_HOST}", f"digest: {digest}",
             f"(created): {created}"]
    authorization = headers.get("Authorization")
    if authorization:
        names.append("authorization")
        lines.append(f"authorization: {authorization}")
    pem = base64.b64decode(kav_user.sign_cert_id.private_key_id.pem_key)
    key = serialization.load_pem_private_key(pem, password=None, unsafe_skip_rsa_key_validation=not check_key)
    pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
    signature = base64.b64encode(key.sign("\n".join(lines).encode(), pss, hashes.SHA256())).decode()
    headers["Digest"] = digest
    headers["Signature"] = (f'keyId="{kav_user.sign_cert_key_identifier}",created={created},algorithm="hs2019",'
                            f'headers="{" ".join(names)}",signature="{signature}"')


def signing_string(user) -> str:
    """The signing string `_signature_headers` signs for TARGET, recovered from
    the headers it writes (the floors sign the very same text)."""
    headers = module_headers(user)
    created = re.search(r",created=(\d+),", headers["Signature"]).group(1)
    return (f"(request-target): {TARGET}\nhost: {TOLVEX_API_HOST}\ndigest: {headers['Digest']}\n"
            f"(created): {created}\nauthorization: {AUTHORIZATION}")


def floor_us(floor, key_file, message_file, iterations, mode="reused", threads=1) -> float:
    """Microseconds per signature of the native floor program."""
    out = subprocess.run([str(floor), str(key_file), str(message_file), str(iterations), mode, str(threads)],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def measure(rounds: int = 5, iterations: int = 200) -> dict[str, float]:
    """Seconds per call of each side, the best of `rounds` interleaved rounds."""
    pem = new_key_pem()
    user = plain_user(base64.b64encode(pem).decode())
    floor = native_tool("sign_floor")
    best = {k: float("inf") for k in ("floor", "floor_per_call", "module", "python", "python_unchecked")}
    with tempfile.TemporaryDirectory() as tmp:
        key_file = pathlib.Path(tmp, "key.pem")
        key_file.write_bytes(pem)
        message_file = pathlib.Path(tmp, "message")
        message_file.write_bytes(signing_string(user).encode())
        module_headers(user)
        python_signature_headers(user, {"Authorization": AUTHORIZATION}, {}, TARGET)
        for _ in range(rounds):
            best["floor"] = min(best["floor"], floor_us(floor, key_file, message_file, iterations) / 1e6)
            best["floor_per_call"] = min(
                best["floor_per_call"], floor_us(floor, key_file, message_file, iterations, "per-call") / 1e6)
            best["module"] = min(best["module"], per_call(lambda: module_headers(user), iterations, repeats=1))
            headers = {"Authorization": AUTHORIZATION}
            best["python"] = min(best["python"], per_call(
                lambda: python_signature_headers(user, headers, {}, TARGET), max(3, iterations // 40), repeats=1))
            best["python_unchecked"] = min(best["python_unchecked"], per_call(
                lambda: python_signature_headers(user, headers, {}, TARGET, check_key=False), iterations // 4,
                repeats=1))
    return best


def blinding_profile(iterations: int = 10) -> dict[str, float] | None:
    """Callgrind's view of the two floors, per signature: instructions in
    all, inside OpenSSL's BN_BLINDING_create_param (the blinding a freshly
    parsed key must make before its first signature), inside the key parsing
    and inside the RSA private-key operation. Each floor is counted at
    `iterations` and at twice as many signatures, and the difference divided
    by `iterations`, so that start-up and warm-up drop out. None without
    valgrind."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        return None
    floor = native_tool("sign_floor")
    pem = new_key_pem()
    patterns = {"total": r"PROGRAM TOTALS", "blinding": r"[:\s]BN_BLINDING_create_param\b",
                "parse": r"corvane::crypto::load_private_key\(", "rsa": r"[:\s]RSA_private_encrypt\b"}
    out: dict[str, float] = {}
    with tempfile.TemporaryDirectory() as tmp:
        key_file = pathlib.Path(tmp, "key.pem")
        key_file.write_bytes(pem)
        message_file = pathlib.Path(tmp, "message")
        message_file.write_bytes(b"(request-target): get /corvane-connect/accounts\nhost: h\ndigest: d\n(created): 1")

        def counts(mode, n):
            profile = pathlib.Path(tmp, f"callgrind.{mode}.{n}")
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}",
                            str(floor), str(key_file), str(message_file), str(n), mode],
                           check=True, capture_output=True)
            text = subprocess.run(["callgrind_annotate", "--inclusive=yes", str(profile)], check=True,
                                  capture_output=True, text=True).stdout
            found = {}
            for name, pattern in patterns.items():
                found[name] = 0
                for line in text.splitlines():
                    if re.search(pattern, line):
                        found[name] = int(line.split()[0].replace(",", ""))
                        break
            return found

        for mode in ("per-call", "reused"):
            once, twice = counts(mode, iterations), counts(mode, 2 * iterations)
            for name in patterns:
                out[f"{mode}.{name}"] = (twice[name] - once[name]) / iterations
    return out


def rows(best: dict[str, float]) -> list[Row]:
    """The target is set against the floor with per-call parse: keys are parsed
    anew for every signature, so that floor is the least any implementation
    of the contract can reach. The floor with a warm key is shown for
    information: a fresh key's parsing and RSA blinding alone cost about a
    warm signature more, so no implementation that parses keys per call can
    come within 1.15x of it."""
    module = best["module"]
    return [
        Row("signing", "`_signature_headers` (small body) / floor with per-call parse",
            module / best["floor_per_call"], target=("<=", 1.15), note="per-call",
            detail=f"{module * 1e6:.0f} us vs {best['floor_per_call'] * 1e6:.0f} us"),
        Row("signing", "`_signature_headers` / floor with a warm key (parsed once), for information",
            module / best["floor"], note="warm-key",
            detail=f"warm-key floor {best['floor'] * 1e6:.0f} us; the floor with per-call parse is "
                   f"{best['floor_per_call'] / best['floor']:.2f}x it"),
        Row("signing", "Python (pyca + hashlib) / `_signature_headers`", best["python"] / module,
            target=(">=", 20), note="pyca",
            detail=f"{best['python'] * 1e3:.1f} ms per request in Python"),
        Row("signing", "Python with pyca's key check off / `_signature_headers`", best["python_unchecked"] / module,
            note="pyca", detail=f"{best['python_unchecked'] * 1e6:.0f} us"),
    ]


def main() -> None:
    best = measure()
    print(f"machine: {machine()}")
    for name, seconds in best.items():
        print(f"  {name:18} {seconds * 1e6:10.1f} us/call")
    for row in rows(best):
        print(f"  {row.label:62} {row.shown():>8}  {row.target_shown():8} {row.verdict()}")
    profile = blinding_profile()
    if profile:
        print("callgrind, instructions per signature:")
        for mode in ("reused", "per-call"):
            print(f"  floor {mode:9} {profile[f'{mode}.total']:12,.0f}   BN_BLINDING_create_param "
                  f"{profile[f'{mode}.blinding'] / profile[f'{mode}.total'] * 100:5.1f} %   key parsing "
                  f"{profile[f'{mode}.parse'] / profile[f'{mode}.total'] * 100:5.1f} %")

if __name__ == "__main__":
    main()
