import base64
import os
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import serialization

from odoo.tests import tagged

from .common import CorvaneCase


@tagged("post_install", "-at_install")
class TestKeys(CorvaneCase):

    def openssl_rsa(self, pem, password):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "key.pem")
            with open(path, "wb") as handle:
                handle.write(pem)
            return subprocess.run(["openssl", "rsa", "-in", path, "-passin", f"pass:{password}", "-noout",
                                   "-modulus"], capture_output=True, text=True, timeout=60)

    def test_generated_key_is_encrypted_pem_that_openssl_reads_with_its_password(self):
        cert = self.env["corvane.connect.sign.certificate"].create({"name": "Second key"})
        cert.action_generate_key()
        key = cert.private_key_id
        self.assertEqual((key.name, key.company_id), ("Second key", self.env.company))
        pem = base64.b64decode(key.content)
        self.assertTrue(pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,"))
        read = self.openssl_rsa(pem, key.password)
        self.assertEqual(read.returncode, 0, read.stderr)
        refused = self.openssl_rsa(pem, key.password + "x")
        self.assertNotEqual(refused.returncode, 0)
        plain = serialization.load_pem_private_key(base64.b64decode(key.pem_key), None)
        self.assertEqual(read.stdout.strip(), f"Modulus={plain.public_key().public_numbers().n:X}")
        self.assertEqual(plain.key_size, 2048)

    def test_the_sandbox_certified_the_signing_request(self):
        csr = x509.load_pem_x509_csr(self.cert.csr.encode("ascii"))
        certificate = x509.load_pem_x509_certificate(self.cert.certificate.encode("ascii"))
        key = serialization.load_pem_private_key(base64.b64decode(self.cert.private_key_id.pem_key), None)
        self.assertTrue(csr.is_signature_valid)
        self.assertEqual(csr.subject.rfc4514_string(), "CN=Test signing key,O=Corvane Test,C=BE")
        self.assertEqual(certificate.public_key().public_numbers(), key.public_key().public_numbers())
        self.assertTrue(self.cert.key_identifier)
