# The part of Odoo 18's API that the reference addon's models use, typed the
# way the real ORM hands out values (an empty Char reads False, an Integer 0,
# a relational field a record set). Only for the type check of
# tests/typing/reference_addon.py: Odoo itself ships no types.
from typing import Any

from . import api as api, fields as fields, http as http, models as models
from .api import Environment as Environment

SUPERUSER_ID: int

def _(source: str, *args: Any, **kwargs: Any) -> str: ...
