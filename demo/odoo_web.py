"""A person's path through the Odoo web client with the reference addon, in
the machine's chromium steered by Playwright: what the browser test
(tests/browser) checks and what the demo on the real Odoo (odoo_demo.py)
shows.

Settings come from the environment the scripts export: ODOO_URL, ODOO_DB,
ODOO_LOGIN, ODOO_PASSWORD (Odoo's HTTP server and its administrator),
CORVANE_SANDBOX_URL with CORVANE_SANDBOX_CLIENT_ID and
CORVANE_SANDBOX_CLIENT_SECRET (the sandbox), CHROMIUM (the browser's
executable). Set-up data that a person would have typed once (the
configuration, a KAV User) goes through Odoo's JSON-RPC as the
administrator; every operation of the service is a click on the addon's
buttons.
"""

from __future__ import annotations

import contextlib
import itertools
import os
import re
import shutil
import tempfile
import time
import urllib.parse
from dataclasses import dataclass

import requests
from playwright.sync_api import Page, sync_playwright

# The flags that keep Debian's chromium off the network and out of the
# machine's own profile (the profile is a fresh directory per run).
CHROMIUM_FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--no-first-run"]
VIEWPORT = {"width": 1280, "height": 800}
TIMEOUT = 30  # seconds, for an answer of a server or a change on the page
KAV_USER_ACTION = "corvane_connect.action_corvane_connect_kav_user"
REDIRECT_PATH = "/corvane_connect/redirect"
# The bank's authorisation servers (production, and test mode's): the modules
# send the browser there to link a user. In these runs the sandbox answers in
# their place, as its README says: same path and query, the sandbox's scheme
# and host.
AUTH_SERVERS = ("https://auth.corvane.com", "https://auth.beta.corvane.com")


class JourneyError(AssertionError):
    """The page did not show what the path expects (or showed Odoo's error
    dialog instead)."""


@dataclass(frozen=True)
class Settings:
    odoo_url: str
    db: str
    login: str
    password: str
    sandbox_url: str
    client_id: str
    client_secret: str
    chromium: str

    @classmethod
    def from_environment(cls):
        def need(name):
            value = os.environ.get(name, "")
            if not value:
                raise JourneyError(f"{name} is not set: scripts/browser_tests.sh and scripts/demo.sh export it")
            return value
        return cls(odoo_url=need("ODOO_URL").rstrip("/"), db=need("ODOO_DB"),
                   login=os.environ.get("ODOO_LOGIN", "admin"), password=os.environ.get("ODOO_PASSWORD", "admin"),
                   sandbox_url=need("CORVANE_SANDBOX_URL").rstrip("/"), client_id=need("CORVANE_SANDBOX_CLIENT_ID"),
                   client_secret=need("CORVANE_SANDBOX_CLIENT_SECRET"),
                   chromium=os.environ.get("CHROMIUM") or shutil.which("chromium") or "chromium")


class OdooRpc:
    """Odoo's external JSON-RPC API, as one user."""

    def __init__(self, settings):
        self.settings = settings
        self.http = requests.Session()
        self._ids = itertools.count(1)
        self.uid = self._call("common", "login", settings.db, settings.login, settings.password)
        if not self.uid:
            raise JourneyError(f"Odoo refused the login {settings.login!r} on {settings.db!r}")

    def _call(self, service, method, *args):
        answer = self.http.post(f"{self.settings.odoo_url}/jsonrpc", timeout=TIMEOUT, json={
            "jsonrpc": "2.0", "method": "call", "id": next(self._ids),
            "params": {"service": service, "method": method, "args": list(args)}})
        answer.raise_for_status()
        body = answer.json()
        if body.get("error"):
            data = body["error"].get("data", {})
            raise JourneyError(f"Odoo answered {service}.{method} with {data.get('name')}: {data.get('message')}")
        return body["result"]

    def __call__(self, model, method, *args, **kwargs):
        return self._call("object", "execute_kw", self.settings.db, self.uid, self.settings.password,
                          model, method, list(args), kwargs)

    def read_one(self, model, record_id, fields):
        records = self(model, "read", [record_id], fields)
        if not records:
            raise JourneyError(f"no {model} record {record_id}")
        return records[0]


