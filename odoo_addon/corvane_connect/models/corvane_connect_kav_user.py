import base64

from corvane_core import corvane_user

from odoo import _, fields, models
from odoo.exceptions import UserError
from odoo.tools import SQL

REDIRECT_PATH = "/corvane_connect/redirect"


class CorvaneConnectKavUser(models.Model):
    """One user of the Corvane Connect service on the Odoo side: its
    configuration, its OAuth tokens, its signing certificate and the bank
    accounts it sees.

    Every operation first takes a row lock on the user (``_lock``), so two
    workers never run operations of the same user at the same time: each
    operation refreshes the user's tokens first, and the service rotates
    refresh tokens, so two refreshes at once would spend the grant."""

    _name = "corvane.connect.kav.user"
    _description = "Corvane Connect KAV User"

    name = fields.Char(required=True)
    active = fields.Boolean(default=True)
    state = fields.Selection([("draft", "Not linked"), ("activated", "Linked")], default="draft", required=True,
                             readonly=True)
    corvane_connect_config_id = fields.Many2one("corvane.connect.config", string="Configuration", required=True,
                                                ondelete="restrict")
    access_token_id = fields.Many2one("corvane.connect.access.token", readonly=True, copy=False)
    redirect_uri = fields.Char(required=True, default=lambda self: self._default_redirect_uri())
    transaction_rights = fields.Selection([("both", "Accounts and payments"), ("down", "Accounts only"),
                                           ("up", "Payments only")], default="both", required=True)
    sign_cert_id = fields.Many2one("corvane.connect.sign.certificate", string="Signing Certificate")
    sign_cert_key_identifier = fields.Char(related="sign_cert_id.key_identifier", string="Key Identifier")
    kav_account_ids = fields.Many2many("corvane.connect.account", "corvane_connect_account_kav_user_rel",
                                       "kav_user_id", "account_id", string="Bank Accounts")

    def _default_redirect_uri(self):
        base_url = self.env["ir.config_parameter"].sudo().get_param("web.base.url")
        return f"{base_url}{REDIRECT_PATH}"

    # --- serialisation of one user's operations -----------------------------
    def _lock(self):
        """Lock the users' rows until the transaction ends; a worker running
        an operation of the same user waits here. Then load the tokens last
        committed, which a waiting worker could not see otherwise."""
        self.env.cr.execute(SQL("SELECT id FROM %s WHERE id IN %s FOR NO KEY UPDATE",
                                SQL.identifier(self._table), tuple(self.ids)))
        self.access_token_id._load_committed_tokens()

    @staticmethod
    def _raise_on_error(result):
        """Show what an operation returned under "error"; raising rolls back
        the operation's transaction (a token rotation is kept: see the token
        model)."""
        if result.get("error"):
            raise UserError(result["error"])
        return result

    # --- operations ---------------------------------------------------------
    def action_link(self):
        """Send the browser to the bank's authorisation page."""
        self.ensure_one()
        return self._raise_on_error(corvane_user.user_linking(self))["return"]

    def _complete_linking(self, auth_code):
        """The redirect handler's step: exchange the authorisation code."""
        self.ensure_one()
        self._lock()
        session = self.corvane_connect_config_id._get_session()
        return self._raise_on_error(corvane_user._request_access_token(
            self, session, grant_type="authorization_code", auth_code=auth_code))

    def action_refresh_token(self):
        self.ensure_one()
        self._lock()
        session = self.corvane_connect_config_id._get_session()
        self._raise_on_error(corvane_user._request_access_token(self, session, grant_type="refresh_token"))
        return True

    def action_revoke(self):
        self.ensure_one()
        self._lock()
        self._raise_on_error(corvane_user.revoke_refresh_token(self))
        return True

    def action_list_accounts(self):
        self.ensure_one()
        self._lock()
        self._raise_on_error(corvane_user.list_accounts(self))
        return True

    def action_get_bank_statements(self):
        self.ensure_one()
        self._lock()
        statements = self._raise_on_error(corvane_user.get_bank_statements(self))["return"]
        return {
            "type": "ir.actions.act_window",
            "name": _("Imported Bank Statements"),
            "res_model": "account.bank.statement",
            "view_mode": "list,form",
            "domain": [("id", "in", statements.ids)],
        }

    def _process_report_data(self, report, body_text):
        """Make the statement file record of a downloaded report."""
        self.ensure_one()
        return self.env["corvane.connect.statement.file"].create({
            "name": report.filename or report.report_identifier,
            "data": base64.b64encode(body_text.encode("utf-8")),
            "report_id": report.id,
            "kav_user_id": self.id,
        })
