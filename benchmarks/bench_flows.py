"""The flows: `list_accounts` over 2,000 accounts and `get_bank_statements`
over 2,000 reports, against an in-process session whose answers cost nothing
(made once, beforehand), on the test suite's ORM stand-in.

What is reported is the module's own time per request: the flow's total time
minus the time spent inside the session and the ORM stand-in, over the
number of signed requests, as a multiple of the signing floor with per-call
parse measured alongside (benchmarks/sign_floor.cpp: a native loop signing
with a key parsed anew for every signature, as every signed request does),
and, for information, of the floor with a warm key (parsed once).

The time inside the stand-ins is measured by wrapping, for the duration of
the run, every method, property and descriptor of the ORM stand-in's
classes, of the world's model classes and of the session and its answers:
a wrapper adds the time spent inside the outermost stand-in call to a clock.
The cost of the wrappers themselves outside that window (measured on an
empty function) is taken off the module's share too.

Run: python benchmarks/bench_flows.py  (with corvane_core importable)
"""

from __future__ import annotations

import gc
import inspect
import pathlib
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from _common import Row, machine, native_tool  # noqa: E402
from bench_sign import floor_us  # noqa: E402
from corvane_standins import orm, world as world_module  # noqa: E402
from corvane_standins.http import account_attributes, report_item, token_answer  # noqa: E402
from corvane_standins.world import make_world  # noqa: E402

from corvane_core import corvane_user  # noqa: E402

COUNT = 2000
PAGE = 20


# ---- a session whose answers are made beforehand ------------------------------------


class ZeroCostResponse:
    """An answer made once: `ok`, `status_code`, `text` are plain attributes
    and `json()` hands back the same parsed document every time (the flows
    only read it)."""

    def __init__(self, document=None, text=""):
        self.ok = True
        self.status_code = 200
        self.text = text
        self._document = document

    def json(self):
        return self._document


class ZeroCostSession:
    """Answers by the request's path: `routes[path]` is an answer, or a
    function of the query parameters (listing pages)."""

    def __init__(self, host_url, routes, prefix_routes):
        self._host_url = host_url
        self._routes = routes
        self._prefix_routes = prefix_routes
        self.requests = 0
        self.signed = 0

    def _answer(self, url, params, headers):
        self.requests += 1
        if headers is not None and "Signature" in headers:
            self.signed += 1
        path = url[len(self._host_url):]
        answer = self._routes.get(path)
        if answer is None:
            for prefix, prefixed in self._prefix_routes:
                if path.startswith(prefix):
                    answer = prefixed
                    break
        return answer(params) if callable(answer) else answer

    def get(self, url, params=None, data=None, headers=None):
        return self._answer(url, params, headers)

    def post(self, url, data=None, json=None, headers=None, params=None):
        return self._answer(url, params, headers)


def listing(items):
    """The listing pages of `items`, by offset."""
    pages = {offset: ZeroCostResponse({"data": items[offset:offset + PAGE],
                                       "meta": {"paging": {"total": len(items)}}})
             for offset in range(0, len(items), PAGE)}
    return lambda params: pages[int(params["offset"])]


def accounts_session(host_url):
    token = ZeroCostResponse(token_answer().json())
    detail = ZeroCostResponse({"data": {"type": "account", "id": "x", "attributes": account_attributes()}})
    items = [{"type": "account", "id": f"ACC{i:05d}"} for i in range(COUNT)]
    return ZeroCostSession(host_url, {"/corvane-connect/oauth2/token": token,
                                      "/corvane-connect/accounts": listing(items)},
                           [("/corvane-connect/accounts/", detail)])


def reports_session(host_url):
    token = ZeroCostResponse(token_answer().json())
    body = ZeroCostResponse(text='<?xml version="1.0"?><Document><BkToCstmrStmt/></Document>')
    items = [report_item(f"R{i:05d}") for i in range(COUNT)]
    return ZeroCostSession(host_url, {"/corvane-connect/oauth2/token": token,
                                      "/corvane-connect/account-reports": listing(items)},
                           [("/corvane-connect/account-reports/", body)])


