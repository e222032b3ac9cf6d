"""Message signing with the key record's key: RSASSA-PSS, SHA-256,
MGF1-SHA-256, salt 32, checked by an independent verifier."""

import base64
import binascii
import collections
import datetime

import pytest

from corvane_core import corvane_keys
from corvane_standins import keys


class KeyRecord:
    """The only field signing reads."""

    def __init__(self, pem_key):
        self.pem_key = pem_key


def sign(pem_key, message):
    return corvane_keys._corvane_connect_sign(KeyRecord(pem_key), message)


def wrap(text, width=64):
    return "\n".join(text[i:i + width] for i in range(0, len(text), width)) + "\n"


@pytest.mark.parametrize("form", ["pkcs1 text", "pkcs8 text", "pkcs1 bytes", "line-broken", "bytearray"])
def test_signature_verifies_with_salt_32_only(rsa_key, crypto_backend, form):
    pem_key = {
        "pkcs1 text": rsa_key.pem_key_b64,
        "pkcs8 text": rsa_key.pkcs8_b64,
        "pkcs1 bytes": rsa_key.pem_key_b64.encode(),
        "line-broken": wrap(rsa_key.pem_key_b64, 76),
        "bytearray": bytearray(rsa_key.pem_key_b64.encode()),
    }[form]
    result = sign(pem_key, "(request-target): get /x")
    assert list(result) == ["return"]
    signature = result["return"]
    assert isinstance(signature, str) and len(signature) == 344 and signature.endswith("==")
    assert keys.verify_pss_sha256(rsa_key.public_pem, b"(request-target): get /x", signature, salt_length=32)
    # A verifier fixed to the maximum salt (256 - 32 - 2 bytes) refuses it.
    assert not keys.verify_pss_sha256(rsa_key.public_pem, b"(request-target): get /x", signature, salt_length=222)


def test_two_signatures_of_one_message_differ_and_both_verify(rsa_key):
    first, second = (sign(rsa_key.pem_key_b64, "same")["return"] for _ in range(2))
    assert first != second
    for signature in (first, second):
        assert keys.verify_pss_sha256(rsa_key.public_pem, b"same", signature)


@pytest.mark.parametrize("message", ["", "Ünïcødé – €", "line\nbreaks\n"])
def test_message_is_signed_over_its_utf8_bytes(rsa_key, message):
    signature = sign(rsa_key.pem_key_b64, message)["return"]
    assert keys.verify_pss_sha256(rsa_key.public_pem, message.encode("utf-8"), signature)
    if not message.isascii():
        assert not keys.verify_pss_sha256(rsa_key.public_pem, message.encode("utf-16-le"), signature)


def test_key_is_read_anew_on_every_call(rsa_key, rsa_key_other):
    record = KeyRecord(rsa_key.pem_key_b64)
    corvane_keys._corvane_connect_sign(record, "m")
    record.pem_key = rsa_key_other.pem_key_b64
    signature = corvane_keys._corvane_connect_sign(record, "m")["return"]
    assert keys.verify_pss_sha256(rsa_key_other.public_pem, b"m", signature)
    assert not keys.verify_pss_sha256(rsa_key.public_pem, b"m", signature)


def test_key_text_after_padding_follows_the_running_interpreter(rsa_key, monkeypatch):
    # A key field with data after a completed pad: interpreters disagree on
    # it, so the module's own `base64` binding decides. The PEM text gets
    # blank lines until its Base64 ends in a pad (a length that is a multiple
    # of three would end without one).
    pem = rsa_key.pkcs1_pem
    while len(pem) % 3 == 0:
        pem += b"\n"
    text = base64.b64encode(pem).decode("ascii") + "QUJD"
    assert "=QUJD" in text
    try:
        base64.b64decode(text)
        host_accepts = True
    except binascii.Error:
        host_accepts = False
    if host_accepts:
        signature = sign(text, "m")["return"]
        assert keys.verify_pss_sha256(rsa_key.public_pem, b"m", signature)
    else:
        with pytest.raises(binascii.Error):
            sign(text, "m")
    seen = []

    class Codec:
        @staticmethod
        def b64decode(value):
            seen.append(value)
            return rsa_key.pkcs1_pem

    monkeypatch.setattr(corvane_keys, "base64", Codec)
    assert keys.verify_pss_sha256(rsa_key.public_pem, b"m", sign(text, "m")["return"])
    assert seen == [text]


def test_keywords_and_small_keys(rsa_key_small):
    result = corvane_keys._corvane_connect_sign(message="kw", key_record=KeyRecord(rsa_key_small.pem_key_b64))
    assert len(base64.b64decode(result["return"])) == 128
    assert keys.verify_pss_sha256(rsa_key_small.public_pem, b"kw", result["return"])


def _not_a_key():
    return base64.b64encode(b"-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK==\n-----END RSA PRIVATE KEY-----\n").decode()


@pytest.mark.parametrize("pem_key, error", [
    (None, TypeError),                      # an unset field
    (False, TypeError),                     # an empty field as the ORM reads it
    (12, TypeError),
    ("", ValueError),                       # decodes to nothing: no key in it
    ("QUI", binascii.Error),                # missing padding
    ("QUJDR", binascii.Error),              # one character more than a multiple of four
    ("clé", ValueError),                    # not ASCII
    (base64.b64encode(b"no pem here").decode(), ValueError),
    ("not-a-key-at-all", ValueError),
], ids=["None", "False", "int", "empty", "padding", "length", "non-ascii", "no-pem", "junk-skipped"])
def test_bad_key_field_raises_the_host_error(pem_key, error):
    with pytest.raises(error):
        sign(pem_key, "m")


