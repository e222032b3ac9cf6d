"""Leaks: every entry point called thousands of times, on its success path
and on a failure path, leaves the reference counts of its inputs where they
were and the process's memory where it was.

A reference leaked per call shows as a reference count that grows by the
number of calls; memory leaked per call (a key, a buffer, an OpenSSL object
not freed, a Python object never released) shows as resident memory, and
on glibc as heap memory in use, that grows with the calls. Every call of a
scenario gets the same argument objects and the same prebuilt answers of
the service, whose JSON documents are the same objects every time, so the
counts of those documents and of their values show the leaks too.

The in-memory ORM's journal and the addon stand-in's lists grow with every
call by design; they are emptied after each call. The modules' loggers go to
a null handler for the duration, since pytest would keep every record.

Under a sanitizer (scripts/sanitize.sh, scripts/tsan.sh) the memory figures mean nothing
(the allocator keeps freed blocks in quarantine) and calls are slower: the
reference counts are still checked, over fewer calls."""

import base64
import ctypes
import ctypes.util
import gc
import json
import logging
import os
import sys
import types

import pytest

from corvane_core import corvane_keys, corvane_pain, corvane_user
from corvane_standins import http, keys
from corvane_standins.world import make_world

SANITIZED = ("libasan" in os.environ.get("LD_PRELOAD", "") or "ASAN_OPTIONS" in os.environ
             or "TSAN_OPTIONS" in os.environ)
CALLS = 300 if SANITIZED else 2500
WARM_UP = 50 if SANITIZED else 300
# Growth allowed over CALLS calls after the warm-up: noise of the allocator.
# A leak of even 200 bytes a call would pass these by far.
RSS_SLACK = 2 << 20
# The free-threaded interpreter's allocator (mimalloc, per-thread heaps)
# hands pages back to the system later: resident memory wanders by a few
# MiB inside a long suite even with nothing leaked (run alone, the same
# scenarios grow by 0 KiB). The reference counts stay as strict.
if not getattr(sys, "_is_gil_enabled", lambda: True)():
    RSS_SLACK = 6 << 20
HEAP_SLACK = 256 << 10

BASE = corvane_user.TOLVEX_API_HOST_URL + "/corvane-connect"


def text(*parts):
    """A str built at run time: never interned, never immortal, so that its
    reference count means something."""
    return "".join(parts)


# --------------------------------------------------------------------------
# measurements
# --------------------------------------------------------------------------


def resident_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:  # pragma: no cover - not Linux
        return None


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
        "keepcost")]


def _heap_probe():
    """glibc's count of heap bytes in use (small blocks and mmapped ones),
    or None where there is no mallinfo2 (musl, other systems)."""
    name = ctypes.util.find_library("c")
    try:
        libc = ctypes.CDLL(name)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError, TypeError):
        return None
    mallinfo2.restype = _Mallinfo2

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd
    return in_use


HEAP_IN_USE = _heap_probe()


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


# --------------------------------------------------------------------------
# a service that answers from prebuilt responses
# --------------------------------------------------------------------------


class Answer:
    """A response built once and handed out on every call: `json()` returns
    the same document object each time (or raises a new ValueError when the
    body is no JSON)."""

    def __init__(self, status=200, document=None, body=None):
        self.status_code = status
        self.ok = status < 400
        self.document = document
        self.text = body if body is not None else (json.dumps(document) if document is not None else "")

    def json(self, **kwargs):
        if self.document is None:
            raise ValueError("Expecting value: line 1 column 1 (char 0)")
        return self.document


