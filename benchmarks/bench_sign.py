"""Per-call cost of `_corvane_connect_sign` against the floor and pyca.

- floor: a native loop signing the same message with a key parsed once,
  through the same crypto core and OpenSSL;
- module: `_corvane_connect_sign(key_record, message)` from Python, which
  decodes and parses the key on every call;
- pyca: the same operation in Python with pyca/cryptography
  (`load_pem_private_key` then `sign` with PSS, salt 32), per call.

Run: python benchmarks/bench_sign.py  (with corvane_core importable)
"""

from __future__ import annotations

import base64
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import machine, native_tool, per_call  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402

from corvane_core import corvane_keys  # noqa: E402

MESSAGE = ("(request-target): get /corvane-connect/accounts?offset=0&size=20\nhost: api.example.test\n"
           "digest: SHA-512=z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==\n"
           "(created): 1765300000\nauthorization: Bearer eyJhbGciOiJSUzI1NiJ9.token")


class KeyRecord:
    def __init__(self, pem_key):
        self.pem_key = pem_key


def run(iterations: int = 300) -> dict[str, float]:
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                            serialization.NoEncryption())
    record = KeyRecord(base64.b64encode(pem).decode())

    with tempfile.TemporaryDirectory() as tmp:
        key_file = pathlib.Path(tmp, "key.pem")
        key_file.write_bytes(pem)
        msg_file = pathlib.Path(tmp, "message")
        msg_file.write_bytes(MESSAGE.encode())
        floor_us = min(
            float(subprocess.run([str(native_tool("sign_floor")), str(key_file), str(msg_file), str(iterations)],
                                 check=True, capture_output=True, text=True).stdout)
            for _ in range(3))

    module_s = per_call(lambda: corvane_keys._corvane_connect_sign(record, MESSAGE), iterations)
    pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)

    def pyca():
        k = serialization.load_pem_private_key(base64.b64decode(record.pem_key), password=None)
        return base64.b64encode(k.sign(MESSAGE.encode(), pss, hashes.SHA256())).decode()

    pyca_s = per_call(pyca, max(10, iterations // 20), repeats=3)
    return {"floor_us": floor_us, "module_us": module_s * 1e6, "pyca_us": pyca_s * 1e6}


def main() -> None:
    r = run()
    print(f"machine: {machine()}")
    print(f"_corvane_connect_sign   {r['module_us']:9.1f} us/call")
    print(f"floor (parsed key)      {r['floor_us']:9.1f} us/call")
    print(f"pyca (parse + sign)     {r['pyca_us']:9.1f} us/call")
    print(f"module / floor          {r['module_us'] / r['floor_us']:9.2f}x   (target <= 1.15x)")
    print(f"pyca / module           {r['pyca_us'] / r['module_us']:9.1f}x   (target >= 20x)")


if __name__ == "__main__":
    main()
