import logging

from odoo import api, fields, models

_logger = logging.getLogger(__name__)

TOKEN_FIELDS = ("access_token", "expires_in", "refresh_token", "refresh_expires_in", "scope", "token_type")


class CorvaneConnectAccessToken(models.Model):
    """The OAuth tokens of one KAV User.

    The service rotates refresh tokens: each refresh answers a new one and
    spends the old. A rotation therefore must outlive the operation that
    made it, even when that operation's transaction rolls back afterwards,
    or the user would have to link with the bank again. So the token values
    are never written by the operation's transaction: ``write`` stores them
    in a transaction of its own, committed at once, and hands the values to
    the operation's records through the cache (``_load_committed_tokens``
    does the same when an operation starts). That inner transaction only
    updates this row, which the operation's transaction neither writes nor
    locks, so it never waits for it; and since the outer transaction never
    updates the row either, its repeatable-read snapshot never conflicts
    with the committed rotation.

    A token row that the current transaction created itself (not committed
    yet, so invisible to any other transaction) is written in place: it
    lives and dies with that transaction anyway.
    """

    _name = "corvane.connect.access.token"
    _description = "Corvane Connect Access Token"
    _rec_name = "corvane_connect_user_id"

    corvane_connect_user_id = fields.Many2one("corvane.connect.kav.user", required=True, ondelete="cascade",
                                              index=True)
    access_token = fields.Char()
    expires_in = fields.Integer()
    refresh_token = fields.Char()
    refresh_expires_in = fields.Integer()
    scope = fields.Char()
    token_type = fields.Char()

    def write(self, vals):
        token_vals = {name: vals[name] for name in TOKEN_FIELDS if name in vals}
        if not token_vals or self.env.context.get("corvane_token_in_place"):
            return super().write(vals)
        stored = self._store_in_own_transaction(token_vals)
        self._set_cache(stored, token_vals)
        in_place = self - stored
        rest = {name: value for name, value in vals.items() if name not in token_vals}
        if in_place:
            super(CorvaneConnectAccessToken, in_place).write(vals)
        if rest and stored:
            super(CorvaneConnectAccessToken, stored).write(rest)
        return True

    def _store_in_own_transaction(self, token_vals):
        """Write ``token_vals`` to the committed rows among ``self`` in a new
        transaction and commit it. Returns the records written there."""
        with self.env.registry.cursor() as cr:
            own = self.with_env(self.env(cr=cr, su=True)).with_context(corvane_token_in_place=True)
            committed = own.exists()
            if committed:
                committed.write(token_vals)
            ids = committed.ids
            # leaving the block commits
        return self.browse(ids)

    def _set_cache(self, records, values):
        for name, value in values.items():
            field = self._fields[name]
            self.env.cache.update(records, field, [field.convert_to_cache(value, rec) for rec in records])

    def _load_committed_tokens(self):
        """Put the token values last committed into this transaction's cache:
        a rotation committed by another worker after this transaction's
        snapshot was taken is invisible to its reads."""
        if not self:
            return
        with self.env.registry.cursor() as cr:
            fresh = self.with_env(self.env(cr=cr, su=True))
            rows = {rec.id: {name: rec[name] for name in TOKEN_FIELDS} for rec in fresh.exists()}
        for record in self:
            if record.id in rows:
                self._set_cache(record, rows[record.id])
