from odoo import fields, models
from odoo.tools import SQL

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
            # as the inner transaction does: the rotation belongs to an
            # operation the user may run, whoever may edit token records
            super(CorvaneConnectAccessToken, in_place.sudo()).write(vals)
        if rest and stored:
            super(CorvaneConnectAccessToken, stored).write(rest)
        return True

    def _store_in_own_transaction(self, token_vals):
        """Write ``token_vals`` to the committed rows among ``self`` in a new
        transaction and commit it. Returns the records written there. Plain
        SQL on this one table: the values are final, and no environment is
        needed on the inner cursor."""
        assignments = SQL(", ").join(
            SQL("%s = %s", SQL.identifier(name), self._fields[name].convert_to_column(value, self))
            for name, value in token_vals.items())
        with self.env.registry.cursor() as cr:
            cr.execute(SQL("UPDATE %s SET %s, write_uid = %s, write_date = now() AT TIME ZONE 'UTC'"
                           " WHERE id IN %s RETURNING id",
                           SQL.identifier(self._table), assignments, self.env.uid, tuple(self.ids)))
            ids = [row[0] for row in cr.fetchall()]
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
            cr.execute(SQL("SELECT id, %s FROM %s WHERE id IN %s",
                           SQL(", ").join(SQL.identifier(name) for name in TOKEN_FIELDS),
                           SQL.identifier(self._table), tuple(self.ids)))
            rows = cr.fetchall()
        for row in rows:
            self._set_cache(self.browse(row[0]), dict(zip(TOKEN_FIELDS, row[1:])))