def _with_flipped_modulus_bit(pkcs1_pem):
    body = "".join(line for line in pkcs1_pem.decode().splitlines() if not line.startswith("-----"))
    der = bytearray(base64.b64decode(body))
    der[12 + 128] ^= 0x10  # a bit in the middle of n (SEQUENCE, version, INTEGER header, leading zero)
    return base64.b64encode(b"-----BEGIN RSA PRIVATE KEY-----\n" + base64.encodebytes(bytes(der))
                            + b"-----END RSA PRIVATE KEY-----\n").decode()


def test_damaged_and_foreign_keys(rsa_key, ec_key):
    with pytest.raises(ValueError):
        sign(_not_a_key(), "m")
    # A key whose parts do not fit together would sign "successfully" with
    # signatures nobody can verify: it is refused instead.
    with pytest.raises(ValueError, match="do not fit"):
        sign(_with_flipped_modulus_bit(rsa_key.pkcs1_pem), "m")
    # Encrypted keys are refused: no password is ever given.
    with pytest.raises(TypeError, match="encrypted"):
        sign(base64.b64encode(rsa_key.encrypted_pem).decode(), "m")
    with pytest.raises(TypeError):
        sign(ec_key.pem_key_b64, "m")
    with pytest.raises(TypeError):
        sign(base64.b64encode(ec_key.traditional_pem).decode(), "m")


@pytest.mark.parametrize("message, error", [
    (b"bytes", TypeError),
    (None, TypeError),
    (42, TypeError),
    ("\ud800", UnicodeEncodeError),
])
def test_message_must_be_text(rsa_key, message, error):
    with pytest.raises(error):
        sign(rsa_key.pem_key_b64, message)


class Opaque:
    """A class of the caller's: the host names it by its __name__."""


# Types the host's messages name in different ways: builtins bare, types
# defined in C with their module (datetime.date, collections.OrderedDict),
# a class statement's class by its name alone; b64decode by the name alone.
WRONG_TYPES = [42, None, Opaque(), datetime.date(2024, 1, 2), collections.OrderedDict()]


def host_type_name(value):
    # The host's own wording names the type as its messages do.
    with pytest.raises(TypeError) as raised:
        "".join([value])
    return str(raised.value).removeprefix("sequence item 0: expected str instance, ").removesuffix(" found")


@pytest.mark.parametrize("value", WRONG_TYPES, ids=lambda v: type(v).__name__)
def test_type_errors_name_the_type_as_the_host_does(rsa_key, value):
    with pytest.raises(TypeError) as raised:
        sign(rsa_key.pem_key_b64, value)
    assert str(raised.value) == f"message must be str, not {host_type_name(value)}"
    # The key field's Base64 names it as the host's b64decode does.
    with pytest.raises(TypeError) as expected:
        base64.b64decode(value)
    with pytest.raises(TypeError) as raised:
        sign(value, "m")
    assert str(raised.value) == str(expected.value)


def test_bad_key_is_reported_before_a_bad_message():
    with pytest.raises(TypeError, match="bytes-like"):
        sign(None, b"not text either")


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((KeyRecord("x"),), {}),
    ((KeyRecord("x"), "m", "extra"), {}),
    ((KeyRecord("x"),), {"msg": "m"}),
    ((KeyRecord("x"), "m"), {"message": "twice"}),
])
def test_wrong_calls_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        corvane_keys._corvane_connect_sign(*args, **kwargs)


def test_record_without_pem_key_field():
    with pytest.raises(AttributeError):
        corvane_keys._corvane_connect_sign(object(), "m")


class EncodesAs(str):
    """A str subclass with an encode() of its own: the host's b64decode reads
    what encode("ascii") returns (or raises), not the characters."""

    def __new__(cls, text, encoded):
        self = super().__new__(cls, text)
        self.encoded = encoded
        return self

    def encode(self, *args, **kwargs):
        if isinstance(self.encoded, BaseException):
            raise self.encoded
        return self.encoded


class PlainText(str):
    pass


@pytest.mark.parametrize("make, error", [
    (lambda key: EncodesAs("not Base64 at all", key.pem_key_b64.encode()), None),
    (lambda key: EncodesAs("still not Base64", key.pem_key_b64), None),          # encode() hands back text
    (lambda key: PlainText(key.pem_key_b64), None),                               # str's own encode()
    (lambda key: EncodesAs(key.pem_key_b64, base64.b64encode(b"no pem here")), ValueError),
    (lambda key: EncodesAs(key.pem_key_b64, UnicodeEncodeError("ascii", "é", 0, 1, "x")), ValueError),
    (lambda key: EncodesAs(key.pem_key_b64, LookupError("the caller's own")), LookupError),
    (lambda key: EncodesAs(key.pem_key_b64, 42), TypeError),
], ids=["key-from-encode", "text-from-encode", "plain-subclass", "no-key-from-encode", "encode-refuses",
        "encode-raises", "encode-returns-int"])
def test_str_subclass_key_field_is_read_through_its_encode(rsa_key, make, error):
    value = make(rsa_key)
    if error is None:
        assert base64.b64decode(value) == rsa_key.pkcs1_pem
        assert keys.verify_pss_sha256(rsa_key.public_pem, b"m", sign(value, "m")["return"])
    else:
        with pytest.raises(error):
            sign(value, "m")