class Service:
    """`get`/`post` answer by URL from a table of (matcher, answer); nothing
    is recorded, so nothing grows."""

    def __init__(self, **answers):
        self.answers = answers

    def _answer(self, url):
        path = url[len(BASE):]
        if path == "/oauth2/token":
            return self.answers["token"]
        if path == "/oauth2/revoke":
            return self.answers["revoke"]
        if path == "/accounts":
            return self.answers["accounts"]
        if path.startswith("/accounts/"):
            return self.answers["account"]
        if path == "/account-reports":
            return self.answers["reports"]
        if path.startswith("/account-reports/"):
            return self.answers["report"]
        if path.startswith("/bulk-payment-initiation-requests/"):
            return self.answers["pain_status"]
        return self.answers["pain"]

    def get(self, url, params=None, headers=None, data=None):
        return self._answer(url)

    def post(self, url, data=None, headers=None, params=None):
        return self._answer(url)


def good_answers():
    token = {"access_token": text("access-", "1"), "expires_in": 1800, "refresh_token": text("refresh-", "1"),
             "refresh_expires_in": 15552000, "scope": text("AI PI"), "token_type": text("Bearer")}
    account = json.loads(http.account_answer("acc-1").text)
    report = json.loads(json.dumps({"data": [http.report_item("r1")], "meta": {"paging": {"total": 1}}}))
    return {
        "token": Answer(200, token),
        "revoke": Answer(200, body=""),
        "accounts": Answer(200, {"data": [{"type": "account", "id": text("acc-", "1")}],
                                 "meta": {"paging": {"total": 1}}}),
        "account": Answer(200, account),
        "reports": Answer(200, report),
        "report": Answer(200, body=text("<Document>", "statement", "</Document>")),
        "pain": Answer(200, json.loads(http.pain_answer("pain-1").text)),
        "pain_status": Answer(200, json.loads(http.pain_answer("pain-1").text)),
    }


class Context:
    """One world with its service, for one scenario."""

    def __init__(self, **answer_overrides):
        self.answers = good_answers()
        self.answers.update(answer_overrides)
        self.service = Service(**self.answers)
        self.world = make_world(session=self.service, key_material=keys.rsa_1024())
        addon = self.world.addon
        # The statement file and the statements would be new records on
        # every call: one file is made once and handed back each time.
        self.file = self.world.env["corvane.connect.statement.file"].create({"name": "statement"})
        addon.process_report_data = lambda kav_user, report, body: self.file
        addon.statements_per_file = 0

    def reset(self):
        """Empty what the stand-ins keep of every call."""
        world = self.world
        world.journal.clear()
        world.env.translated.clear()
        for name in ("session_requests", "processed", "process_calls"):
            getattr(world.addon, name).clear()

    def tracked(self):
        """The service's answers and their documents, with each value of a
        document: the objects every call reads."""
        objects = [self.service]
        for answer in self.answers.values():
            objects.append(answer)
            if isinstance(answer.document, dict):
                objects.append(answer.document)
                objects.extend(v for v in answer.document.values() if isinstance(v, (dict, list, str)))
        return objects


class KeyModel:
    """A key model whose `create` hands back one record and keeps nothing:
    the key generation's success path creates no record per call."""

    def __init__(self):
        self.record = types.SimpleNamespace(name="key")

    def create(self, vals):
        return self.record


def generation_record():
    model = KeyModel()
    return types.SimpleNamespace(env={"certificate.key.corvane.connect": model}), model


# --------------------------------------------------------------------------
# scenarios: name -> build(context) -> (function, args, kwargs)
# --------------------------------------------------------------------------


def damaged_key(ctx):
    ctx.world.key.pem_key = base64_text("-----BEGIN RSA PRIVATE KEY-----\nMIIB*\n-----END RSA PRIVATE KEY-----\n")


def base64_text(value):
    return base64.b64encode(value.encode()).decode()


def headers():
    return {text("Content-Type"): text("application/xml"), text("Authorization"): text("Bearer ", "abc")}


