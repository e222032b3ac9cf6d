"""A person's path through the Odoo web client: log in, open a KAV User, link
it on the bank's consent page and come back linked, update the accounts,
fetch the statements, and see them with their lines under the bank
journal. Each step checks the page and the database."""

import uuid

import odoo_web


def test_link_accounts_and_statements_through_the_web_client(settings, rpc, sandbox, browser):
    config = odoo_web.make_configuration(rpc, settings)
    cert = rpc("corvane.connect.sign.certificate", "create", {
        "name": "Company signing key", "subject": "/C=BE/O=Corvane Browser Test/CN=Browser test key"})
    rpc("corvane.connect.sign.certificate", "action_generate_key", [cert])
    rpc("corvane.connect.sign.certificate", "action_generate_csr", [cert])
    odoo_web.certify(rpc, sandbox, cert)
    name = f"Treasury {uuid.uuid4().hex[:8]}"
    user = odoo_web.make_kav_user(rpc, settings, config, cert, name=name)

    page = odoo_web.first_page(browser)
    odoo_web.login(page, settings)
    odoo_web.open_kav_user(page, settings, name)
    assert odoo_web.statusbar_state(page) == "Not linked"

    tab = odoo_web.link_kav_user(page)
    assert tab.url.endswith(f"/{user}")
    stored = rpc.read_one("corvane.connect.kav.user", user, ["state", "access_token_id"])
    assert stored["state"] == "activated" and stored["access_token_id"]

    shown = odoo_web.update_accounts(tab)
    accounts = rpc.read_one("corvane.connect.kav.user", user, ["kav_account_ids"])["kav_account_ids"]
    assert shown == len(accounts) > 1

    rows = odoo_web.get_bank_statements(tab)
    statements = rpc("account.bank.statement", "search_read", [], ["name", "journal_id", "line_ids",
                                                                   "balance_start", "balance_end_real"])
    assert statements, "no statement imported"
    assert rows.count() == len(statements)
    assert all(st["line_ids"] for st in statements)
