"""What the tests share: the sandbox the test command started (its URL in
CORVANE_SANDBOX_URL; corvane_core reads the same address from
CORVANE_TOLVEX_API_HOST_URL when it is imported), a certified signing key,
and helpers that create a test's own configuration and KAV Users and link
them through the sandbox's consent page."""

import os
import urllib.parse

import requests
from corvane_core import corvane_user

from odoo.tests import TransactionCase

TIMEOUT = 30
CLIENT_ID = os.environ.get("CORVANE_SANDBOX_CLIENT_ID", "sandbox-client")
CLIENT_SECRET = os.environ.get("CORVANE_SANDBOX_CLIENT_SECRET", "sandbox-secret")
SIGNED_ENDPOINTS = {"accounts", "account", "account reports", "account report", "payment upload",
                    "payment status"}


def sandbox_url():
    url = os.environ.get("CORVANE_SANDBOX_URL", "").rstrip("/")
    if not url:
        raise AssertionError("CORVANE_SANDBOX_URL is not set: the test command starts the sandbox and exports it")
    if str(corvane_user.TOLVEX_API_HOST_URL) != url:
        raise AssertionError(f"corvane_core talks to {corvane_user.TOLVEX_API_HOST_URL}, not to the sandbox at"
                             f" {url}: export CORVANE_TOLVEX_API_HOST_URL and CORVANE_TOLVEX_API_HOST before"
                             " the server starts")
    return url


class Sandbox:
    """The running sandbox, over HTTP."""

    def __init__(self, url):
        self.url = url
        self.http = requests.Session()

    def post(self, path, **kwargs):
        answer = self.http.post(self.url + path, timeout=TIMEOUT, **kwargs)
        answer.raise_for_status()
        return answer.json()

    def certify(self, csr_pem):
        return self.post("/_sandbox/certificates", data=csr_pem.encode("ascii"))

    def close_account(self, identifier, closed=True):
        self.post(f"/_sandbox/accounts/{urllib.parse.quote(identifier, safe='')}/{'close' if closed else 'reopen'}")

    def arm_fault(self, path, count=1):
        self.post("/_sandbox/faults", json={"path": path, "count": count})

    def requests_since(self, number):
        answer = self.http.get(self.url + "/_sandbox/requests", params={"since": number}, timeout=TIMEOUT)
        answer.raise_for_status()
        return answer.json()["requests"]

    def last_request_number(self):
        entries = self.requests_since(0)
        return max((entry["number"] for entry in entries), default=0)

    def consent(self, authorisation_url):
        """Approve the consent the authorisation URL asks for; the URL the
        bank then sends the browser to (the redirect URI with code and
        state)."""
        parts = urllib.parse.urlsplit(authorisation_url)
        url = self.url + parts.path + "?" + parts.query
        page = self.http.get(url, allow_redirects=False, timeout=TIMEOUT)
        if page.status_code != 302:
            assert page.status_code == 200, page.text
            request_id = page.text.split('name="request_id" value="', 1)[1].split('"', 1)[0]
            page = self.http.post(self.url + parts.path, data={"request_id": request_id, "decision": "approve"},
                                  allow_redirects=False, timeout=TIMEOUT)
            assert page.status_code == 302, page.text
        return page.headers["Location"]


class CorvaneCase(TransactionCase):
    """A company key certified by the sandbox (shared by the class), and
    per test: a configuration and KAV Users of its own."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sandbox = Sandbox(sandbox_url())
        cls.cert = cls.env["corvane.connect.sign.certificate"].create({
            "name": "Test signing certificate", "subject": "/C=BE/O=Corvane Test/CN=Test signing key"})
        cls.cert.action_generate_key()
        cls.cert.action_generate_csr()
        certified = cls.sandbox.certify(cls.cert.csr)
        cls.cert.write({"certificate": certified["certificate"], "key_identifier": certified["keyId"]})

    def make_config(self, **vals):
        return self.env["corvane.connect.config"].create({
            "name": "Sandbox", "state": "confirm", "client_identifier": CLIENT_ID,
            "client_secret": CLIENT_SECRET, **vals})

    def make_user(self, config=None, **vals):
        return self.env["corvane.connect.kav.user"].create({
            "name": "Treasury", "corvane_connect_config_id": (config or self.make_config()).id,
            "redirect_uri": "http://127.0.0.1/corvane_connect/redirect", "sign_cert_id": self.cert.id, **vals})

    def link(self, kav_user):
        """Link through the consent page; the redirect's code is exchanged
        the way the redirect route does it."""
        location = self.sandbox.consent(kav_user.action_link()["url"])
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)
        self.assertEqual(query["state"], [str(kav_user.id)])
        kav_user._complete_linking(query["code"][0])
        return kav_user

    def linked_user(self, **vals):
        return self.link(self.make_user(**vals))

    def assert_signed_requests_verified(self, since):
        entries = [entry for entry in self.sandbox.requests_since(since) if entry["endpoint"] in SIGNED_ENDPOINTS]
        self.assertTrue(entries, "no signed request reached the sandbox")
        refused = [(entry["target"], entry["verdict"]) for entry in entries if entry["verdict"] != "passed"]
        self.assertEqual(refused, [])
        return entries