# ---- the clock of the stand-ins -------------------------------------------------------


class StandInClock:
    """Wraps callables so that the time spent inside the outermost call into
    any of them adds up in `spent`; `calls` counts those outermost calls."""

    _SKIP = {"__init_subclass__", "__class_getitem__", "__new__", "__getattribute__", "__del__"}

    def __init__(self):
        self.spent = 0.0
        self.calls = 0
        self._depth = 0
        self._undo = []

    def wrap(self, fn):
        clock, perf = self, time.perf_counter

        def wrapper(*args, **kwargs):
            if clock._depth:
                return fn(*args, **kwargs)
            clock._depth = 1
            clock.calls += 1
            start = perf()
            try:
                return fn(*args, **kwargs)
            finally:
                clock.spent += perf() - start
                clock._depth = 0

        if inspect.isgeneratorfunction(fn):
            # A record set's __iter__: each step of the iteration runs
            # stand-in code too.
            step = self.wrap(next)

            def generator_wrapper(*args, **kwargs):
                return _TimedIterator(step, wrapper(*args, **kwargs))

            return generator_wrapper
        return wrapper

    def install(self, classes):
        for cls in classes:
            for name, value in list(vars(cls).items()):
                if name in self._SKIP:
                    continue
                if inspect.isfunction(value):
                    replacement = self.wrap(value)
                elif isinstance(value, property):
                    replacement = property(*(self.wrap(f) if f else None for f in (value.fget, value.fset,
                                                                                     value.fdel)))
                else:
                    continue
                self._undo.append((cls, name, value))
                setattr(cls, name, replacement)

    def uninstall(self):
        for cls, name, value in reversed(self._undo):
            setattr(cls, name, value)
        self._undo.clear()


class _TimedIterator:
    def __init__(self, step, iterator):
        self._step = step
        self._iterator = iterator

    def __iter__(self):
        return self

    def __next__(self):
        return self._step(self._iterator)


def stand_in_classes():
    classes = [orm.BaseModel, orm.Environment, ZeroCostSession, ZeroCostResponse]
    classes += [c for c in vars(orm).values() if isinstance(c, type) and issubclass(c, orm.Field)]
    classes += list(world_module.MODELS)
    return classes


def wrapper_overhead(samples: int = 200_000) -> float:
    """Seconds per outermost wrapped call spent outside the clock's window."""
    def empty():
        return None

    clock = StandInClock()
    wrapped = clock.wrap(empty)
    best = float("inf")
    for _ in range(3):
        clock.spent = 0.0
        start = time.perf_counter()
        for _ in range(samples):
            wrapped()
        total = time.perf_counter() - start
        start = time.perf_counter()
        for _ in range(samples):
            empty()
        bare = time.perf_counter() - start
        best = min(best, (total - clock.spent - bare) / samples)
    return max(0.0, best)


# ---- the flows --------------------------------------------------------------------------


def run_flow(name: str) -> dict[str, float]:
    """One run of the flow: total seconds, seconds in the stand-ins, outermost
    stand-in calls, requests and signed requests."""
    host_url = corvane_user.TOLVEX_API_HOST_URL
    session = accounts_session(host_url) if name == "list_accounts" else reports_session(host_url)
    world = make_world(session=session)
    world.key.pem_key  # the stand-in decrypts the key once, outside the run
    clock = StandInClock()
    clock.install(stand_in_classes())
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        if name == "list_accounts":
            result = corvane_user.list_accounts(world.user)
        else:
            result = corvane_user.get_bank_statements(world.user)
        total = time.perf_counter() - start
    finally:
        gc.enable()
        clock.uninstall()
    if "error" in result:
        raise SystemExit(f"{name} failed: {result!r}")
    made = (len(world.env["corvane.connect.account"].search([])) if name == "list_accounts"
            else len(result["return"]))
    if made != COUNT:
        raise SystemExit(f"{name} handled {made} records, not {COUNT}")
    return {"total": total, "stand_ins": clock.spent, "calls": clock.calls, "requests": session.requests,
            "signed": session.signed}