class Sandbox:
    """The sandbox's test controls that a bank would do out of band."""

    def __init__(self, settings):
        self.url = settings.sandbox_url
        self.http = requests.Session()

    def certify(self, csr_pem):
        answer = self.http.post(f"{self.url}/_sandbox/certificates", data=csr_pem.encode("ascii"), timeout=TIMEOUT)
        answer.raise_for_status()
        return answer.json()

    def requests_since(self, number):
        answer = self.http.get(f"{self.url}/_sandbox/requests", params={"since": number}, timeout=TIMEOUT)
        answer.raise_for_status()
        return answer.json()["requests"]


@contextlib.contextmanager
def chromium(settings, profile_root=None):
    """A browser context of the machine's chromium with a fresh profile,
    removed afterwards."""
    if profile_root:
        os.makedirs(profile_root, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="profile-", dir=profile_root)
    try:
        with sync_playwright() as playwright:
            context = playwright.chromium.launch_persistent_context(
                profile, executable_path=settings.chromium, headless=True, args=CHROMIUM_FLAGS,
                viewport=VIEWPORT, locale="en-US", timezone_id="UTC")
            context.set_default_timeout(TIMEOUT * 1000)
            route_to_sandbox(context, settings.sandbox_url)
            try:
                yield context
            finally:
                context.close()
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def first_page(context):
    """The tab the browser opened with its profile."""
    return context.pages[0] if context.pages else context.new_page()


def route_to_sandbox(context, sandbox_url):
    """Every request of the browser to the bank's authorisation servers
    (the consent page and its form) goes to the sandbox instead; its answer,
    a redirect included, goes back to the browser as it is."""
    def forward(route):
        parts = urllib.parse.urlsplit(route.request.url)
        target = sandbox_url + parts.path + (f"?{parts.query}" if parts.query else "")
        headers = {k: v for k, v in route.request.headers.items() if k.lower() != "host"}
        route.fulfill(response=route.fetch(url=target, headers=headers, max_redirects=0))
    for server in AUTH_SERVERS:
        context.route(f"{server}/**", forward)


# --- the web client ----------------------------------------------------------

def wait_for(page: Page, selector, timeout=TIMEOUT, what=None):
    """Wait until ``selector`` shows on the page; an error dialog of Odoo's
    shown meanwhile ends the wait with its text."""
    deadline = time.monotonic() + timeout
    target = page.locator(selector)
    while True:
        error = page.locator(".o_error_dialog, .o_dialog .modal-content:has(.modal-title:text-matches('error', 'i'))")
        if error.count():
            raise JourneyError(f"Odoo showed an error while waiting for {what or selector}:"
                               f" {error.first.inner_text()[:1500]}")
        if target.count() and target.first.is_visible():
            return target
        if time.monotonic() > deadline:
            raise JourneyError(f"{what or selector} did not show within {timeout} s on {page.url}")
        page.wait_for_timeout(100)


def wait_idle(page: Page):
    """Wait until the web client has no RPC in flight (Odoo blocks the UI
    with its loading indicator meanwhile)."""
    page.wait_for_timeout(150)
    wait_for(page, "body:not(:has(.o_loading_indicator)):not(:has(.o_blockUI))", what="the end of loading")


def login(page: Page, settings):
    page.goto(f"{settings.odoo_url}/web/login")
    page.fill("input[name=login]", settings.login)
    page.fill("input[name=password]", settings.password)
    page.click("form.oe_login_form button[type=submit]")
    wait_for(page, ".o_main_navbar", what="the web client after the login")


def open_action(page: Page, settings, action, record_id=None):
    path = f"/odoo/action-{action}" + (f"/{record_id}" if record_id else "")
    page.goto(settings.odoo_url + path)
    wait_for(page, ".o_form_view .o_form_sheet" if record_id else ".o_list_view, .o_kanban_view",
             what=f"the view of {action}")
    wait_idle(page)


