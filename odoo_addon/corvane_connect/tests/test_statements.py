import base64
import xml.etree.ElementTree as ET
from decimal import Decimal

from odoo.exceptions import UserError
from odoo.tests import tagged

from .common import CorvaneCase

NS = {"c": "urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"}


def booked(camt_bytes):
    """Opening and closing booked balances and the signed entry amounts of
    a CAMT.053 file with one statement, read here with ElementTree."""
    stmt = ET.fromstring(camt_bytes).find("c:BkToCstmrStmt/c:Stmt", NS)

    def signed(element):
        amount = Decimal(element.find("c:Amt", NS).text)
        return amount if element.find("c:CdtDbtInd", NS).text == "CRDT" else -amount

    balances = {b.find("c:Tp/c:CdOrPrtry/c:Cd", NS).text: signed(b) for b in stmt.findall("c:Bal", NS)}
    return balances["OPBD"], balances["CLBD"], [signed(e) for e in stmt.findall("c:Ntry", NS)]


@tagged("post_install", "-at_install")
class TestStatements(CorvaneCase):

    def test_statements_are_imported_once_with_the_files_balances(self):
        user = self.linked_user()
        user.action_list_accounts()
        since = self.sandbox.last_request_number()
        action = user.action_get_bank_statements()
        entries = self.assert_signed_requests_verified(since)
        statements = self.env["account.bank.statement"].search(action["domain"])
        reports = self.env["corvane.connect.account.report"].search([])
        self.assertTrue(reports)
        self.assertEqual(len(statements), len(reports))
        self.assertEqual(sorted(e["target"] for e in entries if e["endpoint"] == "account report"),
                         sorted(f"/corvane-connect/account-reports/{r.report_identifier}" for r in reports))
        for report in reports:
            statement_file = report.corvane_connect_file_id
            self.assertEqual(statement_file.state, "processed")
            self.assertFalse(report.downloadable)
            self.assertEqual(len(report.corvane_connect_account_ids), 1)
            self.assertIn(report.corvane_connect_account_ids, user.kav_account_ids)
            [statement] = statement_file.bank_statement_ids
            opening, closing, amounts = booked(base64.b64decode(statement_file.data))
            self.assertEqual(statement.currency_id.compare_amounts(statement.balance_start, float(opening)), 0)
            self.assertEqual(statement.currency_id.compare_amounts(statement.balance_end_real, float(closing)), 0)
            self.assertEqual(statement.currency_id.compare_amounts(statement.balance_end, float(closing)), 0)
            self.assertEqual(sorted(statement.line_ids.mapped("amount")), sorted(float(a) for a in amounts))
            self.assertTrue(statement.is_complete and statement.is_valid)
            self.assertEqual(statement.journal_id.type, "bank")
            self.assertEqual(statement.journal_id, report.corvane_connect_account_ids.journal_id)
            self.assertTrue(all(line.move_id.state == "posted" for line in statement.line_ids))

        # the next run resumes after the newest report recorded: nothing new
        newest = reports[0]  # ordered newest first
        since = self.sandbox.last_request_number()
        action = user.action_get_bank_statements()
        self.assertFalse(self.env["account.bank.statement"].search(action["domain"]))
        listing = [e["target"] for e in self.assert_signed_requests_verified(since)]
        self.assertEqual(listing, [f"/corvane-connect/account-reports?offset=0&size=20&after={newest.report_identifier}"])
        self.assertEqual(self.env["corvane.connect.account.report"].search([]), reports)

    def test_a_report_of_no_known_account_is_refused_and_nothing_kept(self):
        # the accounts were never listed: the import cannot tell the bank
        # journal, so the operation fails and everything it recorded is
        # rolled back
        user = self.linked_user()
        since = self.sandbox.last_request_number()
        with self.assertRaises(UserError) as caught:  # rolls back to a savepoint, as a request would
            user.action_get_bank_statements()
        self.assertIn("No bank account of the report", str(caught.exception))
        self.assertFalse(self.env["corvane.connect.account.report"].search([]))
        self.assertFalse(self.env["corvane.connect.statement.file"].search([]))
        self.assertFalse(self.env["account.bank.statement"].search([("name", "like", "CAMT053_")]))
        listings = [e["target"] for e in self.assert_signed_requests_verified(since) if e["endpoint"] == "account reports"]
        self.assertEqual(listings, ["/corvane-connect/account-reports?offset=0&size=20"])

    def test_a_new_report_is_found_through_its_accounts_in_the_same_transaction(self):
        # the query of the listing's resume point, right after the creation
        user = self.make_user()
        account = self.env["corvane.connect.account"].create({
            "account_identifier": "acc-x", "acc_number": "BE68539007547034", "kav_user_ids": [(6, 0, user.ids)]})
        report = self.env["corvane.connect.account.report"].create({
            "report_identifier": "R-1", "acc_numbers": [{"reference": "BE68539007547034", "currency": "EUR"}]})
        found = self.env["corvane.connect.account.report"].search(
            [("corvane_connect_account_ids.kav_user_ids", "=", user.id)], order="id desc", limit=1)
        self.assertEqual(found, report)
        self.assertEqual(report.corvane_connect_account_ids, account)
