"""Secrets: no access or refresh token, authorisation code, client secret,
passphrase or key material reaches a log record or the message of an
exception that the modules produce, on the success paths and on the
failure paths where they log or raise.

Every secret has a distinctive value; the key material is looked for as
fragments of its Base64 text (outer and inner), of the Basic credential and
of the private key's numbers in hexadecimal and decimal. The texts searched
are the message and formatted exception of every log record, and str() of
every exception the call ends in, with its causes and contexts, and repr()
as well except for the host's UnicodeError family, whose repr() shows the
whole text being encoded by the host's own design (the library the modules
follow raises the same exception with the same text)."""

import base64
import logging

import pytest
import requests

from corvane_core import corvane_keys, corvane_pain, corvane_user
from corvane_standins import http, keys
from corvane_standins.world import make_world

ACCESS = "AccessTok-7Hq2-SECRET"
NEW_ACCESS = "AccessTok-new-9Zr4-SECRET"
REFRESH = "RefreshTok-Z81x-SECRET"
NEW_REFRESH = "RefreshTok-new-Yw5e-SECRET"
CLIENT_SECRET = "ClientSecret-p0Q9-SECRET"
PASSPHRASE = "Passphrase-Kv3w-SECRET"
AUTH_CODE = "AuthCode-4nT6-SECRET"


def _der_integers(der):
    """The INTEGERs of an RSAPrivateKey: version, n, e, d, p, q, dP, dQ, qInv."""
    def length(pos):
        first = der[pos]
        if first < 0x80:
            return first, pos + 1
        count = first & 0x7F
        return int.from_bytes(der[pos + 1:pos + 1 + count], "big"), pos + 1 + count
    _, pos = length(1)  # inside the SEQUENCE
    values = []
    while pos < len(der):
        size, start = length(pos + 1)
        values.append(int.from_bytes(der[start:start + size], "big"))
        pos = start + size
    return values


def key_fragments(material):
    """Pieces of key material that must never be shown: windows of the
    record's Base64 text and of the PEM body, and the leading digits of
    the private numbers."""
    outer = material.pem_key_b64
    body = "".join(line for line in material.pkcs1_pem.decode().splitlines() if not line.startswith("-----"))
    fragments = {f"pem_key[{i}:]": outer[i:i + 20] for i in range(0, len(outer) - 20, 40)}
    fragments.update({f"PEM body[{i}:]": body[i:i + 20] for i in range(0, len(body) - 20, 40)})
    _, _, _, d, p, q, dp, dq, qinv = _der_integers(base64.b64decode(body))
    for name, value in {"d": d, "p": p, "q": q, "dP": dp, "dQ": dq, "qInv": qinv}.items():
        fragments[f"{name} hex"] = f"{value:x}"[:16]
        fragments[f"{name} HEX"] = f"{value:X}"[:16]
        fragments[f"{name} decimal"] = str(value)[:20]
    return fragments


def all_secrets(world):
    secrets = {"access token": ACCESS, "new access token": NEW_ACCESS, "refresh token": REFRESH,
               "new refresh token": NEW_REFRESH, "client secret": CLIENT_SECRET, "passphrase": PASSPHRASE,
               "authorisation code": AUTH_CODE,
               "Basic credential": base64.b64encode(f"client-id:{CLIENT_SECRET}".encode()).decode(),
               "key record passphrase": world.key_material.passphrase}
    secrets.update(key_fragments(world.key_material))
    return secrets


def answer(kind):
    """The service's good answers, carrying new secret tokens."""
    if kind == "token":
        return http.token_answer(access_token=NEW_ACCESS, refresh_token=NEW_REFRESH)
    if kind == "accounts":
        return http.accounts_page(["acc-1"])
    if kind == "account":
        return http.account_answer("acc-1")
    if kind == "reports":
        return http.reports_page(["r1"])
    if kind in ("pain", "pain_status"):
        return http.pain_answer()
    return http.FakeResponse(200, text="<Document/>")