def measure(runs: int = 2) -> dict[str, dict[str, float]]:
    """The flows, each the run with the least module time of `runs`, and the
    floors measured before and after each run (the best counts)."""
    floor = native_tool("sign_floor")
    from bench_sign import new_key_pem

    overhead = wrapper_overhead()
    out = {"floor": {"reused": float("inf"), "per_call": float("inf")}}
    with tempfile.TemporaryDirectory() as tmp:
        key_file = pathlib.Path(tmp, "key.pem")
        key_file.write_bytes(new_key_pem())
        message_file = pathlib.Path(tmp, "message")
        message_file.write_bytes(b"(request-target): get /corvane-connect/accounts/ACC00001\nhost: api.tolvex.com\n"
                                 b"digest: SHA-512=z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7"
                                 b"kxvUdBeoGlODJ6+SfaPg==\n(created): 1765300000\nauthorization: Bearer access-1")

        def floors():
            f = out["floor"]
            f["reused"] = min(f["reused"], floor_us(floor, key_file, message_file, 200) / 1e6)
            f["per_call"] = min(f["per_call"], floor_us(floor, key_file, message_file, 200, "per-call") / 1e6)

        for name in ("list_accounts", "get_bank_statements"):
            best = None
            for _ in range(runs):
                floors()
                r = run_flow(name)
                r["module"] = r["total"] - r["stand_ins"] - r["calls"] * overhead
                if best is None or r["module"] < best["module"]:
                    best = r
            out[name] = best
        floors()
    out["floor"]["wrapper_overhead"] = overhead
    return out


def rows(r) -> list[Row]:
    """Per signed request against the floor with per-call parse (each signed
    request makes one signature with a key parsed anew, the least any
    implementation can do): the module's time on the unsigned token requests
    is charged to the signed ones, so the figure is the strict one; the
    average over all requests is in the detail. Against the warm-key floor
    for information (see bench_sign.rows)."""
    floor = r["floor"]
    out = []
    for name, what in (("list_accounts", "2,000 accounts"), ("get_bank_statements", "2,000 reports")):
        f = r[name]
        unsigned = f["requests"] - f["signed"]
        per_signed = f["module"] / f["signed"]
        out.append(Row("flows", f"`{name}` ({what}): module time per signed request / floor with per-call parse",
                       per_signed / floor["per_call"], target=("<=", 1.3), note="per-call",
                       detail=f"{f['requests']:,.0f} requests, {unsigned:,.0f} of them unsigned (token requests), "
                              f"{f['module'] / f['requests'] / floor['per_call']:.2f}x per request; module "
                              f"{f['module']:.2f} s of {f['total']:.2f} s, the rest in the stand-ins"))
        out.append(Row("flows", f"`{name}`: the same / floor with a warm key, for information",
                       per_signed / floor["reused"], note="warm-key",
                       detail=f"{per_signed * 1e6:.0f} us per signed request; floors {floor['per_call'] * 1e6:.0f} "
                              f"us with per-call parse, {floor['reused'] * 1e6:.0f} us warm"))
    return out


def main() -> None:
    r = measure()
    print(f"machine: {machine()}; floor {r['floor']['reused'] * 1e6:.0f} us, with per-call parse "
          f"{r['floor']['per_call'] * 1e6:.0f} us; wrapper overhead {r['floor']['wrapper_overhead'] * 1e9:.0f} ns")
    for row in rows(r):
        print(f"  {row.label:66} {row.shown():>8}  {row.target_shown():8} {row.verdict()}  {row.detail}")


if __name__ == "__main__":
    main()
