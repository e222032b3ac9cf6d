"""The browser test runs against the servers scripts/browser_tests.sh starts
(their addresses in the environment); the web client driver it shares with
the demo lives in demo/odoo_web.py."""

import os
import re
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "demo"))

import odoo_web  # noqa: E402


@pytest.fixture(scope="session")
def settings():
    return odoo_web.Settings.from_environment()


@pytest.fixture(scope="session")
def rpc(settings):
    return odoo_web.OdooRpc(settings)


@pytest.fixture(scope="session")
def sandbox(settings):
    return odoo_web.Sandbox(settings)


@pytest.fixture
def browser(settings):
    artefacts = os.environ.get("CORVANE_BROWSER_ARTEFACTS", os.path.join("build", "browser", "artefacts"))
    with odoo_web.chromium(settings, profile_root=os.path.join(artefacts, os.pardir)) as context:
        yield context


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """On a failure, keep a screenshot of every page the test had open."""
    outcome = yield
    report = outcome.get_result()
    context = item.funcargs.get("browser") if hasattr(item, "funcargs") else None
    if report.when != "call" or not report.failed or context is None:
        return
    artefacts = os.environ.get("CORVANE_BROWSER_ARTEFACTS", os.path.join("build", "browser", "artefacts"))
    os.makedirs(artefacts, exist_ok=True)
    stem = re.sub(r"[^A-Za-z0-9_.-]+", "_", item.name)
    for number, page in enumerate(context.pages):
        path = os.path.join(artefacts, f"{stem}-page{number}.png")
        try:
            page.screenshot(path=path, full_page=True)
        except Exception as exc:  # the page may have crashed: the report says so
            report.sections.append(("screenshot", f"no screenshot of page {number}: {exc}"))
        else:
            report.sections.append(("screenshot", f"{page.url}\n  -> {path}"))
