"""The demo on the real Odoo: the whole life cycle of a Corvane Connect user,
run by the reference addon in Odoo 18 against the sandbox, through the web
client in the machine's chromium, with screenshots of what a person sees.

    python demo/odoo_demo.py --screenshots DIR

scripts/demo.sh starts PostgreSQL, Odoo with the addon in a fresh database
and the sandbox, and exports where they are (see odoo_web.Settings). Steps:
the company's signing key and its CSR (the form's buttons), the certificate
the bank issues for it, the KAV User linked on the consent page, its
accounts, its statements and their lines under the bank journal, a pain.001
payment sent and its status followed to a final state, and the revocation.
Each step prints what it did and how long it took; every signed request's
verdict at the sandbox is checked at the end. Exits non-zero on a failure,
with a screenshot of the page at that moment.
"""

from __future__ import annotations

import argparse
import base64
import datetime
import os
import sys
import time
import traceback
from decimal import Decimal

from sepaxml import SepaTransfer

import odoo_web as web

PAIN001_VERSION = "pain.001.001.03"
SIGNED_ENDPOINTS = {"accounts", "account", "account reports", "account report", "payment upload",
                    "payment status"}
TRANSFERS = [
    ("Brasserie Dupont", "BE68539007547034", "1250.00", "Invoice 2024-117"),
    ("Müller Maschinenbau GmbH", "DE89370400440532013000", "4380.55", "Order 55123"),
    ("Société d'Électricité du Nord", "FR1420041010050500013M02606", "312.40", "Contract 88-221"),
]


class DemoFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise DemoFailure(message)


def say(text=""):
    print(f"   {text}", flush=True)


