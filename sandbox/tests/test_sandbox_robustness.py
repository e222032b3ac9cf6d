"""What the sandbox does with requests it cannot parse, with secrets in what
it answers and shows, and with command-line options out of range: a 4xx
that says what is wrong and a server that goes on serving, tokens
shortened where they are values and prose left alone, argparse's own
messages."""

from __future__ import annotations

import socket

import pytest

from corvane_sandbox import inspector
from corvane_sandbox.__main__ import main
from sandbox_testing import TIMEOUT

TOKEN = "/corvane-connect/oauth2/token"
AUTH = "/auth/realms/corvane/protocol/openid-connect/auth"


def exchange(sandbox, request):
    """Send ``request`` (bytes) over a fresh connection; (status, body) of
    the answer, or (None, b"") when the connection ended without one."""
    with socket.create_connection(("127.0.0.1", sandbox.port), timeout=TIMEOUT) as connection:
        connection.sendall(request)
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = connection.recv(65536)
            if not chunk:
                return None, b""
            received += chunk
        head, _, body = received.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        while len(body) < int(headers["Content-Length"]):
            chunk = connection.recv(65536)
            if not chunk:
                break
            body += chunk
    return int(lines[0].split()[1]), body


def request(method, target, headers=(), body=b""):
    lines = [f"{method} {target} HTTP/1.1".encode("latin-1"), b"Host: 127.0.0.1", *headers]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def consent(redirect_uri):
    return (f"{AUTH}?client_id=sandbox-client&redirect_uri={redirect_uri}&response_type=code&scope=AI"
            "&state=7")


def certificates(body):
    return request("POST", "/_sandbox/certificates", [b"Content-Type: application/json",
                                                      f"Content-Length: {len(body)}".encode()], body)


@pytest.mark.parametrize("raw, status, phrase", [
    # "²" in Latin-1, as headers are read: str.isdigit() takes it for a digit.
    (request("POST", TOKEN, [b"Content-Length: \xb2"]), 400, b"is not a number of at most 18 ASCII digits"),
    (request("POST", TOKEN, [b"Content-Length: " + b"7" * 5000]), 400, b"(5000 characters)"),
    (request("POST", TOKEN, [b"Content-Length: 1" + b"0" * 20]), 400, b"is not a number"),
    (request("GET", consent("https://odoo.example.com/cb%E2%82%AC")), 400, b"outside ASCII"),
    (request("GET", consent("https://odoo.example.com/caf%E9")), 400, b"outside ASCII"),
    (request("GET", "/_sandbox/?open=%C2%B2"), 400, b"open must be a request number"),
    (request("GET", "/_sandbox/?open=" + "9" * 5000), 400, b"open must be a request number"),
    (request("GET", "/_sandbox/requests?since=%C2%B2"), 400, b"since must be a request number"),
    (certificates(b'{"csr": 5}'), 400, b"must be PEM text, got a int"),
    (certificates(b'{"csr": "\\ud800"}'), 400, b"outside ASCII"),
])
def test_a_malformed_request_gets_a_4xx_and_the_server_serves_on(sandbox, raw, status, phrase):
    answer = exchange(sandbox, raw)
    assert answer[0] == status and phrase in answer[1], answer
    assert exchange(sandbox, request("GET", "/_sandbox/ca.pem"))[0] == 200


def test_an_answer_header_http_cannot_carry_becomes_a_500(sandbox, monkeypatch):
    # A fault of the sandbox's own: still an answer, and the server serves on.
    monkeypatch.setattr(sandbox.oauth, "decide", lambda request_id, approve: (None, "https://odoo.example.com/€"))
    status, body = exchange(sandbox, request("GET", consent("https://odoo.example.com/cb")))
    assert status == 500 and b"outside Latin-1" in body
    assert exchange(sandbox, request("GET", "/_sandbox/ca.pem"))[0] == 200


def test_a_refusal_carries_the_bearer_token_shortened(client):
    refused = client.get("/corvane-connect/accounts", host="api.tolvex.com")
    assert refused.status_code == 401 and refused.json()["check"] == "signature"
    assert client.access_token not in refused.text
    assert f"authorization: Bearer {client.access_token[:6]}…{client.access_token[-4:]}" in refused.json()[
        "signing_string"]


@pytest.mark.parametrize("text", [
    "the request has no Authorization header (Bearer access token)",
    "the request has no Authorization header (HTTP Basic with the client identifier and secret)",
    'Bearer realm="corvane-sandbox", error="invalid_token"',
    '{"token_type": "Bearer", "expires_in": 300}',
])
def test_masking_leaves_prose_alone(text):
    assert inspector.mask_secrets(text) == text


@pytest.mark.parametrize("text, secret", [
    ("(request-target): get /x\nauthorization: Bearer eyJhbGciOiJub25lIn0.abc", "eyJhbGciOiJub25lIn0.abc"),
    ('{"signing_string": "host: h\\nauthorization: Bearer tok-1234567890abcdef"}', "tok-1234567890abcdef"),
    ('{"access_token": "a1b2c3d4e5f6g7h8", "token_type": "Bearer"}', "a1b2c3d4e5f6g7h8"),
    ("grant_type=refresh_token&refresh_token=r-0123456789abcdef", "r-0123456789abcdef"),
    ("https://odoo.example.com/cb?code=c-0123456789abcdef&state=7", "c-0123456789abcdef"),
])
def test_masking_shortens_values(text, secret):
    masked = inspector.mask_secrets(text)
    assert secret not in masked and f"{secret[:6]}…{secret[-4:]}" in masked


@pytest.mark.parametrize("value, shown", [
    ("Bearer tok-1234567890abcdef", "Bearer tok-12…cdef"),
    ("Basic c2FuZGJveC1jbGllbnQ6c2FuZGJveC1zZWNyZXQ=", "Basic c2FuZG…ZXQ="),
    ("Bearer short", "Bearer *****"),
])
def test_an_authorization_header_is_shown_shortened(value, shown):
    assert inspector.mask_header("Authorization", value) == shown


def test_the_inspector_shows_help_text_as_written(sandbox, http):
    refused = http.post(sandbox.url + TOKEN, data={"grant_type": "refresh_token"}, timeout=TIMEOUT)
    assert refused.status_code == 401
    sentence = refused.json()["error_description"]
    assert "HTTP Basic with the" in sentence
    shown = http.get(sandbox.url + "/_sandbox/requests", timeout=TIMEOUT).json()["requests"][-1]
    assert sentence in shown["response_excerpt"]


@pytest.mark.parametrize("argv, phrase", [
    (["--port", "80000"], "argument --port: 80000 is out of range: it must be at least 0 and at most 65535"),
    (["--port", "-1"], "argument --port: -1 is out of range"),
    (["--port", "9" * 5000], "argument --port: '99999999999999999999… (5000 characters)' is not a whole number"),
    (["--accounts", "0"], "argument --accounts: 0 is out of range: it must be at least 1"),
    (["--accounts", "2", "--reporting-accounts", "5"], "argument --reporting-accounts: 5 is out of range"),
    (["--report-days", "-1"], "argument --report-days: -1 is out of range"),
    (["--payment-step", "0"], "argument --payment-step: 0 is out of range: it must be greater than 0"),
    (["--payment-step", "nan"], "argument --payment-step: 'nan' is not a finite number"),
])
def test_options_out_of_range_are_named(capsys, argv, phrase):
    with pytest.raises(SystemExit) as exited:
        main(argv)
    assert exited.value.code == 2
    error = capsys.readouterr().err
    assert error.startswith("usage: corvane-sandbox") and phrase in error and "Traceback" not in error