def click_header_button(page: Page, label):
    button = wait_for(page, f".o_form_view .o_statusbar_buttons button:has-text('{label}')",
                      what=f"the button '{label}'").first
    button.click()


def statusbar_state(page: Page):
    return page.locator(".o_form_view .o_statusbar_status .o_arrow_button_current").first.inner_text().strip()


def wait_statusbar(page: Page, label):
    wait_for(page, f".o_form_view .o_statusbar_status .o_arrow_button_current:has-text('{label}')",
             what=f"the status '{label}'")


def field_rows(page: Page, field):
    """The rows of an x2many field on the form."""
    return page.locator(f".o_form_view .o_field_widget[name={field}] .o_data_row")


def wait_rows(page: Page, field, at_least=1):
    deadline = time.monotonic() + TIMEOUT
    while field_rows(page, field).count() < at_least:
        wait_for(page, ".o_form_view", what=f"the form with {field}")
        if time.monotonic() > deadline:
            raise JourneyError(f"the field {field} shows {field_rows(page, field).count()} rows, expected"
                               f" at least {at_least}")
        page.wait_for_timeout(100)
    return field_rows(page, field)


def list_rows(page: Page):
    return page.locator(".o_action_manager .o_list_view .o_list_table tbody .o_data_row")


def field_text(page: Page, field):
    """What a field of the form shows: its input's value when it is editable."""
    widget = page.locator(f".o_form_view .o_field_widget[name={field}]").first
    editable = widget.locator("input, textarea")
    if editable.count():
        return editable.first.input_value().strip()
    return widget.inner_text().strip()


def screenshot(page: Page, path):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    page.screenshot(path=path)
    return path


# --- set-up a person makes once ------------------------------------------------

def grant_full_accounting(rpc):
    """Give the logged-in user Odoo's "Show Full Accounting Features"
    (account.group_account_user), which creating bank statements needs in
    Community: an administrator of invoicing alone may not import them."""
    _, group = rpc("ir.model.data", "check_object_reference", "account", "group_account_user")
    rpc("res.users", "write", [rpc.uid], {"groups_id": [(4, group)]})


def activate_currencies(rpc, codes=("EUR", "GBP", "USD")):
    """Activate the currencies of the sandbox's accounts, as a company
    holding accounts in them has done. (Activating one later, during a
    statement import, makes Odoo drop every cache of the transaction: the
    reference addon then loses the token it rotated in that operation;
    see the browser test's note.)"""
    ids = rpc("res.currency", "search", [("name", "in", list(codes)), ("active", "=", False)],
              context={"active_test": False})
    if ids:
        rpc("res.currency", "write", ids, {"active": True})
    return ids


def make_configuration(rpc, settings, name="Corvane Connect sandbox"):
    return rpc("corvane.connect.config", "create", {
        "name": name, "client_identifier": settings.client_id, "client_secret": settings.client_secret,
        "state": "confirm"})


def certify(rpc, sandbox, certificate_id):
    """Have the sandbox's certificate authority certify the CSR on the
    record and store the certificate and its keyId on it, as an accountant
    would paste them from the bank's answer."""
    csr = rpc.read_one("corvane.connect.sign.certificate", certificate_id, ["csr"])["csr"]
    if not csr or "CERTIFICATE REQUEST" not in csr:
        raise JourneyError(f"the signing certificate {certificate_id} holds no CSR: {csr!r}")
    certified = sandbox.certify(csr)
    rpc("corvane.connect.sign.certificate", "write", [certificate_id], {
        "certificate": certified["certificate"], "key_identifier": certified["keyId"]})
    return certified


def make_kav_user(rpc, settings, config_id, certificate_id, name="Treasury"):
    return rpc("corvane.connect.kav.user", "create", {
        "name": name, "corvane_connect_config_id": config_id, "sign_cert_id": certificate_id,
        "redirect_uri": settings.odoo_url + REDIRECT_PATH})


