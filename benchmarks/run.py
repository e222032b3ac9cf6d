"""The one benchmark command: every benchmark, one table of ratios.

Each ratio compares two things measured side by side in the same run
(absolute times on shared machines vary from run to run; ratios hold). The
table, the machine's description and the notes on missed targets are printed
and, unless told otherwise, written to benchmarks/RESULTS.md, with a summary in
README.md.

    python benchmarks/run.py [--free-threaded NAME PYTHON]... [--abi3 NAME ABI3_PYTHON SPECIFIC_PYTHON]...
                             [--only SECTION,...] [--no-readme]

Run it with the package and pyca/cryptography installed (scripts/bench.sh
prepares all of it). Each --free-threaded names a free-threaded interpreter
with the package installed and what the table calls it ("3.14t glibc";
scripts/variants.sh makes one for each free-threaded wheel of the matrix):
each gets a thread-scaling row. Each --abi3 names two interpreters of the
same CPython, one with the stable-ABI wheel and one with a version-specific
build, and what the table calls that CPython ("3.14"; scripts/bench.sh makes
the pairs): each gets the stable ABI's rows. A PYTHON given as "-" (the
interpreter is missing) gives that row as not measured, and so does a run
that fails; without either option the section's figures are reported as
not measured. --only runs some sections (signing, large-body, flows,
threads, keygen, abi3) and writes nothing.

The whole table goes to benchmarks/RESULTS.md, a short summary of it into
README.md between the performance markers (and nowhere else in that file).
"""

from __future__ import annotations

import argparse
import base64
import datetime
import json
import os
import pathlib
import platform
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import _common  # noqa: E402
from _common import Row  # noqa: E402

README = HERE.parent / "README.md"
RESULTS = HERE / "RESULTS.md"
BEGIN = "<!-- performance:begin (written by scripts/bench.sh from the figures of one run; do not edit) -->"
END = "<!-- performance:end -->"
SECTIONS = ("signing", "large-body", "flows", "threads", "keygen", "abi3")


def progress(text: str) -> None:
    print(f"[bench {datetime.datetime.now():%H:%M:%S}] {text}", file=sys.stderr, flush=True)


# ---- the sections ---------------------------------------------------------------------


def run_signing(ctx: dict) -> list[Row]:
    import bench_sign

    progress("signing path: floors, _signature_headers, Python with pyca")
    best = bench_sign.measure(rounds=9, iterations=100)
    ctx["signing"] = best
    progress("signing path: callgrind profile of the floors")
    ctx["profile"] = bench_sign.blinding_profile()
    return bench_sign.rows(best)


def run_large_body(ctx: dict) -> list[Row]:
    import bench_large_body
    import bench_pain_upload
    import bench_report_memory

    progress("large bodies: 64 MB digest through _signature_headers")
    out = bench_large_body.rows(bench_large_body.measure())
    progress("large bodies: 64 MB payment upload")
    out += bench_pain_upload.rows(bench_pain_upload.measure())
    progress("large bodies: 50 MB report download")
    out += bench_report_memory.rows(bench_report_memory.measure())
    return out


def run_flows(ctx: dict) -> list[Row]:
    import bench_flows

    progress("flows: list_accounts and get_bank_statements, 2,000 each")
    return bench_flows.rows(bench_flows.measure())


