"""Private key generation: a new RSA key stored as the Base64 of its
traditional PEM form, encrypted with AES-256-CBC under the passphrase, in a
new certificate.key.corvane.connect record.

The stored key is read back by an independent reader (pyca/cryptography or
the openssl tool, through corvane_standins.keys), never by our own code."""

import base64
import binascii
import re
import threading
from decimal import Decimal
from fractions import Fraction

import pytest

from corvane_core import corvane_keys
from corvane_standins import keys
from corvane_standins.orm import AccessError, Model
from corvane_standins.world import make_env

try:
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    HAVE_HYPOTHESIS = True
except ImportError:  # pragma: no cover - interpreters without hypothesis
    HAVE_HYPOTHESIS = False

KEY_MODEL = "certificate.key.corvane.connect"

generate = corvane_keys._generate_corvane_connect_private_key

PEM_RE = re.compile(
    rb"-----BEGIN RSA PRIVATE KEY-----\n"
    rb"Proc-Type: 4,ENCRYPTED\n"
    rb"DEK-Info: AES-256-CBC,[0-9A-F]{32}\n"
    rb"\n"
    rb"(?:[A-Za-z0-9+/]{64}\n)*[A-Za-z0-9+/]{1,64}={0,2}\n"
    rb"-----END RSA PRIVATE KEY-----\n"
)


def key_creates(env):
    return env.journal.creates(KEY_MODEL)


def stored_pem(record):
    """The PEM block behind a key record's content, checking that content is
    plain padded Base64 (ASCII bytes, no line breaks)."""
    content = record.content
    assert isinstance(content, bytes)
    pem = base64.b64decode(content, validate=True)
    assert base64.b64encode(pem) == content
    return pem


# ---------------------------------------------------------------------------
# the record and the key it holds
# ---------------------------------------------------------------------------


def test_default_call_stores_an_encrypted_2048_bit_key(env, crypto_backend):
    model = env[KEY_MODEL]  # an empty record set: only its env is used
    result = generate(model, "Company key", "s3cret passphrase")

    assert list(result) == ["return"]
    record = result["return"]
    [entry] = key_creates(env)
    assert record._name == KEY_MODEL and record.ids == list(entry.ids)
    assert list(entry.vals) == ["name", "content", "password", "company_id"]
    assert entry.vals["name"] == "Company key"
    assert entry.vals["password"] == "s3cret passphrase"
    assert entry.vals["company_id"] is None
    assert not record.company_id

    pem = stored_pem(record)
    assert PEM_RE.fullmatch(pem), pem[:120]
    info = keys.private_key_info(pem, record.password)
    assert (info.kind, info.bits, info.public_exponent) == ("RSA", 2048, 65537)


@pytest.mark.parametrize("password", [None, "wrong passphrase", "S3cret passphrase"])
def test_stored_key_cannot_be_read_without_its_passphrase(env, crypto_backend, password):
    record = generate(env[KEY_MODEL], "k", "s3cret passphrase", key_size=1024)["return"]
    with pytest.raises(keys.CryptoError):
        keys.decrypt_private_key(stored_pem(record), password)


@pytest.mark.parametrize("public_exponent, key_size", [(3, 1024), (65537, 1025), (3, 1536)])
def test_exponent_and_size_are_those_asked_for(env, public_exponent, key_size):
    record = generate(env[KEY_MODEL], "k", "pw", public_exponent, key_size)["return"]
    info = keys.private_key_info(stored_pem(record), "pw")
    assert (info.bits, info.public_exponent) == (key_size, public_exponent)


@pytest.mark.parametrize("passphrase", [
    "pässwörd – €",                      # encrypted under its UTF-8 bytes
    "p",                                 # one byte is enough
    "x" * 1023,                          # the longest the writer takes
    "nul\x00inside",
])
def test_passphrase_is_used_as_its_utf8_bytes(env, passphrase):
    if "\x00" in passphrase and keys.default_backend() != "cryptography":
        pytest.skip("the openssl tool takes passphrases through the environment, which cannot hold NUL")
    record = generate(env[KEY_MODEL], "k", passphrase, key_size=1024)["return"]
    assert record.password == passphrase
    pem = stored_pem(record)
    assert keys.private_key_info(pem, passphrase.encode("utf-8")).kind == "RSA"


