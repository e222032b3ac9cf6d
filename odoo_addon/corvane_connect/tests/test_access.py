from odoo.exceptions import AccessError
from odoo.tests import new_test_user, tagged

from .common import CorvaneCase


@tagged("post_install", "-at_install")
class TestAccess(CorvaneCase):
    """Accounting managers configure, link and pay; accounting users pull
    statements; nobody else reaches the records."""

    def test_each_group_reaches_what_it_needs(self):
        user = self.linked_user()
        user.action_list_accounts()
        accountant = new_test_user(self.env, "cc_accountant", groups="account.group_account_user")
        employee = new_test_user(self.env, "cc_employee", groups="base.group_user")

        as_accountant = user.with_user(accountant)
        as_accountant.action_get_bank_statements()
        self.assertTrue(self.env["corvane.connect.account.report"].search([]).corvane_connect_file_id)
        with self.assertRaises(AccessError):
            as_accountant.action_list_accounts()
        with self.assertRaises(AccessError):
            self.env["corvane.connect.pain.request"].with_user(accountant).search([])
        with self.assertRaises(AccessError):
            self.env["corvane.connect.config"].with_user(accountant).create({"name": "mine"})

        for model in ("corvane.connect.config", "corvane.connect.kav.user", "corvane.connect.access.token",
                      "certificate.key.corvane.connect", "corvane.connect.account",
                      "corvane.connect.account.report", "corvane.connect.statement.file",
                      "corvane.connect.pain.request"):
            with self.subTest(model=model), self.assertRaises(AccessError):
                self.env[model].with_user(employee).search([])
