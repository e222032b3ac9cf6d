"""A person's path through the Odoo web client: log in, open a KAV User, link
it on the bank's consent page and come back linked, update the accounts,
fetch the statements, and see them with their lines under the bank
journal. Each step checks the page against the database."""

import re
import urllib.parse
import uuid

import pytest
import requests

import odoo_web


def money(value):
    """An amount as the web client shows it (without its currency)."""
    return f"{value:,.2f}"


def link_over_http(settings, rpc, sandbox, user):
    """Link ``user`` the way the browser does, with plain HTTP: the consent
    page approved at the sandbox, then the addon's redirect route called in
    a web session of the administrator."""
    web = requests.Session()
    answer = web.post(f"{settings.odoo_url}/web/session/authenticate", timeout=odoo_web.TIMEOUT, json={
        "jsonrpc": "2.0", "params": {"db": settings.db, "login": settings.login, "password": settings.password}})
    assert answer.ok and not answer.json().get("error"), answer.text[:500]
    url = rpc("corvane.connect.kav.user", "action_link", [user])["url"]
    parts = urllib.parse.urlsplit(url)
    page = sandbox.http.get(f"{sandbox.url}{parts.path}?{parts.query}", timeout=odoo_web.TIMEOUT)
    request_id = re.search(r'name="request_id" value="([^"]+)"', page.text).group(1)
    decision = sandbox.http.post(f"{sandbox.url}{parts.path}", data={"request_id": request_id, "decision": "approve"},
                                 allow_redirects=False, timeout=odoo_web.TIMEOUT)
    assert decision.status_code == 302, decision.text[:500]
    back = web.get(decision.headers["Location"], allow_redirects=False, timeout=odoo_web.TIMEOUT)
    assert back.status_code in (302, 303), back.text[:500]
    assert rpc.read_one("corvane.connect.kav.user", user, ["state"])["state"] == "activated"


class SpentTokenSent(AssertionError):
    """The service refused a refresh token the operation had spent itself."""


def test_a_rotated_token_outlives_a_cache_reset_in_the_same_operation(settings, rpc, sandbox):
    """Runs before the path below, while the fresh database still has the
    bank's currencies inactive: importing the first statement of a EUR
    account activates EUR, which makes Odoo invalidate every cache of the
    transaction, after the operation has rotated the refresh token at least
    once (the service rotates it at every refresh). The operation must not
    send a spent refresh token afterwards."""
    inactive = rpc("res.currency", "search", [("name", "in", ["EUR", "GBP"]), ("active", "=", False)],
                   context={"active_test": False})
    if not inactive:
        pytest.skip("the bank's currencies are active already: nothing resets the caches")
    odoo_web.grant_full_accounting(rpc)
    config = odoo_web.make_configuration(rpc, settings, name="Sandbox (currencies inactive)")
    cert = rpc("corvane.connect.sign.certificate", "create", {
        "name": "Company signing key (cache reset)", "subject": "/C=BE/O=Corvane Browser Test/CN=Cache reset key"})
    rpc("corvane.connect.sign.certificate", "action_generate_key", [cert])
    rpc("corvane.connect.sign.certificate", "action_generate_csr", [cert])
    odoo_web.certify(rpc, sandbox, cert)
    user = odoo_web.make_kav_user(rpc, settings, config, cert, name=f"Cache reset {uuid.uuid4().hex[:8]}")
    link_over_http(settings, rpc, sandbox, user)
    rpc("corvane.connect.kav.user", "action_list_accounts", [user])
    try:
        rpc("corvane.connect.kav.user", "action_get_bank_statements", [user])
    except odoo_web.JourneyError as exc:
        if "refresh token was already used" in str(exc):
            raise SpentTokenSent(str(exc)) from exc
        raise
    assert rpc("account.bank.statement", "search_count", [])
    # The path below lists the same accounts' reports: the ones recorded here
    # would be its resume point, and it would find nothing left to import.
    rpc("corvane.connect.account.report", "unlink", rpc("corvane.connect.account.report", "search", []))