KINDS = [("token", "/corvane-connect/oauth2/token"), ("revoke", "/corvane-connect/oauth2/revoke"),
         ("accounts", "/corvane-connect/accounts?"), ("account", "/corvane-connect/accounts/"),
         ("reports", "/corvane-connect/account-reports?"), ("report", "/corvane-connect/account-reports/"),
         ("pain_status", "/corvane-connect/bulk-payment-initiation-requests/"),
         ("pain", "/corvane-connect/bulk-payment-initiation-requests")]


def router(overrides):
    def route(call):
        kind = next(k for k, prefix in KINDS if call.wire.path_url.startswith(prefix))
        return overrides.get(kind) or answer(kind)
    return route


def secret_world(overrides=None, **world_args):
    world = make_world(session=http.FakeSession(router(overrides or {})),
                       config_vals={"client_secret": CLIENT_SECRET}, **world_args)
    world.token.write({"access_token": ACCESS, "refresh_token": REFRESH})
    world.journal.clear()
    return world


def refused(status=400):
    return http.FakeResponse(status, text='{"error": "invalid_request", "error_description": "refused"}')


def damaged_pem_key(world):
    """The world's key with one bit of its private exponent flipped."""
    body = "".join(line for line in world.key_material.pkcs1_pem.decode().splitlines()
                   if not line.startswith("-----"))
    der = bytearray(base64.b64decode(body))
    der[len(der) // 3] ^= 0x01
    pem = b"-----BEGIN RSA PRIVATE KEY-----\n" + base64.encodebytes(bytes(der)) + b"-----END RSA PRIVATE KEY-----\n"
    return base64.b64encode(pem).decode()


def headers():
    return {"Content-Type": "application/xml", "Authorization": f"Bearer {ACCESS}"}


# name -> (answers the service gives instead of the good ones, call(world))
SCENARIOS = {
    "token refresh": ({}, lambda w: corvane_user._request_access_token(w.user, w.session)),
    "token refresh refused": ({"token": refused(401)},
                              lambda w: corvane_user._request_access_token(w.user, w.session)),
    "token answer not JSON": ({"token": http.FakeResponse(200, text=f"<html>{'x' * 40}</html>")},
                              lambda w: corvane_user._request_access_token(w.user, w.session)),
    "token answer without a key": ({"token": http.token_answer(access_token=NEW_ACCESS, refresh_token=NEW_REFRESH,
                                                               drop=["refresh_expires_in"])},
                                   lambda w: corvane_user._request_access_token(w.user, w.session)),
    "authorisation code refused": ({"token": refused()},
                                   lambda w: corvane_user._request_access_token(
                                       w.user, w.session, grant_type="authorization_code", auth_code=AUTH_CODE)),
    "client secret not encodable": ({}, lambda w: (setattr(w.config, "client_secret", CLIENT_SECRET + "\ud800"),
                                                   corvane_user._request_access_token(w.user, w.session))),
    "linking": ({}, lambda w: corvane_user.user_linking(w.user)),
    "revocation refused": ({"revoke": refused()}, lambda w: corvane_user.revoke_refresh_token(w.user)),
    "account listing": ({}, lambda w: corvane_user.list_accounts(w.user)),
    "account listing refused": ({"accounts": refused(500)}, lambda w: corvane_user.list_accounts(w.user)),
    "account detail refused": ({"account": refused(404)}, lambda w: corvane_user.list_accounts(w.user)),
    "statements": ({}, lambda w: corvane_user.get_bank_statements(w.user)),
    "report listing refused": ({"reports": refused()}, lambda w: corvane_user.get_bank_statements(w.user)),
    "report download refused": ({"report": refused(403)}, lambda w: corvane_user.get_bank_statements(w.user)),
    "payment upload refused": ({"pain": refused()}, lambda w: corvane_pain._pain_request(w.pain_request())),
    "payment status refused": ({"pain_status": refused(404)},
                               lambda w: corvane_pain.refresh_state(w.pain_request(identifier="p1"))),
    "payment data damaged": ({}, lambda w: corvane_pain._pain_request(w.pain_request(data=b"PD94*b"))),
    "signature with a damaged key": ({}, lambda w: (setattr(w.key, "pem_key", damaged_pem_key(w)),
                                                    corvane_user._signature_headers(w.user, headers(), "", "get /x"))),
    "signature with an encrypted key": ({}, lambda w: (setattr(w.key, "pem_key", w.key_material.content_b64),
                                                       corvane_user.list_accounts(w.user))),
    "signature with a key in broken Base64": ({}, lambda w: (setattr(w.key, "pem_key", w.key_material.pem_key_b64[:-3]),
                                                             corvane_user.list_accounts(w.user))),
    "signing string not encodable": ({}, lambda w: corvane_user._signature_headers(
        w.user, {"Authorization": f"Bearer {ACCESS}\ud800"}, "", "get /x")),
    "message not encodable": ({}, lambda w: corvane_keys._corvane_connect_sign(w.key, f"{ACCESS}\udc00")),
    "request with a damaged key": ({}, lambda w: (setattr(w.key, "pem_key", damaged_pem_key(w)),
                                                  corvane_keys._generate_corvane_connect_csr(w.key, "/CN=x"))),
    "request with an encrypted key": ({}, lambda w: (setattr(w.key, "pem_key", w.key_material.content_b64),
                                                     corvane_keys._generate_corvane_connect_csr(w.key, "/CN=x"))),
    "key generation": ({}, lambda w: corvane_keys._generate_corvane_connect_private_key(
        w.key, "k", PASSPHRASE, 65537, 1024)),
    "passphrase too long": ({}, lambda w: corvane_keys._generate_corvane_connect_private_key(
        w.key, "k", PASSPHRASE * 60, 65537, 1024)),
    "passphrase as bytes": ({}, lambda w: corvane_keys._generate_corvane_connect_private_key(
        w.key, "k", PASSPHRASE.encode(), 65537, 1024)),
    "passphrase not encodable": ({}, lambda w: corvane_keys._generate_corvane_connect_private_key(
        w.key, "k", PASSPHRASE + "\ud800", 65537, 1024)),
    "passphrase with a bad key size": ({}, lambda w: corvane_keys._generate_corvane_connect_private_key(
        w.key, "k", PASSPHRASE, 65537, 512)),
}


def exception_texts(exc):
    """str() (and repr(), outside the UnicodeError family) of an exception
    and of every exception chained to it."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        yield str(exc)
        if not isinstance(exc, UnicodeError):
            yield repr(exc)
        exc = exc.__cause__ or exc.__context__


@pytest.mark.parametrize("name", SCENARIOS)
def test_no_secret_in_logs_or_exception_messages(name, caplog):
    overrides, call = SCENARIOS[name]
    world = secret_world(overrides)
    caplog.set_level(logging.DEBUG)
    texts = []
    try:
        call(world)
    except Exception as exc:  # noqa: BLE001 - the failure paths raise by design
        texts.extend(exception_texts(exc))
    for record in caplog.records:
        texts.append(record.getMessage())
        if record.exc_info:
            texts.append(logging.Formatter().formatException(record.exc_info))
    leaked = sorted({label for label, secret in all_secrets(world).items()
                     for text in texts if secret and secret in text})
    assert leaked == [], f"{name}: {leaked} shown in {texts!r:.500}"


@pytest.mark.thread_unsafe(reason="asserts the exact log records, and caplog gathers those of every thread")
def test_scenarios_reach_their_failure():
    """The failure scenarios do fail where they are meant to: a log record or
    an exception for each, so the test above looks at real messages."""
    quiet = {"token refresh", "linking", "account listing", "statements", "key generation"}
    for name, (overrides, call) in SCENARIOS.items():
        world = secret_world(overrides)
        logger = logging.getLogger("corvane_core")
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        logger.addHandler(handler)
        try:
            try:
                call(world)
            except Exception:  # noqa: BLE001
                raised = True
            else:
                raised = False
        finally:
            logger.removeHandler(handler)
        if name in quiet:
            assert not raised and not records, name
        else:
            assert raised or records, name