def _free_threaded_round(python: str, key_file: pathlib.Path, cwd: str) -> dict | str:
    """One round of the scaling child under the free-threaded `python`: its
    JSON result, or the end of its error output when it failed."""
    # The interpreter's own environment: its venv's installed wheel, nothing
    # of this checkout or of the GIL build's paths.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHON_GIL")}
    try:
        done = subprocess.run([python, str(HERE / "bench_threads.py"), "--free-threaded-child", str(key_file), "1"],
                              capture_output=True, text=True, env=env, cwd=cwd)
    except OSError as error:
        return str(error)
    if done.returncode != 0:
        return done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_threads(ctx: dict) -> list[Row]:
    import bench_sign
    import bench_threads

    pem = bench_sign.new_key_pem()
    pem_b64 = base64.b64encode(pem).decode()
    rows = []
    given = ctx["free_threaded"]
    # Per interpreter: its best throughputs, and its control's (the native
    # floor), measured right before each of its rounds; the interpreters take
    # their turns within each round, so that all see the machine's load alike.
    runs = {name: {"ft": {"one": 0.0, "two": 0.0}, "native": {"one": 0.0, "two": 0.0}}
            for name, python in given if python}
    failed = {}
    if runs:
        progress("threads: free-threaded scaling under " + ", ".join(f"{name} ({python})" for name, python in given
                                                                    if python)
                 + ", rounds alternating with the native floor's")
        with tempfile.TemporaryDirectory() as tmp:
            key_file = pathlib.Path(tmp, "key.pem")
            key_file.write_bytes(pem)
            for _ in range(5):
                for name, python in given:
                    if not python or name in failed:
                        continue
                    run = runs[name]
                    floor = ctx["floors"].get(name)
                    for side, value in bench_threads.native_scaling(key_file, floor=floor).items():
                        run["native"][side] = max(run["native"][side], value)
                    child = _free_threaded_round(python, key_file, tmp)
                    if isinstance(child, str):
                        progress(f"threads: the free-threaded run under {name} failed:\n{child}")
                        failed[name] = child
                        continue
                    run["ft"].update({k: v for k, v in child.items() if k in ("python", "openssl")})
                    for side in ("one", "two"):
                        run["ft"][side] = max(run["ft"][side], child[side])
    descriptions = []
    for name, python in given:
        if not python:
            rows += bench_threads.free_threaded_rows(name, None, None)
        elif name in failed:
            rows += bench_threads.free_threaded_rows(name, None, None, missing="ft-failed")
        else:
            ft, native = runs[name]["ft"], runs[name]["native"]
            ft["ratio"] = ft["two"] / ft["one"]
            native["ratio"] = native["two"] / native["one"]
            descriptions.append(f"{ft['python']}, OpenSSL {ft['openssl']} ({name})")
            rows += bench_threads.free_threaded_rows(name, ft, native)
    if not given:
        rows += bench_threads.free_threaded_rows(None, None, None)
    if descriptions:
        ctx["free_threaded_desc"] = "; ".join(descriptions)
    progress("threads: GIL build, a busy Python thread beside signing")
    busy = bench_threads.signing_beside_busy_thread(pem_b64)
    bodies = bench_threads.bodies_beside_busy_thread(pem_b64)
    progress("threads: GIL build, a Python thread's progress beside key generation and a 64 MB digest")
    rows += bench_threads.gil_rows(busy, bodies, bench_threads.progress_beside(pem_b64))
    return rows


def run_keygen(ctx: dict) -> list[Row]:
    import bench_keygen
    from corvane_core import corvane_keys

    progress("key generation: 101 keys each, interleaved with pyca/cryptography")
    return bench_keygen.rows(bench_keygen.generation_times(keys=101), _common.module_openssl(corvane_keys))


def run_abi3(ctx: dict) -> list[Row]:
    import bench_abi3

    if not ctx["abi3"]:
        return bench_abi3.rows(None)
    rows = []
    ctx["abi3_measured"] = {}
    for name, abi3_python, specific_python in ctx["abi3"]:
        if not abi3_python or not specific_python:
            rows += bench_abi3.rows(None, name)
            continue
        progress(f"stable ABI on CPython {name}: the stable-ABI wheel and a version-specific build, signing and "
                 f"list_accounts, rounds alternating")
        try:
            best = bench_abi3.measure(abi3_python, specific_python)
        except (RuntimeError, OSError) as error:
            progress(f"stable ABI on CPython {name}: {error}")
            rows += bench_abi3.rows(None, name, missing="abi3-failed")
            continue
        measured = bench_abi3.rows(best, name)
        ctx["abi3_measured"][name] = (best["abi3"]["python"], max(row.value for row in measured))
        rows += measured
    return rows


RUNNERS = {"signing": run_signing, "large-body": run_large_body, "flows": run_flows, "threads": run_threads,
           "keygen": run_keygen, "abi3": run_abi3}


# ---- the report --------------------------------------------------------------------------