def test_record_is_usable_by_the_module_and_keys_differ(world):
    """Two calls with the same arguments give two records with two keys; each
    key, read back through the key model, signs and makes requests."""
    first = generate(world.key, "same", "pw", key_size=1024)["return"]
    second = generate(world.key, "same", "pw", key_size=1024)["return"]
    assert len(key_creates(world.env)) == 2 and first != second
    public = [keys.public_pem(stored_pem(r), "pw") for r in (first, second)]
    assert public[0] != public[1]

    signature = corvane_keys._corvane_connect_sign(first, "message")["return"]
    assert keys.verify_pss_sha256(public[0], b"message", signature)
    csr = corvane_keys._generate_corvane_connect_csr(second, "/CN=x")["return"]
    assert keys.verify_csr(csr, public[1])


# ---------------------------------------------------------------------------
# the company
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["record", "empty set", "None", "False"])
def test_company_value(env, kind):
    main = env.ref("base.main_company")
    company = {"record": main, "empty set": main.browse(), "None": None, "False": False}[kind]
    record = generate(env[KEY_MODEL], "k", "pw", 65537, 1024, company)["return"]
    [entry] = key_creates(env)
    if kind == "record":
        assert entry.vals["company_id"] == main.id and record.company_id == main
    else:
        # A false value is written as given, so a model default never applies.
        assert entry.vals["company_id"] is company and not record.company_id


def test_company_is_read_only_when_true(env):
    class Company:
        reads = 0

        def __bool__(self):
            return True

        @property
        def id(self):
            Company.reads += 1
            return env.ref("base.main_company").id

    generate(env[KEY_MODEL], "k", "pw", key_size=1024, company=Company())
    assert Company.reads == 1
    assert key_creates(env)[0].vals["company_id"] == env.ref("base.main_company").id


# ---------------------------------------------------------------------------
# failures: the library's exceptions, and no record
# ---------------------------------------------------------------------------

BAD_CALLS = [
    # passphrase: required in effect, text, 1 to 1023 UTF-8 bytes
    ({}, TypeError),
    ({"passphrase": None}, TypeError),
    ({"passphrase": b"bytes"}, TypeError),
    ({"passphrase": 42}, TypeError),
    ({"passphrase": ""}, ValueError),
    ({"passphrase": "x" * 1024}, ValueError),
    ({"passphrase": "é" * 512}, ValueError),          # 1024 bytes
    ({"passphrase": "\ud800"}, UnicodeEncodeError),
    # public exponent: 3 or 65537 by equality, then an integer
    ({"public_exponent": 5}, ValueError),
    ({"public_exponent": 65539}, ValueError),
    ({"public_exponent": True}, ValueError),
    ({"public_exponent": None}, ValueError),
    ({"public_exponent": "65537"}, ValueError),
    ({"public_exponent": 2 ** 200}, ValueError),
    ({"public_exponent": 65537.0}, TypeError),
    ({"public_exponent": Decimal(65537)}, TypeError),
    # key size: at least 1024 (and at most 16384) bits, an integer
    ({"key_size": 1023}, ValueError),
    ({"key_size": -2048}, ValueError),
    ({"key_size": 16385}, ValueError),
    ({"key_size": 2 ** 100}, ValueError),
    ({"key_size": "2048"}, TypeError),
    ({"key_size": None}, TypeError),
    ({"key_size": 2048.0}, TypeError),
    ({"key_size": Fraction(2048)}, TypeError),
    # checked in the library's order: exponent, size, then passphrase
    ({"public_exponent": 7, "key_size": 10, "passphrase": None}, ValueError),
    ({"key_size": 10, "passphrase": None}, ValueError),
    # a true company that is no record
    ({"company": object()}, AttributeError),
    ({"company": "ACME"}, AttributeError),
]


@pytest.mark.parametrize("kwargs, error", BAD_CALLS, ids=[repr(k)[:60] for k, _ in BAD_CALLS])
def test_bad_values_raise_and_create_nothing(env, kwargs, error):
    arguments = {"passphrase": "pw", "key_size": 1024}
    arguments.update(kwargs)
    if kwargs == {}:
        del arguments["passphrase"]
    with pytest.raises(error):
        generate(env[KEY_MODEL], "k", **arguments)
    assert key_creates(env) == []


def test_messages_are_those_of_the_python_library(env):
    with pytest.raises(ValueError, match=r"^public_exponent must be either 3 .* or 65537"):
        generate(env[KEY_MODEL], "k", "pw", 17)
    with pytest.raises(ValueError, match=r"^key_size must be at least 1024-bits\.$"):
        generate(env[KEY_MODEL], "k", "pw", 65537, 512)
    with pytest.raises(ValueError, match=r"^Password must be 1 or more bytes\.$"):
        generate(env[KEY_MODEL], "k", "", 65537, 1024)
    with pytest.raises(TypeError, match="passphrase"):
        generate(env[KEY_MODEL], "k", None, 65537, 1024)


