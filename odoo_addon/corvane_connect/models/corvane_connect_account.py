from odoo import fields, models


class CorvaneConnectAccount(models.Model):
    """A bank account the service exposes, mirrored by the account listing."""

    _name = "corvane.connect.account"
    _description = "Corvane Connect Bank Account"
    _rec_name = "acc_number"

    account_identifier = fields.Char(required=True, index=True, readonly=True)
    country_id = fields.Many2one("res.country")
    currency_id = fields.Many2one("res.currency")
    description = fields.Char()
    bic = fields.Char(string="BIC")
    holder_address = fields.Char()
    holder_country = fields.Char()
    holder_name = fields.Char()
    acc_number = fields.Char(string="Account Number")
    acc_type = fields.Char(string="Account Number Type")
    kav_user_ids = fields.Many2many("corvane.connect.kav.user", "corvane_connect_account_kav_user_rel",
                                    "account_id", "kav_user_id", string="KAV Users")
    journal_id = fields.Many2one("account.journal", domain=[("type", "=", "bank")],
                                 help="Bank journal the account's statements are imported into; made on the"
                                      " first import when empty.")

    _sql_constraints = [("account_identifier_unique", "unique(account_identifier)",
                         "An account of the service is mirrored once.")]

    def _get_or_create_journal(self):
        self.ensure_one()
        if not self.journal_id:
            journal = self.env["account.journal"].search([("type", "=", "bank"),
                                                          ("bank_acc_number", "=", self.acc_number)], limit=1)
            if not journal:
                currency = self.currency_id
                if currency and not currency.active:
                    currency.active = True
                journal = self.env["account.journal"].create({
                    "name": self.description or self.acc_number,
                    "type": "bank",
                    "bank_acc_number": self.acc_number,
                    "currency_id": currency.id if currency and currency != self.env.company.currency_id else False,
                })
            self.journal_id = journal
        return self.journal_id