def describe(ctx: dict) -> str:
    from corvane_core import corvane_keys

    try:
        import cryptography
        from cryptography.hazmat.backends.openssl import backend

        pyca = f"pyca/cryptography {cryptography.__version__} (OpenSSL {backend.openssl_version_text().split()[1]})"
        pinned = _common.pinned_pyca()
        if pinned:
            pyca += (", the release the tests pin" if cryptography.__version__ == pinned else
                     f", not the {pinned} the tests pin")
    except ImportError:
        pyca = "pyca/cryptography not installed"
    system = platform.freedesktop_os_release().get("PRETTY_NAME", platform.system()) \
        if hasattr(platform, "freedesktop_os_release") else platform.system()
    parts = [f"{_common.machine()} (load average {ctx['load_start']:.1f} at the start, "
             f"{_common.load_average():.1f} at the end)", system,
             f"{_common.python_description()} with the modules' OpenSSL {_common.module_openssl(corvane_keys)}",
             pyca]
    if ctx.get("free_threaded_desc"):
        parts.append(f"free-threaded: {ctx['free_threaded_desc']}")
    return "; ".join(parts)


def fresh_key_cost(ctx: dict) -> tuple[float, str] | None:
    """What a signature with a freshly parsed key costs against one with a
    warm key, and whence the figure: callgrind's instruction counts where
    the profile was taken (they do not depend on the machine's load), else
    the two floors' times in this run."""
    profile = ctx.get("profile")
    if profile:
        return profile["per-call.total"] / profile["reused.total"], "callgrind's instruction counts"
    signing = ctx.get("signing")
    if signing:
        return signing["floor_per_call"] / signing["floor"], "the floors' times in this run"
    return None