def test_errors_of_the_record_and_the_model_propagate(env):
    # The model is reached before the company is read.
    with pytest.raises(AttributeError, match="env"):
        generate(object(), "k", "pw", key_size=1024, company=object())

    class RefusingKeyModel(Model):
        _name = KEY_MODEL

        def create(self, vals_list):
            raise AccessError("no right to create keys")

    refusing = make_env(extra_models=[RefusingKeyModel])
    with pytest.raises(AccessError):
        generate(refusing[KEY_MODEL], "k", "pw", key_size=1024)
    assert key_creates(refusing) == []


def test_model_is_reached_through_the_records_environment(env):
    """Any record serves as key_record: the key model comes from its env, and
    the caller's context and user are kept (no sudo)."""
    user_record = env["res.company"].browse().with_context(lang="fr_BE")
    record = generate(user_record, "k", "pw", key_size=1024)["return"]
    [entry] = key_creates(env)
    assert record.env.context.get("lang") == "fr_BE"
    assert entry.context.get("lang") == "fr_BE" and entry.su is False


# ---------------------------------------------------------------------------
# the call
# ---------------------------------------------------------------------------


def test_all_arguments_by_position_and_by_keyword(env):
    company = env.ref("base.main_company")
    by_position = generate(env[KEY_MODEL], "a", "pw", 65537, 1024, company)["return"]
    by_keyword = generate(company=company, key_size=1024, public_exponent=3, passphrase="pw",
                          name="b", key_record=env[KEY_MODEL])["return"]
    assert [r.company_id for r in (by_position, by_keyword)] == [company, company]
    assert keys.private_key_info(stored_pem(by_keyword), "pw").public_exponent == 3


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("model",), {}),
    (("model", "k", "pw", 65537, 1024, None, "extra"), {}),
    (("model", "k"), {"password": "pw"}),
    (("model", "k", "pw"), {"passphrase": "twice"}),
    (("model",), {"name": "k", "key_record": "twice"}),
])
def test_wrong_calls_raise_type_error(env, args, kwargs):
    args = tuple(env[KEY_MODEL] if a == "model" else a for a in args)
    with pytest.raises(TypeError):
        generate(*args, **kwargs)
    assert key_creates(env) == []


def test_parallel_calls_make_distinct_keys(env):
    results, errors = [], []

    def worker(index):
        try:
            record = generate(env[KEY_MODEL], f"k{index}", "pw", key_size=1024)["return"]
            results.append(record)
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(r.name for r in results) == ["k0", "k1", "k2", "k3"]
    public = {keys.public_pem(stored_pem(r), "pw") for r in results}
    assert len(public) == 4


# ---------------------------------------------------------------------------
# any value of any type: an exception or a record, never a crash, and a
# failure never leaves a record behind
# ---------------------------------------------------------------------------

if HAVE_HYPOTHESIS:
    ANY_VALUE = st.one_of(
        st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=40),
        st.binary(max_size=40), st.lists(st.integers(), max_size=3),
        st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
        st.builds(object), st.sampled_from([Decimal("65537"), Fraction(1024), 3, 65537, 1024, 2 ** 64, -1]),
    )

    def _cheap(name, value):
        # A valid size above 1024 would make the example slow, not wrong.
        return not (name == "key_size" and type(value) is int and 1024 < value <= 16384)

    @pytest.mark.parametrize("argument", ["key_record", "name", "passphrase", "public_exponent", "key_size",
                                          "company"])
    @settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(data=st.data())
    def test_any_value_for_one_argument(argument, data):
        value = data.draw(ANY_VALUE.filter(lambda v: _cheap(argument, v)), label=argument)
        env = make_env()
        arguments = {"key_record": env[KEY_MODEL], "name": "k", "passphrase": "pw", "public_exponent": 65537,
                     "key_size": 1024, "company": None}
        arguments[argument] = value
        try:
            result = generate(**arguments)
        except Exception:
            # These are all checked before the key model is reached (a name or
            # a false company that the model refuses fails inside its create).
            if argument in ("key_record", "passphrase", "public_exponent", "key_size"):
                assert key_creates(env) == []
        else:
            assert list(result) == ["return"] and len(key_creates(env)) == 1