class Demo:
    def __init__(self, settings, shots_dir, page, rpc, sandbox):
        self.settings, self.shots_dir, self.page, self.rpc, self.sandbox = settings, shots_dir, page, rpc, sandbox
        self.shots = []
        self.step_number = 0
        self.durations = []

    def step(self, title, action):
        self.step_number += 1
        print(f"\n== {self.step_number}. {title}", flush=True)
        t0 = time.monotonic()
        action()
        seconds = time.monotonic() - t0
        self.durations.append((title, seconds))
        say(f"done in {seconds:.1f} s")

    def shot(self, name, what, full_page=False):
        path = os.path.join(self.shots_dir, f"{name}.png")
        self.page.screenshot(path=path, full_page=full_page)
        self.shots.append((path, what))
        say(f"screenshot: {path} ({what})")

    # --- the steps -----------------------------------------------------------
    def sign_in(self):
        web.grant_full_accounting(self.rpc)
        activated = web.activate_currencies(self.rpc)
        self.config = web.make_configuration(self.rpc, self.settings, name="Corvane Connect sandbox")
        say(f"configuration {self.config} with the sandbox's client {self.settings.client_id!r};"
            f" {len(activated)} currencies of the bank's accounts activated")
        web.login(self.page, self.settings)
        say(f"signed in to {self.settings.odoo_url} as {self.settings.login!r} (database {self.settings.db})")

    def key_and_csr(self):
        page = self.page
        page.goto(f"{self.settings.odoo_url}/odoo/action-corvane_connect.action_corvane_connect_sign_certificate/new")
        web.wait_for(page, ".o_form_view .o_form_sheet", what="a new signing certificate")
        page.fill(".o_field_widget[name=name] input", "Company signing key")
        page.fill(".o_field_widget[name=subject] input", "/C=BE/O=Example Company SA/CN=Example Company signing key")
        web.click_header_button(page, "Generate Key")
        web.wait_for(page, ".o_form_view .o_statusbar_buttons button:has-text('Make Signing Request')",
                     what="the key on the form")
        self.cert = int(page.url.rstrip("/").rsplit("/", 1)[1])
        key = self.rpc.read_one("corvane.connect.sign.certificate", self.cert, ["private_key_id"])["private_key_id"]
        check(key, "no key record after 'Generate Key'")
        say(f"'Generate Key': key record {key[1]!r} (RSA, PEM encrypted with its passphrase)")
        web.click_header_button(page, "Make Signing Request")
        web.wait_for(page, ".o_field_widget[name=csr]:has-text('BEGIN CERTIFICATE REQUEST')", what="the CSR")
        say("'Make Signing Request': the CSR shows on the form")
        certified = self.sandbox.certify(self.rpc.read_one("corvane.connect.sign.certificate", self.cert,
                                                           ["csr"])["csr"])
        page.fill(".o_field_widget[name=certificate] textarea", certified["certificate"])
        page.fill(".o_field_widget[name=key_identifier] input", certified["keyId"])
        page.click(".o_form_button_save")
        web.wait_for(page, ".o_form_view .o_form_saved, .o_form_view:not(:has(.o_form_button_save:visible))",
                     what="the saved certificate")
        web.wait_idle(page)
        stored = self.rpc.read_one("corvane.connect.sign.certificate", self.cert, ["certificate", "key_identifier"])
        check(stored["key_identifier"] == certified["keyId"], f"the keyId was not saved: {stored}")
        say(f"the bank's certificate and keyId {certified['keyId']} pasted and saved")
        self.shot("signing-certificate", "the signing certificate with its key, CSR and certificate")

    def link(self):
        self.user = web.make_kav_user(self.rpc, self.settings, self.config, self.cert, name="Treasury")
        web.open_kav_user(self.page, self.settings, "Treasury")
        say(f"KAV User 'Treasury' ({self.user}) opened from the list: {web.statusbar_state(self.page)}")
        tab = web.link_kav_user(self.page, consent_shot=os.path.join(self.shots_dir, "consent.png"))
        self.shots.append((os.path.join(self.shots_dir, "consent.png"), "the sandbox's consent page"))
        say(f"screenshot: {self.shots[-1][0]} ({self.shots[-1][1]})")
        self.page.close()
        self.page = tab
        stored = self.rpc.read_one("corvane.connect.kav.user", self.user, ["state", "access_token_id"])
        check(stored["state"] == "activated", f"the KAV User is {stored['state']!r} after the consent")
        say(f"'Link with the Bank' -> consent page approved -> back on {tab.url}: {web.statusbar_state(tab)}")

    def accounts(self):
        shown = web.update_accounts(self.page)
        ids = self.rpc.read_one("corvane.connect.kav.user", self.user, ["kav_account_ids"])["kav_account_ids"]
        check(shown == len(ids) > 0, f"{shown} accounts shown, {len(ids)} linked")
        self.accounts_data = self.rpc("corvane.connect.account", "read", ids,
                                      ["acc_number", "acc_type", "bic", "holder_name", "currency_id", "description"])
        say(f"'Update Accounts': {len(ids)} accounts linked and shown on the form")
        self.shot("kav-user-accounts", "the linked KAV User with its accounts")

    def statements(self):
        rows = web.get_bank_statements(self.page)
        statements = self.rpc("account.bank.statement", "search_read", [],
                              ["name", "journal_id", "line_ids", "balance_start", "balance_end_real"], order="id")
        check(statements and rows.count() == len(statements),
              f"{rows.count()} statements listed, {len(statements)} in the database")
        lines = sum(len(st["line_ids"]) for st in statements)
        say(f"'Get Bank Statements': {len(statements)} statements with {lines} lines imported"
            f" on {len({st['journal_id'][0] for st in statements})} bank journals")
        self.shot("imported-statements", "the statements the button imported")
        statement = statements[-1]
        journal = statement["journal_id"][1].split(" (")[0]
        web.open_journal_statements(self.page, self.settings, journal)
        line_rows = web.open_statement(self.page, statement["name"])
        check(line_rows.count() == len(statement["line_ids"]),
              f"{line_rows.count()} lines shown, {len(statement['line_ids'])} in the database")
        say(f"dashboard -> journal {journal!r} -> statement {statement['name']}: {line_rows.count()} lines,"
            f" balance {statement['balance_start']:,.2f} -> {statement['balance_end_real']:,.2f}")
        self.shot("bank-statement", "an imported bank statement with its lines", full_page=True)
        lines = self.rpc("account.bank.statement.line", "read", statement["line_ids"], ["payment_ref", "amount"])
        dialog = web.open_first_line(self.page)
        text = dialog.inner_text()
        check(any(line["payment_ref"] in text for line in lines), "the line's dialog shows no label of the statement")
        say("its first line opened: label, partner, amount")
        self.shot("statement-line", "a line of that statement")
        web.close_dialog(self.page)

    def payment(self):
        debtor = next((acc for acc in self.accounts_data
                       if acc["acc_type"] == "iban" and acc["currency_id"] and acc["currency_id"][1] == "EUR"), None)
        check(debtor, "no EUR IBAN account to pay from")
        message_id, text = payment_file(debtor, TRANSFERS)
        total = sum(Decimal(t[2]) for t in TRANSFERS)
        pain = self.rpc("corvane.connect.pain.request", "create", {
            "name": f"{message_id}.xml", "kav_user_id": self.user,
            "data": base64.b64encode(text.encode("utf-8")).decode("ascii")})
        say(f"{PAIN001_VERSION} {message_id} made by sepaxml: {len(TRANSFERS)} transfers from"
            f" {debtor['acc_number']}, total {total:,.2f} EUR")
        page = self.page
        page.goto(f"{self.settings.odoo_url}/odoo/action-corvane_connect.action_corvane_connect_pain_request/{pain}")
        web.wait_for(page, ".o_form_view .o_form_sheet", what="the payment request")
        web.click_header_button(page, "Send to the Bank")
        web.wait_for(page, ".o_form_view .o_statusbar_buttons button:has-text('Refresh Status')",
                     what="the request's identifier")
        stored = self.rpc.read_one("corvane.connect.pain.request", pain, ["identifier", "state"])
        say(f"'Send to the Bank': request {stored['identifier']}, state {stored['state']}")
        last = stored["state"]
        for _ in range(40):
            if last in ("accepted", "rejected"):
                break
            page.wait_for_timeout(300)
            web.click_header_button(page, "Refresh Status")
            web.wait_idle(page)
            state = self.rpc.read_one("corvane.connect.pain.request", pain, ["state"])["state"]
            if state != last:
                say(f"'Refresh Status': {state}")
                last = state
        check(last == "accepted", f"the payment request ended {last!r}")
        web.wait_for(page, f".o_field_widget[name=state]:has-text('{last}'), "
                           f".o_field_widget[name=state] input", what="the final state on the form")
        self.shot("payment", "the payment request in its final state")

    def revoke(self):
        page = self.page
        web.open_action(page, self.settings, web.KAV_USER_ACTION, self.user)
        web.click_header_button(page, "Revoke")
        web.wait_statusbar(page, "Not linked")
        web.wait_idle(page)
        state = self.rpc.read_one("corvane.connect.kav.user", self.user, ["state"])["state"]
        check(state == "draft", f"the KAV User is {state!r} after the revocation")
        say("'Revoke': the service revoked the refresh token; the KAV User is no longer linked")

    def verdicts(self):
        entries = [e for e in self.sandbox.requests_since(0) if e["endpoint"] in SIGNED_ENDPOINTS]
        refused = [(e["target"], e["verdict"]) for e in entries if e["verdict"] != "passed"]
        check(entries and not refused, f"signed requests refused by the sandbox: {refused}")
        say(f"the sandbox verified the signature of all {len(entries)} signed requests")