def notes(rows: list[Row], ctx: dict) -> list[str]:
    """The explanations the table's rows refer to, in order of first use."""
    signing = ctx.get("signing")
    profile = ctx.get("profile")
    texts = {}

    per_call_note = ("Keys are parsed anew for every signature and never kept, so the least any implementation "
                     "can do for one signature is what the floor with per-call parse does: a native loop through "
                     "the same crypto core and OpenSSL, without Python, that decodes the key's Base64 text, parses "
                     "the key, signs (with the fresh RSA blinding a newly parsed key must make) and encodes the "
                     "signature. The targets are set against it. What is left above it is Python's calling and "
                     "the headers' text for a signature, and in the flows each request's own work (URL, query, "
                     "record values, dates) done through Python's API; the flows charge the module's time on "
                     "unsigned token requests to the signed ones.")
    texts["per-call"] = per_call_note
    warm = ("For information, not a target: the floor with a warm key parses the key once and reuses it and its "
            "RSA blinding for every signature, which the modules must not do (keys are never kept). RSA "
            "blinding stays on (turning it off would expose the private key to timing attacks), so a freshly "
            "parsed key pays for OpenSSL's BN_BLINDING_create_param (a constant-time modular inverse and an "
            "exponentiation mod n) before its first signature.")
    if profile:
        warm += (f" Callgrind, per signature: the floor with per-call parse runs "
                 f"{profile['per-call.total']:,.0f} instructions against {profile['reused.total']:,.0f} with a "
                 f"warm key; BN_BLINDING_create_param alone is "
                 f"{profile['per-call.blinding'] / profile['reused.total']:.2f}x a warm signature "
                 f"({profile['per-call.blinding'] / profile['per-call.total'] * 100:.0f} % of the per-call floor), "
                 f"the key parsing {profile['per-call.parse'] / profile['per-call.total'] * 100:.0f} %.")
    if signing and profile:
        warm += (f" Timed in this run, the floor with per-call parse takes "
                 f"{signing['floor_per_call'] / signing['floor']:.2f}x the time of the warm-key floor.")
    fresh_key = fresh_key_cost(ctx)
    if fresh_key and fresh_key[0] > 1.3:
        warm += (f" A freshly parsed key's signature costs {fresh_key[0]:.2f}x a warm one ({fresh_key[1]}), so no "
                 f"implementation that parses keys per call can come within 1.15x (signing) or 1.3x (the flows) "
                 f"of the warm-key floor.")
    texts["warm-key"] = warm
    if signing:
        texts["pyca"] = (f"pyca/cryptography checks an RSA key's primes when it loads one (its default), which is "
                         f"most of its {signing['python'] * 1e3:.0f} ms per request; with that check turned off it "
                         f"does the same work as the module (parse, fresh blinding, signature), at "
                         f"{signing['python_unchecked'] / signing['module']:.2f}x.")
    texts["utf8"] = ("A str with other than ASCII characters has no UTF-8 form of its own: the host makes one (kept "
                     "with the str) through a transient buffer of up to three bytes a character. No target.")
    texts["upload"] = ("The upload holds the body as text (the str that is hashed) and as the UTF-8 bytes sent, "
                       "so about 2x the file is the least any implementation needs. No target.")
    texts["download"] = "The body is read once from the response and that same str is handed on. No target."
    texts["cores"] = ("The machine's two cores are shared with other work, so a second thread does not always get "
                      "a whole core. Each threads row therefore has its own control, measured in rounds "
                      "alternating with it: the same figure for native work that never holds the interpreter "
                      "lock (for the free-threaded scaling, the native floor with per-call parse, built for the "
                      "interpreter's C library, in two threads against one). The control is what the machine gave "
                      "at the time: beyond noise, no implementation does better than it. A row that misses its "
                      "target when its control misses it too, and keeps at least the share of its control that the target asks of the ideal (90 %: 1.8x of 2x, "
                      "90 % of 100 %), reads \"missed; control ...: the machine's limit\": still counted as "
                      "missed.")
    texts["switching"] = ("A signature keeps the interpreter lock (releasing it for well under a millisecond of "
                          "work would make every signature wait for the lock at the switch interval: a convoy). "
                          "The busy thread and the signing thread then take turns at the 5 ms switch interval, so "
                          "half the turns is the ideal (the target, 40 %, is 80 % of it), and the control is a C "
                          "call of the same length that keeps the lock (CPython's own modular exponentiation), "
                          "measured in alternating rounds; each hand-over waits for the other thread to be "
                          "scheduled, so a busy machine lowers both this figure and its control.")
    texts["threshold"] = ("A body below 1 MiB is hashed with the interpreter lock held, like the signature. "
                          "Released for a hash of microseconds (the 2,048 bytes CPython's hashlib uses), the lock "
                          "was taken back before the waiting thread woke, which then kept 2-4 % of its progress "
                          "beside 4 KB bodies; beside 64 KB bodies the signing thread waited out the switch "
                          "interval after each digest and kept 10 % of its throughput. Both should keep about "
                          "half, as with the small body. No target.")
    texts["keygen"] = ("RSA key generation is OpenSSL's work in both: the figure depends on the OpenSSL versions "
                       "more than on anything else (Debian's OpenSSL 3.0 generates keys several times slower than "
                       "3.5; the glibc wheel links OpenSSL 3.5 statically). Generation time varies widely from key "
                       "to key (the prime search), so medians of 101 keys are compared.")
    abi3 = ctx.get("abi3_measured")
    if abi3:
        above = [f"CPython {name}" for name, (_, worst) in abi3.items() if worst > 1.05]
        texts["abi3"] = ("Both sides are the same sources built by the same toolchain against the same OpenSSL, "
                         "installed for the same interpreter: the one stable-ABI wheel (compiled against CPython "
                         "3.12's limited API) and a build for that CPython alone; the stable-ABI build calls "
                         "CPython through its limited API (functions where the version-specific build uses macros "
                         "and inline access). The cost is at most "
                         + ", ".join(f"{(worst - 1) * 100:+.1f} % on CPython {version}"
                                     for version, worst in abi3.values())
                         + (": within the 5 % that makes one stable-ABI wheel for 3.12 and later worth shipping."
                            if not above else
                            f": above the 5 % on {' and '.join(above)}, beyond which a version-specific wheel "
                            f"serves {'that interpreter' if len(above) == 1 else 'those interpreters'} better "
                            f"than the one stable-ABI wheel."))
    texts["abi3-missing"] = ("Not measured: no pair of interpreters with the stable-ABI wheel and a "
                             "version-specific build was given for it (scripts/bench.sh makes them; its log says "
                             "which interpreter was missing).")
    texts["abi3-failed"] = ("Not measured: a run on that interpreter failed (its error is printed before the "
                            "table).")
    texts["ft-missing"] = ("Not measured: no free-threaded interpreter with the package was given for it "
                           "(scripts/bench.sh makes one with scripts/variants.sh for each free-threaded wheel of "
                           "the matrix; its log says what was missing).")
    texts["ft-failed"] = ("Not measured: the run under that free-threaded interpreter failed (its error is "
                          "printed before the table).")

    order = []
    for row in rows:
        if row.note and row.note not in order and row.note in texts:
            order.append(row.note)
    return [(key, texts[key]) for key in order]


