"""klov(1) against the tool's own --help, both ways: for each subcommand
that `klov --help` lists, every option of `klov SUBCOMMAND --help` is in the
synopsis of the page's subsection (by its long or its short name) and both
its names are written somewhere in that subsection, and every option the
synopsis shows is one the subcommand takes. An option added without its
documentation, or documented after it went, fails here with its name."""
import re
import subprocess
import sys


def help_text(klov, *args):
    return subprocess.run([klov, *args, "--help"], stdout=subprocess.PIPE, check=True, timeout=30).stdout.decode()


def subcommands(klov):
    text = help_text(klov)
    block = text.split("Subcommands:\n", 1)[1].split("\n\n", 1)[0]
    return [m.group(1) for m in re.finditer(r"^  ([a-z][a-z0-9-]*) ", block, re.M)]


def help_options(text):
    """(long, short) of every option in a --help text but --help itself."""
    options = []
    for m in re.finditer(r"^  (?:(-[A-Za-z]),)?(--[a-z][a-z0-9-]*)", text, re.M):
        if m.group(2) != "--help":
            options.append((m.group(2), m.group(1)))
    return options


def sections(page):
    """The subsections of COMMANDS: name -> (synopsis, whole text)."""
    text = open(page, encoding="utf-8").read()
    commands = text.split("\n# COMMANDS\n", 1)[1].split("\n# ", 1)[0]
    out = {}
    for part in re.split(r"^## ", commands, flags=re.M)[1:]:
        name, body = part.split("\n", 1)
        paragraphs = body.strip("\n").split("\n\n")
        synopsis = "\n".join(p for p in paragraphs if p.startswith("*klov " + name.strip() + "*"))
        out[name.strip()] = (synopsis, body)
    return out


def written(text):
    """The option names written in bold (*--name*, *-v*) in scdoc text."""
    return set(re.findall(r"\*(--?[A-Za-z][A-Za-z0-9-]*)\*", text))


def main():
    klov, page = sys.argv[1], sys.argv[2]
    pages = sections(page)
    problems = []
    names = subcommands(klov)
    if not names:
        problems.append("klov --help lists no subcommands")
    for name in names:
        if name not in pages:
            problems.append("%s: no subsection" % name)
            continue
        synopsis, body = pages[name]
        if not synopsis:
            problems.append("%s: no synopsis paragraph (*klov %s* ...)" % (name, name))
        options = help_options(help_text(klov, name))
        in_synopsis, in_body = written(synopsis), written(body)
        taken = set()
        for long_name, short_name in options:
            taken.update(n for n in (long_name, short_name) if n)
            if long_name not in in_synopsis and (short_name is None or short_name not in in_synopsis):
                problems.append("%s: the synopsis lacks %s" % (name, long_name))
            for n in (long_name, short_name):
                if n and n not in in_body:
                    problems.append("%s: the page never writes %s" % (name, n))
        for n in sorted(in_synopsis - taken):
            problems.append("%s: the synopsis shows %s, which klov %s --help does not have" % (name, n, name))
    for p in problems:
        print("FAIL klov.1: " + p)
    if problems:
        return 1
    print("ok: klov(1) documents the options of %d subcommands as their --help lists them" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
