import base64
from decimal import Decimal

from pycamt.parser import Camt053Parser

from odoo import _, fields, models
from odoo.exceptions import UserError


class CorvaneConnectStatementFile(models.Model):
    """A downloaded CAMT.053 file; ``process`` imports it as bank statements
    with their lines on the bank journal of the account it reports on."""

    _name = "corvane.connect.statement.file"
    _description = "Corvane Connect Statement File"
    _order = "id desc"

    name = fields.Char(required=True)
    data = fields.Binary(attachment=True, required=True)
    report_id = fields.Many2one("corvane.connect.account.report", ondelete="set null")
    kav_user_id = fields.Many2one("corvane.connect.kav.user", ondelete="set null")
    state = fields.Selection([("draft", "Downloaded"), ("processed", "Imported")], default="draft", required=True)
    bank_statement_ids = fields.Many2many("account.bank.statement", string="Bank Statements", readonly=True)

    def process(self):
        for record in self:
            if record.state == "processed":
                continue
            parser = Camt053Parser(base64.b64decode(record.data))
            transactions = parser.get_transactions()
            statements = self.env["account.bank.statement"]
            for info in parser.get_statement_info():
                account = record._find_account(info["IBAN"])
                journal = account.sudo()._get_or_create_journal()
                lines = [tx for tx in transactions if tx["AccountIBAN"] == info["IBAN"]]
                statements += self.env["account.bank.statement"].create({
                    "name": record.name,
                    "journal_id": journal.id,
                    "date": info["ClosingBalanceDate"],
                    "balance_start": float(Decimal(info["OpeningBalance"])),
                    "balance_end_real": float(Decimal(info["ClosingBalance"])),
                    "line_ids": [fields.Command.create(record._line_values(journal, tx)) for tx in lines],
                })
            record.write({"bank_statement_ids": [fields.Command.set(statements.ids)], "state": "processed"})
        return True

    def _find_account(self, reference):
        accounts = self.report_id.corvane_connect_account_ids
        account = accounts.filtered(lambda acc: acc.acc_number == reference)[:1] or accounts[:1]
        if not account:
            raise UserError(_("No bank account of the report %(report)s matches the statement's account %(ref)s.",
                              report=self.name, ref=reference))
        return account

    @staticmethod
    def _line_values(journal, tx):
        amount = Decimal(tx["Amount"])
        if tx["CreditDebitIndicator"] == "DBIT":
            amount = -amount
        return {
            "journal_id": journal.id,
            "date": tx["BookingDate"],
            "amount": float(amount),
            "payment_ref": tx.get("RemittanceInformation") or tx.get("AdditionalEntryInformation") or "/",
            "partner_name": (tx.get("CreditorName") if amount < 0 else tx.get("DebtorName")) or False,
            "account_number": (tx.get("CreditorIBAN") if amount < 0 else tx.get("DebtorIBAN")) or False,
            "transaction_details": {"reference": tx["TransactionID"], "end_to_end_id": tx.get("EndToEndId")},
        }