def table(rows: list[Row], note_numbers: dict[str, int], markdown: bool) -> str:
    """The rows as text for the terminal, or as a Markdown table; a row's
    same-run control stands beside its figure."""
    lines = []
    if markdown:
        lines += ["| | measure | ratio | control | target | result | detail |", "|---|---|--:|--:|--:|---|---|"]
    else:
        width = max([len("measure")] + [len(row.label) for row in rows])
        lines.append(f"  {'measure':{width}} {'ratio':>8}  {'control':>8}  {'target':8} result")
    section = None
    for row in rows:
        verdict = row.verdict()
        if row.note in note_numbers:
            verdict = f"{verdict} ({note_numbers[row.note]})".strip()
        first = row.section != section
        section = row.section
        if markdown:
            lines.append(f"| {section if first else ''} | {row.label} | {row.shown()} | {row.control_shown()} | "
                         f"{row.target_shown()} | {verdict} | {row.detail} |")
        else:
            if first:
                lines.append(f"{section}")
            lines.append(f"  {row.label:{width}} {row.shown():>8}  {row.control_shown():>8}  {row.target_shown():8} "
                         f"{verdict}")
    return "\n".join(lines)


def count_line(rows: list[Row]) -> str:
    """How many of the targets were met: only rows with a target count; rows
    given for information (no target) do not."""
    targeted = [row for row in rows if row.target is not None]
    met = [row for row in targeted if row.met()]
    missed = [row for row in targeted if row.met() is False]
    unmeasured = len(targeted) - len(met) - len(missed)
    line = f"{len(met)} of {len(targeted)} targets met"
    if unmeasured:
        line += f" ({unmeasured} not measured)"
    at_limit = [row for row in missed if row.at_machine_limit()]
    if at_limit:
        line += (f"; of the {len(missed)} missed, {len(at_limit)} "
                 f"{'is' if len(at_limit) == 1 else 'are'} at the machine's limit (the same-run control "
                 f"fell short of the target too)")
    return line


def standing(rows: list[Row], ctx: dict) -> list[str]:
    """Where the modules stand against what is possible, for README.md."""
    out = []
    pairs = []  # (targeted row against the per-call floor, its warm-key row or None)
    for i, row in enumerate(rows):
        if row.note == "per-call" and row.target is not None:
            warm = next((r for r in rows[i + 1:i + 3] if r.note == "warm-key"), None)
            pairs.append((row, warm))
    if pairs:
        text = ("Signing and the flows are measured against what is possible: a native loop through the same "
                "crypto core and OpenSSL that parses the key for every signature, as the modules must (keys are "
                "never kept). Against it: "
                + "; ".join(f"{row.label.split(' / ')[0].split(' (')[0].split(':')[0]} {row.shown()}"
                            + (f" ({warm.shown()} against a warm key)" if warm else "")
                            for row, warm in pairs) + ".")
        if any(warm for _, warm in pairs):
            text += " The figures against a floor that keeps one warm key are information, not targets"
            fresh_key = fresh_key_cost(ctx)
            if fresh_key:
                text += (f": a signature with a freshly parsed key costs {fresh_key[0]:.2f}x one with a warm key "
                         f"({fresh_key[1]}; its RSA blinding above all)")
                if fresh_key[0] > 1.3:
                    text += ", so no implementation that parses keys per call comes within those targets of it"
            text += "."
        out.append(text)
    if any(row.control is not None and row.target is not None for row in rows):
        out.append("Each threads figure stands beside a control measured in the same run (native work that never "
                   "holds the interpreter lock; beside a busy Python thread, a C call of the same length keeping "
                   "it): what the shared machine allowed at the time. A miss whose control fell short of the "
                   "target too, while the figure kept the share of its control that the target asks of the "
                   "ideal, reads \"the machine's limit\"; it still counts as missed.")
    return out


