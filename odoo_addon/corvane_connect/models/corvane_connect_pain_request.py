from corvane_core import corvane_pain

from odoo import fields, models
from odoo.exceptions import UserError


class CorvanePainRequest(models.Model):
    """A payment initiation file (pain.001) uploaded as a bulk payment
    initiation request; ``state`` follows the service's status."""

    _name = "corvane.connect.pain.request"
    _description = "Corvane Connect Payment Initiation Request"
    _order = "id desc"

    kav_user_id = fields.Many2one("corvane.connect.kav.user", string="KAV User", required=True)
    name = fields.Char(string="File Name", required=True)
    data = fields.Binary(string="Payment File", attachment=True, required=True)
    identifier = fields.Char(readonly=True, copy=False)
    state = fields.Char(default="draft", readonly=True, copy=False,
                        help="The service's status: received, processing, accepted or rejected.")

    def action_upload(self):
        self.ensure_one()
        self.kav_user_id._lock()
        self._show(corvane_pain._pain_request(self))
        return True

    def action_refresh_state(self):
        self.ensure_one()
        self.kav_user_id._lock()
        self._show(corvane_pain.refresh_state(self))
        return True

    @staticmethod
    def _show(result):
        if result.get("error"):
            raise UserError(result["error"])
