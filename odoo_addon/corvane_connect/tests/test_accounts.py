from odoo.tests import tagged

from .common import CorvaneCase


@tagged("post_install", "-at_install")
class TestAccounts(CorvaneCase):

    def listing_requests(self, since):
        entries = self.assert_signed_requests_verified(since)
        return ([e["target"] for e in entries if e["endpoint"] == "accounts"],
                [e["target"] for e in entries if e["endpoint"] == "account"])

    def test_listing_mirrors_every_page_and_follows_the_bank(self):
        first, second = self.linked_user(), self.linked_user(name="Payments")
        since = self.sandbox.last_request_number()
        first.action_list_accounts()
        pages, details = self.listing_requests(since)
        self.assertGreater(len(details), 20, "the sandbox lists more than one page of accounts")
        self.assertEqual(pages, [f"/corvane-connect/accounts?offset={offset}&size=20"
                                 for offset in range(0, len(details), 20)])
        accounts = self.env["corvane.connect.account"].search([])
        self.assertEqual(len(accounts), len(details))
        self.assertEqual(first.kav_account_ids, accounts)
        self.assertEqual(sorted(f"/corvane-connect/accounts/{a}" for a in accounts.mapped("account_identifier")),
                         sorted(details))
        for account in accounts:
            self.assertTrue(account.acc_number and account.holder_name and account.currency_id)
            self.assertIn(account.acc_type, ("iban", "bban"))
            if account.acc_type == "iban":
                # Odoo's external id of the United Kingdom is base.uk, not
                # base.gb: a GB account is mirrored without a country link
                code = account.acc_number[:2]
                self.assertEqual(account.country_id.code, False if code == "GB" else code)
        # the sandbox sends null for what it does not know: the field stays empty
        self.assertTrue(accounts.filtered(lambda a: not a.bic and not a.description))

        second.action_list_accounts()
        self.assertEqual(second.kav_account_ids, accounts)
        self.assertEqual(len(self.env["corvane.connect.account"].search([])), len(accounts),
                         "a second user's listing reuses the account records")

        dropped = accounts[0]
        self.sandbox.close_account(dropped.account_identifier)
        self.addCleanup(self.sandbox.close_account, dropped.account_identifier, closed=False)
        first.action_list_accounts()
        self.assertEqual(first.kav_account_ids, accounts - dropped)
        self.assertEqual(dropped.kav_user_ids, second, "the other user keeps its link until its own listing")
        self.assertTrue(dropped.exists())
        second.action_list_accounts()
        self.assertFalse(dropped.kav_user_ids)

        self.sandbox.close_account(dropped.account_identifier, closed=False)
        first.action_list_accounts()
        self.assertEqual(first.kav_account_ids, accounts, "a reopened account is linked again")

    def test_a_second_listing_updates_the_details_that_differ(self):
        user = self.linked_user()
        user.action_list_accounts()
        account = user.kav_account_ids.filtered("description")[:1]
        kept = user.kav_account_ids.filtered(lambda a: a != account)[:1]
        truth = {name: account[name] for name in ("description", "holder_name", "acc_number", "bic")}
        truth["currency_id"] = account.currency_id
        account.write({"description": "renamed here", "holder_name": False, "acc_number": "X",
                       "currency_id": self.env.ref("base.CHF").id, "bic": False})
        self.env.flush_all()
        self.env.cr.execute("UPDATE corvane_connect_account SET write_date = '2000-01-01' WHERE id = %s",
                            [kept.id])
        self.env.invalidate_all()
        user.action_list_accounts()
        self.assertEqual({name: account[name] for name in truth}, truth)
        self.assertEqual(str(kept.write_date), "2000-01-01 00:00:00", "an account that did not change is not written")
