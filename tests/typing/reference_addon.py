"""The reference addon's models (odoo_addon/corvane_connect) against
corvane_core's contract: each function hands a record of an addon model to
a parameter typed with the Protocol the modules use it as, so mypy checks
that the model has every field and method the modules touch, with the types
the real ORM reads (odoo_stubs/ types the part of Odoo's API the models
use). Run with reference_addon.ini (see tests/python/test_contract.py)."""

from corvane_core import contract
from corvane_connect.models.certificate_key_corvane_connect import CertificateKeyCorvaneConnect
from corvane_connect.models.corvane_connect_access_token import CorvaneConnectAccessToken
from corvane_connect.models.corvane_connect_account import CorvaneConnectAccount
from corvane_connect.models.corvane_connect_account_report import CorvaneConnectAccountReport
from corvane_connect.models.corvane_connect_config import CorvaneConnectConfig
from corvane_connect.models.corvane_connect_kav_user import CorvaneConnectKavUser
from corvane_connect.models.corvane_connect_pain_request import CorvanePainRequest
from corvane_connect.models.corvane_connect_sign_certificate import CorvaneConnectSignCertificate
from corvane_connect.models.corvane_connect_statement_file import CorvaneConnectStatementFile


def kav_user(record: CorvaneConnectKavUser) -> contract.KavUser:
    return record


def configuration(record: CorvaneConnectConfig) -> contract.Configuration:
    return record


def access_token(record: CorvaneConnectAccessToken) -> contract.AccessToken:
    return record


def signing_certificate(record: CorvaneConnectSignCertificate) -> contract.SigningCertificate:
    return record


def certificate_key(record: CertificateKeyCorvaneConnect) -> contract.CertificateKey:
    return record


def account(record: CorvaneConnectAccount) -> contract.Account:
    return record


def account_report(record: CorvaneConnectAccountReport) -> contract.AccountReport:
    return record


def statement_file(record: CorvaneConnectStatementFile) -> contract.StatementFile:
    return record


def pain_request(record: CorvanePainRequest) -> contract.PainRequest:
    return record
