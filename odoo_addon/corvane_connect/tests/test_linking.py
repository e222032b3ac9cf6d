import urllib.parse

from odoo.exceptions import UserError
from odoo.tests import HttpCase, tagged

from .common import CorvaneCase, Sandbox, sandbox_url

TOKEN_FIELDS = ("access_token", "expires_in", "refresh_token", "refresh_expires_in", "scope", "token_type")


def token_values(user):
    return {name: user.access_token_id[name] for name in TOKEN_FIELDS}


@tagged("post_install", "-at_install")
class TestRedirectRoute(HttpCase):
    """The browser comes back from the bank's consent page to the redirect
    route, which completes the link."""

    def setUp(self):
        super().setUp()
        self.sandbox = Sandbox(sandbox_url())
        config = self.env["corvane.connect.config"].create({
            "name": "Sandbox", "state": "confirm", "client_identifier": "sandbox-client",
            "client_secret": "sandbox-secret"})
        self.user = self.env["corvane.connect.kav.user"].create({
            "name": "Treasury", "corvane_connect_config_id": config.id,
            "redirect_uri": self.base_url() + "/corvane_connect/redirect"})
        self.authenticate("admin", "admin")

    def test_the_route_exchanges_the_code_of_its_user(self):
        self.assertEqual(self.user.state, "draft")
        location = self.sandbox.consent(self.user.action_link()["url"])
        self.assertTrue(location.startswith(self.user.redirect_uri + "?"))
        answer = self.url_open(location, allow_redirects=False)
        self.assertEqual(answer.status_code, 303, answer.text)
        self.assertIn(f"/{self.user.id}", answer.headers["Location"])
        self.user.invalidate_recordset()
        self.assertEqual(self.user.state, "activated")
        token = self.user.access_token_id
        self.assertEqual(token.corvane_connect_user_id, self.user)
        self.assertTrue(token.access_token and token.refresh_token)
        self.assertEqual(token.scope.split(), ["AI", "PI", "offline_access"])

    def test_the_route_refuses_a_state_or_code_that_is_not_there(self):
        location = self.sandbox.consent(self.user.action_link()["url"])
        code = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["code"][0]
        route = self.user.redirect_uri
        for query in (f"code={code}&state=999999999", f"code={code}&state=abc", f"code={code}",
                      f"state={self.user.id}", f"error=access_denied&state={self.user.id}"):
            with self.subTest(query=query):
                answer = self.url_open(f"{route}?{query}", allow_redirects=False)
                self.assertEqual(answer.status_code, 404)
        self.user.invalidate_recordset()
        self.assertEqual(self.user.state, "draft")
        self.assertFalse(self.user.access_token_id)


@tagged("post_install", "-at_install")
class TestTokens(CorvaneCase):

    def test_link_then_refresh_rotates_the_refresh_token(self):
        user = self.linked_user()
        token = user.access_token_id
        self.assertEqual(user.state, "activated")
        self.assertEqual(token.corvane_connect_user_id, user)
        self.assertEqual(token.token_type, "Bearer")
        first = token_values(user)
        user.action_refresh_token()
        self.assertEqual(user.access_token_id, token, "a refresh writes the same token record")
        self.env.invalidate_all()
        self.assertNotEqual(token.refresh_token, first["refresh_token"])
        self.assertNotEqual(token.access_token, first["access_token"])
        self.assertEqual(self.env["corvane.connect.access.token"].search_count(
            [("corvane_connect_user_id", "=", user.id)]), 1)

    def test_refused_answers_show_the_error_and_leave_the_records(self):
        # a wrong client secret, then a revoked token: each refusal is shown
        # and leaves the user and the token record as they were
        user = self.linked_user()
        before = token_values(user)
        user.corvane_connect_config_id.client_secret = "wrong-secret"
        with self.assertRaisesRegex(UserError, r"(?s)^Error on 'Request Access Tokens':\n.*invalid_client"):
            user.action_refresh_token()
        self.env.invalidate_all()
        self.assertEqual((user.state, token_values(user)), ("activated", before))

        user.corvane_connect_config_id.client_secret = "sandbox-secret"
        user.action_revoke()
        self.assertEqual(user.state, "draft")
        self.assertTrue(user.access_token_id, "revocation keeps the token record")
        user.state = "activated"  # as if the revocation had been missed: the bank refuses the token
        before = token_values(user)
        with self.assertRaisesRegex(UserError, r"(?s)^Error on 'Request Access Tokens':\n.*revoked"):
            user.action_refresh_token()
        with self.assertRaisesRegex(UserError, r"^Error on 'List Accounts'|^Error on 'Request Access Tokens'"):
            user.action_list_accounts()
        self.env.invalidate_all()
        self.assertEqual(token_values(user), before)
        self.assertFalse(user.kav_account_ids)

    def test_linking_needs_the_client_credentials(self):
        user = self.make_user(config=self.make_config(client_identifier=False))
        with self.assertRaisesRegex(UserError, "Please provide your Corvane Connect Client ID"):
            user.action_link()
        user.corvane_connect_config_id.write({"client_identifier": "sandbox-client", "client_secret": False})
        with self.assertRaisesRegex(UserError, "Please provide your Corvane Connect Client Secret"):
            user.action_link()

    def test_a_user_not_linked_is_refused_every_operation(self):
        user = self.make_user()
        for action, name in ((user.action_list_accounts, "list-accounts"),
                             (user.action_get_bank_statements, "list-account-reports")):
            with self.subTest(operation=name), self.assertRaisesRegex(
                    UserError, f"Operation '{name}' is not allowed for inactive Users."):
                action()
