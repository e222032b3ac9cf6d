from odoo.tests import tagged

from .common import CorvaneCase


@tagged("post_install", "-at_install")
class TestLinking(CorvaneCase):

    def test_link_then_refresh_rotates_the_refresh_token(self):
        user = self.linked_user()
        token = user.access_token_id
        self.assertEqual(user.state, "activated")
        self.assertEqual(token.corvane_connect_user_id, user)
        self.assertEqual(token.token_type, "Bearer")
        first_refresh = token.refresh_token
        user.action_refresh_token()
        self.assertEqual(user.access_token_id, token, "a refresh writes the same token record")
        self.assertNotEqual(token.refresh_token, first_refresh)
        self.env.invalidate_all()
        self.assertNotEqual(token.refresh_token, first_refresh)
