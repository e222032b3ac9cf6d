from odoo import fields, models
from odoo.tools import SQL

TOKEN_FIELDS = ("access_token", "expires_in", "refresh_token", "refresh_expires_in", "scope", "token_type")
STORED = {name: f"stored_{name}" for name in TOKEN_FIELDS}


class CorvaneConnectAccessToken(models.Model):
    """The OAuth tokens of one KAV User.

    The service rotates refresh tokens: each refresh answers a new one and
    spends the old. A rotation therefore must outlive the operation that
    made it, even when that operation's transaction rolls back afterwards,
    or the user would have to link with the bank again; and every later
    read, in any transaction, must see the newest rotation, or it would send
    a spent refresh token.

    So the token fields are not stored. Their values live in the
    ``stored_*`` columns, and:

    - a write stores them in a transaction of its own, committed at once
      (``_store_tokens``). That inner transaction only updates this row,
      which the operation's transaction never writes nor locks, so it never
      waits for it; and since the outer transaction never updates the row,
      its repeatable-read snapshot never conflicts with the committed
      rotation either.
    - a read computes them from the row as last committed, through a cursor
      of its own (``_compute_tokens``). The operation's snapshot may be
      older than a rotation (its own, or another worker's made while it
      waited for the KAV User's lock); reading through the snapshot would
      hand out a spent token as soon as the ORM cache is dropped, which Odoo
      does in the middle of an operation (a statement import that activates
      a currency resets every cache, for instance).

    A token row that the current transaction created itself is not
    committed yet, so no other transaction sees it: the inner transaction
    updates nothing and the cursor of its own finds nothing. Such a row is
    written and read in place: it lives and dies with that transaction
    anyway.
    """

    _name = "corvane.connect.access.token"
    _description = "Corvane Connect Access Token"
    _rec_name = "corvane_connect_user_id"

    corvane_connect_user_id = fields.Many2one("corvane.connect.kav.user", required=True, ondelete="cascade",
                                              index=True)
    access_token = fields.Char(compute="_compute_tokens", inverse="_inverse_tokens")
    expires_in = fields.Integer(compute="_compute_tokens", inverse="_inverse_tokens")
    refresh_token = fields.Char(compute="_compute_tokens", inverse="_inverse_tokens")
    refresh_expires_in = fields.Integer(compute="_compute_tokens", inverse="_inverse_tokens")
    scope = fields.Char(compute="_compute_tokens", inverse="_inverse_tokens")
    token_type = fields.Char(compute="_compute_tokens", inverse="_inverse_tokens")

    # Written only by _store_tokens, read only by _compute_tokens.
    stored_access_token = fields.Char(copy=False, prefetch="stored_tokens")
    stored_expires_in = fields.Integer(copy=False, prefetch="stored_tokens")
    stored_refresh_token = fields.Char(copy=False, prefetch="stored_tokens")
    stored_refresh_expires_in = fields.Integer(copy=False, prefetch="stored_tokens")
    stored_scope = fields.Char(copy=False, prefetch="stored_tokens")
    stored_token_type = fields.Char(copy=False, prefetch="stored_tokens")

    def _compute_tokens(self):
        committed = {}
        ids = tuple(self.filtered("id").ids)
        if ids:
            with self.env.registry.cursor() as cr:
                cr.execute(SQL("SELECT id, %s FROM %s WHERE id IN %s",
                               SQL(", ").join(SQL.identifier(STORED[name]) for name in TOKEN_FIELDS),
                               SQL.identifier(self._table), ids))
                committed = {row[0]: row[1:] for row in cr.fetchall()}
        # rows of this transaction's own, and new records: their own values
        own = self.filtered(lambda rec: rec.id not in committed)
        own_existing = own.exists()
        for rec in self:
            if rec.id in committed:
                values = committed[rec.id]
            elif rec in own_existing:
                values = [rec.sudo()[STORED[name]] for name in TOKEN_FIELDS]
            else:  # gone meanwhile: nothing to hand out
                values = [False] * len(TOKEN_FIELDS)
            for name, value in zip(TOKEN_FIELDS, values):
                rec[name] = value

    def _inverse_tokens(self):
        for rec in self:
            rec._store_tokens({name: rec[name] for name in TOKEN_FIELDS})

    def write(self, vals):
        # Not through Odoo's write: it would also update the row's
        # write_date in the operation's transaction, which locks the row
        # and makes the inner transaction wait for the outer one.
        token_vals = {name: vals[name] for name in TOKEN_FIELDS if name in vals}
        rest = {name: value for name, value in vals.items() if name not in token_vals}
        if rest or not token_vals:
            super().write(rest)
        if token_vals:
            self._store_tokens(token_vals)
        return True

    def _store_tokens(self, token_vals):
        """Store ``token_vals``: committed rows in a transaction of their own,
        rows of this transaction in place; both keep the values in the cache.
        The rotation belongs to an operation the user may run, whoever may
        edit token records: no access rights are checked here."""
        stored = self._store_in_own_transaction(token_vals)
        in_place = self - stored
        if in_place:
            super(CorvaneConnectAccessToken, in_place.sudo()).write(
                {STORED[name]: value for name, value in token_vals.items()})
        for name, value in token_vals.items():
            field = self._fields[name]
            self.env.cache.update(self, field, [field.convert_to_cache(value, rec) for rec in self])

    def _store_in_own_transaction(self, token_vals):
        """Write ``token_vals`` to the committed rows among ``self`` in a new
        transaction and commit it. Returns the records written there. Plain
        SQL on this one table: the values are final, and no environment is
        needed on the inner cursor."""
        ids = tuple(self.filtered("id").ids)
        if not ids:
            return self.browse()
        assignments = SQL(", ").join(
            SQL("%s = %s", SQL.identifier(STORED[name]), self._fields[name].convert_to_column(value, self))
            for name, value in token_vals.items())
        with self.env.registry.cursor() as cr:
            cr.execute(SQL("UPDATE %s SET %s, write_uid = %s, write_date = now() AT TIME ZONE 'UTC'"
                           " WHERE id IN %s RETURNING id",
                           SQL.identifier(self._table), assignments, self.env.uid, ids))
            written = [row[0] for row in cr.fetchall()]
            # leaving the block commits
        return self.browse(written)

    def _forget_tokens(self):
        """Drop the token values from this transaction's cache: the next read
        gets the ones last committed, such as a rotation committed by a
        worker this transaction waited for."""
        self.invalidate_recordset(TOKEN_FIELDS)
