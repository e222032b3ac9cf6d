"""Token rotation across transactions, on records committed the way a
server's are: each operation runs in a transaction of its own (a cursor of
the registry), as an HTTP request or a cron job would, and these tests
commit or roll it back themselves."""

import contextlib
import faulthandler
import sys
import threading
import urllib.parse
from unittest.mock import patch

import requests

from odoo import SUPERUSER_ID, api
from odoo.tests import TransactionCase, tagged

from .common import CLIENT_ID, CLIENT_SECRET, Sandbox, sandbox_url

KAV_USER = "corvane.connect.kav.user"


@tagged("post_install", "-at_install")
class TestTokenRotation(TransactionCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sandbox = Sandbox(sandbox_url())
        with cls.committed() as env:
            cert = env["corvane.connect.sign.certificate"].create({
                "name": "Concurrency test key", "subject": "/C=BE/O=Corvane Test/CN=Concurrency test key"})
            cert.action_generate_key()
            cert.action_generate_csr()
            certified = cls.sandbox.certify(cert.csr)
            cert.write({"certificate": certified["certificate"], "key_identifier": certified["keyId"]})
            cls.cert_id, cls.key_id = cert.id, cert.private_key_id.id
        cls.addClassCleanup(cls.delete, "certificate.key.corvane.connect", [cls.key_id])
        cls.addClassCleanup(cls.delete, "corvane.connect.sign.certificate", [cls.cert_id])

    @classmethod
    @contextlib.contextmanager
    def committed(cls, commit=True):
        """An environment on a transaction of its own, committed at the end
        (rolled back when the block raises, or when ``commit`` is false)."""
        with cls.registry.cursor() as cr:
            # The test runner holds the registry class lock while it runs the
            # tests; an environment made on a bare cursor would wait for that
            # lock in the worker threads. The transaction names the registry.
            cr.transaction = api.Transaction(cls.registry)
            yield api.Environment(cr, SUPERUSER_ID, {})
            if not commit:
                cr.rollback()

    @classmethod
    def delete(cls, model, ids):
        with cls.committed() as env:
            env[model].browse(ids).exists().unlink()

    def setUp(self):
        super().setUp()
        with self.committed() as env:
            config = env["corvane.connect.config"].create({
                "name": "Sandbox", "state": "confirm", "client_identifier": CLIENT_ID,
                "client_secret": CLIENT_SECRET})
            user = env[KAV_USER].create({
                "name": "Treasury", "corvane_connect_config_id": config.id, "sign_cert_id": self.cert_id,
                "redirect_uri": "http://127.0.0.1/corvane_connect/redirect"})
            self.user_id, config_id = user.id, config.id
            location = self.sandbox.consent(user.action_link()["url"])
        self.addCleanup(self.delete, "corvane.connect.config", [config_id])
        self.addCleanup(self.delete, KAV_USER, [self.user_id])
        self.addCleanup(self.delete_accounts)
        code = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["code"][0]
        with self.committed() as env:
            env[KAV_USER].browse(self.user_id)._complete_linking(code)

    def delete_accounts(self):
        with self.committed() as env:
            env["corvane.connect.account"].search([]).unlink()

    def committed_refresh_token(self):
        with self.committed() as env:
            return env[KAV_USER].browse(self.user_id).access_token_id.refresh_token

    def run_operation(self, method, commit=True):
        with self.committed(commit) as env:
            user = env[KAV_USER].browse(self.user_id)
            return getattr(user, method)()

    def token_requests_since(self, since):
        return [e for e in self.sandbox.requests_since(since) if e["endpoint"] == "token"]

    def test_two_workers_refreshing_the_same_user_lose_no_grant(self):
        since = self.sandbox.last_request_number()
        start = threading.Barrier(2)
        errors = []

        def worker():
            try:
                start.wait(timeout=30)
                for _ in range(3):
                    with self.committed() as env:
                        env[KAV_USER].browse(self.user_id).action_refresh_token()
            except Exception as exc:  # reported below, with the sandbox's verdicts
                errors.append(exc)

        threads = [threading.Thread(target=worker) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        if any(thread.is_alive() for thread in threads):
            faulthandler.dump_traceback(file=sys.stderr)  # where they wait
            self.fail("the workers are still running after a minute")
        verdicts = [e["verdict"] for e in self.token_requests_since(since)]
        self.assertEqual(errors, [])
        self.assertEqual(verdicts, ["passed"] * 6)
        self.run_operation("action_refresh_token")

    def test_a_failure_after_the_refresh_keeps_the_rotated_token(self):
        # a transport error in the middle of the listing, a collaborator's
        # exception in the middle of the statement import, and a plain
        # rollback: each operation's transaction is rolled back, the
        # rotation it made survives, and the next operation needs no new link
        def transport_error():
            self.sandbox.arm_fault("/corvane-connect/accounts/", count=1)
            with self.assertRaises(requests.ConnectionError):
                self.run_operation("action_list_accounts")

        def collaborator_error():
            def failing_import(kav_user, report, body_text):
                raise RuntimeError("the import service is down")
            with patch.object(self.registry[KAV_USER], "_process_report_data", failing_import), \
                    self.assertRaisesRegex(RuntimeError, "the import service is down"):
                self.run_operation("action_get_bank_statements")

        def plain_rollback():
            self.run_operation("action_refresh_token", commit=False)

        for case in (transport_error, collaborator_error, plain_rollback):
            with self.subTest(case=case.__name__):
                before = self.committed_refresh_token()
                case()
                self.assertNotEqual(self.committed_refresh_token(), before)
                with self.committed() as env:
                    self.assertFalse(env["corvane.connect.account"].search([]))
                    self.assertFalse(env["corvane.connect.account.report"].search([]))
        self.run_operation("action_list_accounts", commit=False)
        with self.committed() as env:
            self.assertEqual(env[KAV_USER].browse(self.user_id).state, "activated")
