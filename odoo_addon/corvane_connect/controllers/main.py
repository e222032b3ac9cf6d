from odoo import http
from odoo.http import request


class CorvaneConnectController(http.Controller):

    @http.route("/corvane_connect/redirect", type="http", auth="user", methods=["GET"])
    def redirect(self, code=None, state=None, error=None, **kwargs):
        """Where the bank's authorisation server sends the browser back: the
        ``state`` is the id of the KAV User whose linking started there."""
        kav_user = request.env["corvane.connect.kav.user"]
        if state and state.isdigit():
            kav_user = kav_user.browse(int(state)).exists()
        if error or not code or not kav_user:
            return request.not_found()
        kav_user._complete_linking(code)
        return request.redirect(f"/odoo/action-corvane_connect.action_corvane_connect_kav_user/{kav_user.id}")