SCENARIOS = {
    # success paths
    "user_linking": lambda c: (corvane_user.user_linking, (c.world.user,), {}),
    "revoke_refresh_token": lambda c: (corvane_user.revoke_refresh_token, (c.world.user,), {}),
    "list_accounts": lambda c: (corvane_user.list_accounts, (c.world.user,), {}),
    "get_account_reports": lambda c: (corvane_user.get_account_reports, (c.world.user,), {}),
    "get_bank_statements": lambda c: (corvane_user.get_bank_statements, (c.world.user,), {}),
    "_get_account_report": lambda c: (corvane_user._get_account_report,
                                      (c.world.user, c.service, c.world.report("r9")), {}),
    "_handle_account_report_data": lambda c: (corvane_user._handle_account_report_data,
                                              (c.world.user, c.service, http.report_item("r9")), {}),
    "_check_status": lambda c: (corvane_user._check_status, (c.world.user,), {"operation": text("list-", "accounts")}),
    "_get_account": lambda c: (corvane_user._get_account, (c.world.user, c.service, text("acc-", "1")), {}),
    "_update_account": lambda c: (corvane_user._update_account,
                                  (c.world.user, c.world.account("acc-1"), {"description": text("new"),
                                                                            "country_id": 1}), {}),
    "_request_access_token": lambda c: (corvane_user._request_access_token, (c.world.user, c.service),
                                        {"grant_type": text("refresh_", "token")}),
    "_signature_headers": lambda c: (corvane_user._signature_headers,
                                     (c.world.user, headers(), text("<Document/>"), text("post /x")), {}),
    "_pain_request": lambda c: (corvane_pain._pain_request, (c.world.pain_request(),), {}),
    "refresh_state": lambda c: (corvane_pain.refresh_state, (c.world.pain_request(identifier="p1"),), {}),
    "_corvane_connect_sign": lambda c: (corvane_keys._corvane_connect_sign, (c.world.key, text("message")), {}),
    "_generate_corvane_connect_csr": lambda c: (corvane_keys._generate_corvane_connect_csr,
                                                (c.world.key, text("/C=BE/O=Company/CN=", "Company key")), {}),
    # failure paths
    "user_linking/no-secret": lambda c: (setattr(c.world.config, "client_secret", False)
                                         or (corvane_user.user_linking, (c.world.user,), {})),
    "revoke_refresh_token/refused": lambda c: (corvane_user.revoke_refresh_token, (c.world.user,), {}),
    "list_accounts/guard": lambda c: (setattr(c.world.user, "active", False)
                                      or (corvane_user.list_accounts, (c.world.user,), {})),
    "list_accounts/refused": lambda c: (corvane_user.list_accounts, (c.world.user,), {}),
    "get_bank_statements/refused": lambda c: (corvane_user.get_bank_statements, (c.world.user,), {}),
    "_handle_account_report_data/missing-key": lambda c: (corvane_user._handle_account_report_data,
                                                          (c.world.user, c.service, {"id": text("r9")}), {}),
    "_get_account/refused": lambda c: (corvane_user._get_account, (c.world.user, c.service, text("acc-", "1")), {}),
    "_update_account/unknown-field": lambda c: (corvane_user._update_account,
                                                (c.world.user, c.world.account("acc-1"), {text("nonsense"): 1}), {}),
    "_request_access_token/refused": lambda c: (corvane_user._request_access_token, (c.world.user, c.service), {}),
    "_request_access_token/not-json": lambda c: (corvane_user._request_access_token, (c.world.user, c.service), {}),
    "_signature_headers/damaged-key": lambda c: (damaged_key(c) or (corvane_user._signature_headers,
                                                 (c.world.user, headers(), text("<Document/>"), text("post /x")),
                                                 {})),
    "_pain_request/refused": lambda c: (corvane_pain._pain_request, (c.world.pain_request(),), {}),
    "_pain_request/bad-data": lambda c: (corvane_pain._pain_request, (c.world.pain_request(data=b"QUJD*R"),), {}),
    "refresh_state/refused": lambda c: (corvane_pain.refresh_state, (c.world.pain_request(identifier="p1"),), {}),
    "_corvane_connect_sign/damaged-key": lambda c: (damaged_key(c) or (corvane_keys._corvane_connect_sign,
                                                    (c.world.key, text("message")), {})),
    "_corvane_connect_sign/bad-message": lambda c: (corvane_keys._corvane_connect_sign,
                                                    (c.world.key, text("\ud800", "x")), {}),
    "_generate_corvane_connect_csr/bad-subject": lambda c: (corvane_keys._generate_corvane_connect_csr,
                                                            (c.world.key, text("/C=BEL/CN=x")), {}),
    "_generate_corvane_connect_private_key/bad-passphrase": lambda c: (
        corvane_keys._generate_corvane_connect_private_key, (c.world.key, text("k"), b"bytes", 65537, 1024), {}),
}