def payment_file(debtor, transfers):
    """(message identifier, pain.001 text) of ``transfers`` from the debtor
    account, made by sepaxml as an accounting tool makes it."""
    execution_date = datetime.date.today() + datetime.timedelta(days=1)
    document = SepaTransfer({"name": debtor["holder_name"], "IBAN": debtor["acc_number"],
                             "BIC": debtor["bic"] or "GEBABEBB", "batch": True, "currency": "EUR"},
                            schema=PAIN001_VERSION)
    for index, (name, iban, amount, remittance) in enumerate(transfers, 1):
        document.add_payment({"name": name, "IBAN": iban, "amount": int(Decimal(amount) * 100),
                              "execution_date": execution_date, "description": remittance,
                              "endtoend_id": f"E2E-{index}"})
    return document.msg_id, document.export(validate=True).decode("utf-8")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--screenshots", default=os.path.join("build", "demo"), help="where the PNGs go")
    args = parser.parse_args(argv)
    os.makedirs(args.screenshots, exist_ok=True)
    settings = web.Settings.from_environment()
    rpc = web.OdooRpc(settings)
    sandbox = web.Sandbox(settings)
    t0 = time.monotonic()
    with web.chromium(settings, profile_root=os.path.join(args.screenshots, os.pardir, "browser")) as context:
        demo = Demo(settings, args.screenshots, web.first_page(context), rpc, sandbox)
        try:
            demo.step("Odoo: sign in to the web client; the service's configuration", demo.sign_in)
            demo.step("The company's signing key and its CSR, certified by the bank", demo.key_and_csr)
            demo.step("Link the KAV User on the bank's consent page", demo.link)
            demo.step("Update the accounts", demo.accounts)
            demo.step("Get the bank statements; one of them with its lines under the bank journal",
                      demo.statements)
            demo.step("A payment: pain.001 sent, its status followed to a final state", demo.payment)
            demo.step("Revoke the link", demo.revoke)
            demo.step("Signatures checked by the sandbox", demo.verdicts)
        except Exception:
            traceback.print_exc()
            failed = os.path.join(args.screenshots, "failure.png")
            try:
                demo.page.screenshot(path=failed, full_page=True)
                print(f"\nthe demo failed at step {demo.step_number}; the page then: {failed}", file=sys.stderr)
            except Exception as exc:
                print(f"\nthe demo failed at step {demo.step_number}; no screenshot: {exc}", file=sys.stderr)
            return 1
    print(f"\n== The life cycle ran in Odoo in {time.monotonic() - t0:.1f} s")
    for title, seconds in demo.durations:
        say(f"{seconds:6.1f} s  {title}")
    print("\n== Screenshots of the Odoo web client")
    for path, what in demo.shots:
        say(f"{path}  ({what})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
