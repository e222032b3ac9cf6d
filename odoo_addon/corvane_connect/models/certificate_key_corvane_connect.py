import base64

from cryptography.hazmat.primitives import serialization

from odoo import api, fields, models


class CertificateKeyCorvaneConnect(models.Model):
    """An RSA private key of the company: ``content`` holds Base64 of the
    PEM block encrypted under ``password``; ``pem_key`` gives Base64 of the
    same key unencrypted, made when it is read and never stored."""

    _name = "certificate.key.corvane.connect"
    _description = "Corvane Connect Private Key"

    name = fields.Char(required=True)
    content = fields.Binary(attachment=False, required=True, copy=False)
    password = fields.Char(copy=False)
    company_id = fields.Many2one("res.company")
    pem_key = fields.Char(compute="_compute_pem_key")

    @api.depends("content", "password")
    def _compute_pem_key(self):
        for key in self:
            if not key.content:
                key.pem_key = False
                continue
            private_key = serialization.load_pem_private_key(
                base64.b64decode(key.content), key.password.encode("utf-8") if key.password else None)
            plain = private_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption())
            key.pem_key = base64.b64encode(plain).decode("ascii")