REFUSED = {
    "revoke_refresh_token/refused": "revoke", "list_accounts/refused": "accounts",
    "get_bank_statements/refused": "report", "_get_account/refused": "account",
    "_request_access_token/refused": "token", "_pain_request/refused": "pain",
    "refresh_state/refused": "pain_status",
}


@pytest.fixture
def quiet_loggers():
    """The modules' error records go nowhere while the calls run: each record
    is still made, then dropped by a filter on the module's own logger, before
    any handler sees it (pytest attaches its capturing handlers to loggers that
    do not propagate too, and would keep every record)."""
    def drop(record):
        return False

    loggers = [logging.getLogger(module.__name__) for module in (corvane_user, corvane_keys, corvane_pain)]
    for logger in loggers:
        logger.addFilter(drop)
    yield
    for logger in loggers:
        logger.removeFilter(drop)


def run(ctx, function, args, kwargs, count):
    for _ in range(count):
        try:
            function(*args, **kwargs)
        except Exception:  # noqa: BLE001 - the failure paths raise by design
            pass
        ctx.reset()


def check_stable(ctx, function, args, kwargs, extra=(), calls=CALLS):
    tracked = list(args) + list(kwargs.values()) + ctx.tracked() + list(extra)
    run(ctx, function, args, kwargs, WARM_UP)
    gc.collect()
    counts = refcounts(tracked)
    rss = resident_bytes()
    heap = HEAP_IN_USE() if HEAP_IN_USE else None
    run(ctx, function, args, kwargs, calls)
    gc.collect()
    grown = [(type(o).__name__, after - before)
             for o, before, after in zip(tracked, counts, refcounts(tracked)) if after != before]
    assert grown == [], f"reference counts changed over {calls} calls: {grown}"
    if SANITIZED:
        return
    if rss is not None:
        assert resident_bytes() - rss < RSS_SLACK, f"resident memory grew by {resident_bytes() - rss} bytes"
    if heap is not None:
        assert HEAP_IN_USE() - heap < HEAP_SLACK, f"heap in use grew by {HEAP_IN_USE() - heap} bytes"


@pytest.mark.parametrize("name", SCENARIOS)
def test_calls_leave_refcounts_and_memory_as_they_were(name, quiet_loggers):
    overrides = {}
    if name in REFUSED:
        overrides[REFUSED[name]] = Answer(400, body=text("refused by ", "the service"))
    if name == "_request_access_token/not-json":
        overrides["token"] = Answer(200, body=text("<html>", "not json"))
    ctx = Context(**overrides)
    function, args, kwargs = SCENARIOS[name](ctx)
    check_stable(ctx, function, args, kwargs)


def test_key_generation_leaves_memory_as_it_was(quiet_loggers):
    """Key generation costs tens of milliseconds a key: fewer calls, with the
    smallest accepted key."""
    record, model = generation_record()
    ctx = Context()
    passphrase = text("pass", "phrase")
    check_stable(ctx, corvane_keys._generate_corvane_connect_private_key,
                 (record, text("k"), passphrase, 65537, 1024), {}, extra=[model, model.record],
                 calls=20 if SANITIZED else 60)