# --- the person's path -----------------------------------------------------------

def open_kav_user(page: Page, settings, name):
    """From the list of KAV Users, open the one named ``name``."""
    open_action(page, settings, KAV_USER_ACTION)
    wait_for(page, f".o_list_view .o_data_row:has-text('{name}')", what=f"the KAV User {name} in the list").first.click()
    wait_for(page, ".o_form_view .o_form_sheet", what=f"the form of {name}")
    wait_idle(page)


def link_kav_user(page: Page, consent_shot=None):
    """Click to link the open KAV User; approve on the sandbox's consent
    page, which the web client opens in a new tab; that tab comes back to
    Odoo through the addon's redirect route, on the KAV User's form. Returns
    the tab."""
    with page.context.expect_page() as new_tab:
        click_header_button(page, "Link with the Bank")
    consent = new_tab.value
    consent.wait_for_load_state()
    wait_for(consent, "button#approve", what="the sandbox's consent page")
    heading = consent.locator("h1").first.inner_text()
    if "Link your bank accounts" not in heading:
        raise JourneyError(f"the consent page says {heading!r}")
    if consent_shot:
        screenshot(consent, consent_shot)
    consent.click("button#approve")
    consent.wait_for_url(re.compile(rf"/odoo/action-{re.escape(KAV_USER_ACTION)}/\d+"), timeout=TIMEOUT * 1000)
    wait_for(consent, ".o_form_view .o_form_sheet", what="the KAV User's form after the redirect")
    wait_statusbar(consent, "Linked")
    wait_idle(consent)
    return consent


def update_accounts(page: Page):
    click_header_button(page, "Update Accounts")
    rows = wait_rows(page, "kav_account_ids")
    wait_idle(page)
    return rows.count()


def get_bank_statements(page: Page):
    """Click "Get Bank Statements": the web client shows the statements
    imported."""
    click_header_button(page, "Get Bank Statements")
    wait_for(page, ".o_breadcrumb:has-text('Imported Bank Statements')", timeout=TIMEOUT * 2,
             what="the list of imported statements")
    wait_for(page, ".o_list_view", what="the statement list")
    wait_idle(page)
    return list_rows(page)


def open_journal_statements(page: Page, settings, journal_name):
    """From the accounting dashboard, the bank journal's card, "Transactions":
    the journal's bank statements."""
    page.goto(f"{settings.odoo_url}/odoo/action-account.open_account_journal_dashboard_kanban")
    card = wait_for(page, f".o_kanban_record:has-text('{journal_name}'):has(button:has-text('Transactions'))",
                    what=f"the card of the journal {journal_name}").first
    card.locator("button:has-text('Transactions')").first.click()
    wait_for(page, ".o_breadcrumb:has-text('Bank Statements') .o_last_breadcrumb_item, "
                   ".o_breadcrumb .active:has-text('Bank Statements')", what="the journal's statements")
    wait_for(page, ".o_list_view .o_data_row", what="a statement of the journal")
    wait_idle(page)
    return list_rows(page)


def open_statement(page: Page, name):
    """Open the statement ``name`` from the list: its form with its lines."""
    wait_for(page, f".o_list_view .o_data_row:has-text('{name}')", what=f"the statement {name}").first.click()
    wait_for(page, ".o_form_view .o_form_sheet", what=f"the form of {name}")
    wait_idle(page)
    return field_rows(page, "line_ids")


def open_first_line(page: Page):
    """Open the first statement line of the statement's form: a dialog with
    its label, amount and partner."""
    field_rows(page, "line_ids").first.locator("td.o_data_cell").first.click()
    dialog = wait_for(page, ".modal .o_form_view", what="the statement line's dialog").first
    wait_idle(page)
    return dialog


def close_dialog(page: Page):
    page.locator(".modal .btn-close").first.click()
    page.wait_for_timeout(200)