def summary(rows: list[Row], started: datetime.datetime, ctx: dict) -> str:
    """A few lines for README.md: the count of targets met, where the modules
    stand against what is possible, and each target with its figure."""
    targeted = [row for row in rows if row.target is not None]
    lines = [f"From `bash scripts/bench.sh`, {started:%Y-%m-%d}: {count_line(rows)}. The full table, with the "
             f"machine, the reference figures and the notes, is in "
             f"[benchmarks/RESULTS.md](benchmarks/RESULTS.md).", ""]
    for text in standing(rows, ctx):
        lines += [text, ""]
    for row in targeted:
        verdict = row.verdict()
        if row.control is not None and "control" not in verdict:
            verdict += f"; control {row.control_shown()}"
        lines.append(f"- {row.section}: {row.label}: {row.shown()} (target {row.target_shown()}, {verdict})")
    return "\n".join(lines)


def write_readme(text: str) -> None:
    readme = README.read_text()
    if BEGIN not in readme or END not in readme:
        raise SystemExit(f"README.md has no performance markers ({BEGIN} ... {END})")
    head, rest = readme.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    README.write_text(f"{head}{BEGIN}\n{text}\n{END}{tail}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--free-threaded", nargs=2, action="append", default=[], metavar=("NAME", "PYTHON"),
                        help="a free-threaded interpreter with the package, and its name in the table "
                             "(PYTHON '-': missing, not measured); repeatable")
    parser.add_argument("--floor", nargs=2, action="append", default=[], metavar=("NAME", "PROGRAM"),
                        help="the native floor program (sign_floor) built for the C library of the free-threaded "
                             "interpreter NAME, its scaling's control; by default the floor of this machine's "
                             "build; repeatable")
    parser.add_argument("--abi3", nargs=3, action="append", default=[],
                        metavar=("NAME", "ABI3_PYTHON", "SPECIFIC_PYTHON"),
                        help="interpreters of one CPython with the stable-ABI wheel and with a version-specific "
                             "build, and that CPython's name in the table ('-': missing, not measured); repeatable")
    parser.add_argument("--only", help="comma-separated sections: " + ",".join(SECTIONS))
    parser.add_argument("--no-readme", action="store_true",
                        help="print only; leave benchmarks/RESULTS.md and README.md alone")
    args = parser.parse_args()
    sections = SECTIONS if not args.only else tuple(s.strip() for s in args.only.split(","))
    for s in sections:
        if s not in SECTIONS:
            parser.error(f"unknown section {s!r}")
    # Absolute (the interpreter runs from a scratch directory), symlinks kept
    # (a venv's python finds its venv through its own path).
    def given(path: str) -> str | None:
        return None if path in ("", "-") else os.path.abspath(path)

    free_threaded = [(name, given(python)) for name, python in args.free_threaded]
    abi3 = [(name, given(abi3_python), given(specific_python)) for name, abi3_python, specific_python in args.abi3]
    floors = {name: os.path.abspath(program) for name, program in args.floor}
    ctx = {"free_threaded": free_threaded, "floors": floors, "abi3": abi3, "load_start": _common.load_average()}
    started = datetime.datetime.now(datetime.timezone.utc)

    rows: list[Row] = []
    for section in sections:
        rows += RUNNERS[section](ctx)

    numbered = notes(rows, ctx)
    note_numbers = {key: i + 1 for i, (key, _) in enumerate(numbered)}
    description = describe(ctx)
    missed = [row for row in rows if row.met() is False]
    pyca_warning = _common.pyca_pin_warning()
    if pyca_warning:
        progress(pyca_warning)
    print()
    print(f"machine: {description}")
    print(table(rows, note_numbers, markdown=False))
    print()
    for i, (_, text) in enumerate(numbered, 1):
        print(f"({i}) {text}")
    print()
    print(count_line(rows) + (f"; missed: {', '.join(r.label for r in missed)}" if missed else ""))

    if args.no_readme or args.only:
        return
    body = ["# Benchmark results", "",
            "Written by `bash scripts/bench.sh` (benchmarks/run.py); do not edit.", "",
            f"Figures of `bash scripts/bench.sh`, {started:%Y-%m-%d %H:%M} UTC, on {description}. Each ratio "
            "compares two things measured side by side in the same run.", "", table(rows, note_numbers, True), ""]
    body += [f"{i}. {text}" for i, (_, text) in enumerate(numbered, 1)]
    RESULTS.write_text("\n".join(body) + "\n")
    write_readme(summary(rows, started, ctx))
    progress(f"{RESULTS} written, README.md performance summary updated")


if __name__ == "__main__":
    main()
