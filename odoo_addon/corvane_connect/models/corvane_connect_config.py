import requests

from odoo import fields, models


class CorvaneConnectSession(requests.Session):
    """The HTTP session the modules send through. The modules pass no
    time-out: the session gives every request one unless the caller did."""

    def __init__(self, timeout):
        super().__init__()
        self.timeout = timeout

    def request(self, method, url, *args, **kwargs):
        kwargs.setdefault("timeout", self.timeout)
        return super().request(method, url, *args, **kwargs)


class CorvaneConnectConfig(models.Model):
    _name = "corvane.connect.config"
    _description = "Corvane Connect Configuration"

    name = fields.Char(required=True)
    active = fields.Boolean(default=True)
    state = fields.Selection([("draft", "Draft"), ("confirm", "Confirmed")], default="draft", required=True)
    client_identifier = fields.Char(string="Client ID")
    client_secret = fields.Char()
    timeout = fields.Integer(default=30, help="Seconds to wait for each answer of the service.")
    kav_user_ids = fields.One2many("corvane.connect.kav.user", "corvane_connect_config_id")

    def _get_session(self):
        self.ensure_one()
        return CorvaneConnectSession(self.timeout or None)

    def action_confirm(self):
        self.state = "confirm"

    def action_draft(self):
        self.state = "draft"
