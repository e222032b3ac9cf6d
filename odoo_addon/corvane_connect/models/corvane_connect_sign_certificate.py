import secrets

from corvane_core import corvane_keys

from odoo import fields, models


class CorvaneConnectSignCertificate(models.Model):
    """The certificate the bank issued for the company's request-signing
    key: the key record signs every request, ``key_identifier`` names the
    certificate in the signature header."""

    _name = "corvane.connect.sign.certificate"
    _description = "Corvane Connect Signing Certificate"

    name = fields.Char(required=True)
    company_id = fields.Many2one("res.company", default=lambda self: self.env.company)
    private_key_id = fields.Many2one("certificate.key.corvane.connect", string="Private Key", ondelete="restrict")
    subject = fields.Char(help="Subject of the certificate signing request, e.g. /C=BE/O=Company/CN=Company key")
    csr = fields.Text(string="Certificate Signing Request", readonly=True, copy=False)
    certificate = fields.Text(help="The PEM certificate the bank issued for the request.", copy=False)
    key_identifier = fields.Char(help="The keyId the bank gave the certificate.", copy=False)

    def action_generate_key(self):
        """Make a new RSA key for the company, protected by a random
        passphrase stored beside it."""
        self.ensure_one()
        result = corvane_keys._generate_corvane_connect_private_key(
            self.env["certificate.key.corvane.connect"], self.name,
            passphrase=secrets.token_urlsafe(32), company=self.company_id)
        self.private_key_id = result["return"]
        return True

    def action_generate_csr(self):
        self.ensure_one()
        self.csr = corvane_keys._generate_corvane_connect_csr(self.private_key_id, self.subject or "")["return"]
        return True
