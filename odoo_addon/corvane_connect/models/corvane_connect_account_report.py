from odoo import api, fields, models

IMPORTABLE_FORMATS = ("CAMT.053",)


class CorvaneConnectAccountReport(models.Model):
    """An account report (a bank statement file) the service listed. The
    newest report of a user's accounts is where the next listing resumes,
    so each report is linked to the account records it covers."""

    _name = "corvane.connect.account.report"
    _description = "Corvane Connect Account Report"
    _rec_name = "filename"
    _order = "id desc"

    report_identifier = fields.Char(required=True, index=True, readonly=True)
    filename = fields.Char()
    acc_numbers = fields.Json(string="Account References")
    file_format = fields.Char()
    file_bank_format_type = fields.Char()
    file_size = fields.Integer()
    received_at = fields.Datetime()
    financial_institution_name = fields.Char()
    corvane_connect_account_ids = fields.Many2many("corvane.connect.account", string="Accounts")
    corvane_connect_file_id = fields.Many2one("corvane.connect.statement.file", string="Statement File",
                                              readonly=True, copy=False)
    downloadable = fields.Boolean(compute="_compute_downloadable", store=True)

    _sql_constraints = [("report_identifier_unique", "unique(report_identifier)",
                         "A report of the service is recorded once.")]

    @api.model_create_multi
    def create(self, vals_list):
        # Linked at creation rather than by a stored compute: the listing
        # searches reports through this link in the same transaction, and a
        # search does not run the computations still pending on a many2many.
        for vals in vals_list:
            if "corvane_connect_account_ids" not in vals:
                vals["corvane_connect_account_ids"] = [fields.Command.set(self._accounts_of(vals.get("acc_numbers")).ids)]
        return super().create(vals_list)

    def _accounts_of(self, acc_numbers):
        """The account records whose number the service lists for a report
        (``accountReferencesAndCurrencies``: references or objects with a
        "reference")."""
        references = [entry.get("reference") if isinstance(entry, dict) else entry for entry in acc_numbers or []]
        references = [reference for reference in references if reference]
        if not references:
            return self.env["corvane.connect.account"]
        return self.env["corvane.connect.account"].search([("acc_number", "in", references)])

    @api.depends("file_format", "corvane_connect_file_id")
    def _compute_downloadable(self):
        for report in self:
            report.downloadable = report.file_format in IMPORTABLE_FORMATS and not report.corvane_connect_file_id