def test_link_accounts_and_statements_through_the_web_client(settings, rpc, sandbox, browser):
    odoo_web.grant_full_accounting(rpc)
    odoo_web.activate_currencies(rpc)
    config = odoo_web.make_configuration(rpc, settings)
    cert = rpc("corvane.connect.sign.certificate", "create", {
        "name": "Company signing key", "subject": "/C=BE/O=Corvane Browser Test/CN=Browser test key"})
    rpc("corvane.connect.sign.certificate", "action_generate_key", [cert])
    rpc("corvane.connect.sign.certificate", "action_generate_csr", [cert])
    odoo_web.certify(rpc, sandbox, cert)
    name = f"Treasury {uuid.uuid4().hex[:8]}"
    user = odoo_web.make_kav_user(rpc, settings, config, cert, name=name)
    before = set(rpc("account.bank.statement", "search", []))

    # log in, open the KAV User from the list
    page = odoo_web.first_page(browser)
    odoo_web.login(page, settings)
    odoo_web.open_kav_user(page, settings, name)
    assert odoo_web.statusbar_state(page) == "Not linked"

    # link it: the consent page in a new tab, back on the form, linked
    tab = odoo_web.link_kav_user(page)
    assert tab.url.endswith(f"/{user}"), tab.url
    assert odoo_web.field_text(tab, "name") == name
    stored = rpc.read_one("corvane.connect.kav.user", user, ["state", "access_token_id"])
    assert stored["state"] == "activated" and stored["access_token_id"]

    # the accounts: one row on the form for each account linked in the database
    shown = odoo_web.update_accounts(tab)
    account_ids = rpc.read_one("corvane.connect.kav.user", user, ["kav_account_ids"])["kav_account_ids"]
    assert shown == len(account_ids) > 1
    numbers = [acc["acc_number"] for acc in rpc("corvane.connect.account", "read", account_ids, ["acc_number"])]
    rows_text = odoo_web.field_rows(tab, "kav_account_ids").all_inner_texts()
    assert sorted(n for n in numbers if any(n in text for text in rows_text)) == sorted(numbers)

    # the statements: the list the button opens holds exactly the ones imported
    rows = odoo_web.get_bank_statements(tab)
    statements = rpc("account.bank.statement", "search_read", [("id", "not in", list(before))],
                     ["name", "journal_id", "line_ids", "balance_start", "balance_end_real"], order="id")
    assert statements, "no statement imported"
    assert rows.count() == len(statements)
    assert all(st["line_ids"] for st in statements), "a statement without lines"
    listed = rows.all_inner_texts()
    for st in statements:
        assert any(st["name"] in text and money(st["balance_end_real"]) in text for text in listed), st["name"]

    # under the bank journal: dashboard, the journal's card, its statements, one with its lines
    statement = statements[0]
    journal_id, journal_name = statement["journal_id"]
    journal_statements = [st for st in statements if st["journal_id"][0] == journal_id]
    journal_rows = odoo_web.open_journal_statements(tab, settings, journal_name.split(" (")[0])
    assert journal_rows.count() >= len(journal_statements)
    line_rows = odoo_web.open_statement(tab, statement["name"])
    assert line_rows.count() == len(statement["line_ids"])
    assert money(statement["balance_start"]) in odoo_web.field_text(tab, "balance_start")
    assert money(statement["balance_end_real"]) in odoo_web.field_text(tab, "balance_end_real")
    lines = rpc("account.bank.statement.line", "read", statement["line_ids"], ["payment_ref", "amount"])
    dialog = odoo_web.open_first_line(tab)
    text = dialog.inner_text()
    assert any(line["payment_ref"] in text and money(abs(line["amount"])) in text for line in lines), text[:500]
    odoo_web.close_dialog(tab)
