"""The README's wheel names against the wheel matrix: a reader who copies an
install or vendoring command must find the file the variant command builds,
and the "which wheel" table must name every wheel of the matrix."""

import pathlib
import re

REPO = pathlib.Path(__file__).resolve().parents[2]
WHEEL_NAME = re.compile(r"corvane_core-([0-9][^-\s`]*)-([a-z0-9_]+-[a-z0-9_]+-[a-z0-9_]+)\.whl")


def matrix_tags():
    """The tag column of scripts/variants/wheels.tsv."""
    rows = (line.split() for line in (REPO / "scripts" / "variants" / "wheels.tsv").read_text().splitlines()
            if line.strip() and not line.startswith("#"))
    return {row[5] for row in rows}


def project_version():
    text = (REPO / "pyproject.toml").read_text()
    return re.search(r'^version\s*=\s*"([^"]+)"', text, re.MULTILINE).group(1)


def test_every_wheel_the_readme_names_is_one_the_matrix_builds():
    readme = (REPO / "README.md").read_text()
    named = WHEEL_NAME.findall(readme)
    assert named, "the README names no wheel"
    tags = matrix_tags()
    wrong = sorted({f"corvane_core-{version}-{tag}.whl" for version, tag in named
                    if version != project_version() or tag not in tags})
    assert wrong == [], f"the matrix builds none of these: {wrong}"


def test_the_which_wheel_table_names_every_wheel_of_the_matrix():
    readme = (REPO / "README.md").read_text()
    table = readme.split("### Which wheel", 1)[1].split("\n#", 1)[0]
    assert {tag for _, tag in WHEEL_NAME.findall(table)} == matrix_tags()
