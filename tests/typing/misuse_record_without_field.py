"""Record classes without a field the modules read."""

from __future__ import annotations

from typing import Any

from sample_addon import Environment, KavUser

from corvane_core import corvane_keys, corvane_pain


class PainRequestWithoutName:
    data = b""
    identifier = ""
    state = "draft"

    def __init__(self, user: KavUser) -> None:
        self.kav_user_id = user


class KeyWithoutPem:
    def __init__(self, env: Environment) -> None:
        self.env = env

    def create(self, vals: dict[str, Any]) -> KeyWithoutPem:
        return self


def upload(user: KavUser) -> None:
    corvane_pain._pain_request(PainRequestWithoutName(user))  # expect: "PainRequestWithoutName" is missing following "PainRequest" protocol member:|name


def sign(env: Environment) -> None:
    corvane_keys._corvane_connect_sign(KeyWithoutPem(env), "m")  # expect: "KeyWithoutPem" is missing following "CertificateKey" protocol member:|pem_key
