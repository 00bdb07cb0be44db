#!/usr/bin/env python3
"""Checks the documentation against the tree and the program it describes.

  docs_test.py links --root SRC
      Every relative link and image in README.md, docs/*.md and bench/README.md names a file or
      folder that exists, every #anchor names a heading (or an id) of its page as GitHub renders it,
      and every page of docs/ is linked from the README.
  docs_test.py options --root SRC --host VELSARK_HOST
      Every option that `velsark-host --help`, `velsark-host run --help` and `velsark-host control
      --help` list appears in docs/, in code (`--input`, a command line in a code block).

Exit status 0 when everything holds, 1 with one line per fault otherwise, 2 on a usage error.
"""
import argparse
import pathlib
import re
import subprocess
import sys
import unicodedata
import urllib.parse

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|(?:[^()\s]|\([^()\s]*\))*)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HTML_ID = re.compile(r"<a\s[^>]*\b(?:id|name)\s*=\s*\"([^\"]+)\"", re.IGNORECASE)
CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.DOTALL)
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def split_prose_and_code(text):
    """The page's prose lines (code spans still in them) and its code: fenced and indented blocks."""
    prose, code = [], []
    fence = None
    previous_blank = True
    in_indented = False
    for line in text.splitlines():
        opening = FENCE.match(line)
        if fence is not None:
            if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                fence = None
            else:
                code.append(line)
            prose.append("")
            continue
        if opening:
            fence = opening.group(1)
            prose.append("")
            continue
        indented = line.startswith("    ") or line.startswith("\t")
        if indented and (previous_blank or in_indented) and line.strip():
            in_indented = True
            code.append(line)
            prose.append("")
            continue
        if line.strip():
            in_indented = False
        previous_blank = not line.strip()
        prose.append(line)
    return prose, code


def paragraphs(prose):
    """(first line number, text) of each run of non-blank prose lines: code spans may wrap a line."""
    start, lines = None, []
    for number, line in enumerate(prose + [""], 1):
        if line.strip():
            start = number if start is None else start
            lines.append(line)
        elif lines:
            yield start, "\n".join(lines)
            start, lines = None, []


def without_code_spans(text):
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def slug(heading):
    """GitHub's anchor for a heading: its text, lower case, without punctuation, spaces as hyphens."""
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link shows its text
    text = re.sub(r"<[^>]+>", "", text)
    kept = []
    for c in text.lower():
        if c in " -_" or unicodedata.category(c)[0] in "LNM":
            kept.append(c)
    return "".join(kept).replace(" ", "-")


def anchors_of(path):
    prose, _ = split_prose_and_code(path.read_text(encoding="utf-8"))
    found, seen = set(), {}
    for line in prose:
        heading = HEADING.match(line)
        if heading:
            base = slug(heading.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        found.update(HTML_ID.findall(line))
    return found


def links_of(path):
    """(line number, target) of every link and image of the page outside code."""
    prose, _ = split_prose_and_code(path.read_text(encoding="utf-8"))
    for start, text in paragraphs(prose):
        visible = without_code_spans(text)
        for match in INLINE_LINK.finditer(visible):
            yield start + visible.count("\n", 0, match.start()), match.group(1).strip("<>")
        for offset, line in enumerate(visible.split("\n")):
            definition = REFERENCE_DEFINITION.match(line)
            if definition:
                yield start + offset, definition.group(1).strip("<>")


def is_outside(target):
    return re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target) is not None or target.startswith("//")


def check_links(root):
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md")), root / "bench" / "README.md"]
    faults, anchors, linked = [], {}, set()
    for page in pages:
        where = page.relative_to(root)
        for number, target in links_of(page):
            if is_outside(target):
                continue
            path_part, _, anchor = target.partition("#")
            destination = (page.parent / urllib.parse.unquote(path_part)).resolve() if path_part else page.resolve()
            if not destination.exists():
                faults.append(f"{where}:{number}: {target}: no such file or folder")
                continue
            if page.name == "README.md" and page.parent == root:
                linked.add(destination)
            if not anchor:
                continue
            if destination.suffix != ".md":
                faults.append(f"{where}:{number}: {target}: an anchor into a file that is not a page")
                continue
            if destination not in anchors:
                anchors[destination] = anchors_of(destination)
            if urllib.parse.unquote(anchor) not in anchors[destination]:
                faults.append(f"{where}:{number}: {target}: no heading or id '{anchor}' in {destination.relative_to(root)}")
    for page in sorted((root / "docs").glob("*.md")):
        if page.resolve() not in linked:
            faults.append(f"README.md: docs/{page.name} is not linked from the README's contents")
    return faults


def help_options(host, *arguments):
    """The options a help text lists: the names at the start of its option lines."""
    result = subprocess.run([host, *arguments, "--help"], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"{host} {' '.join(arguments)} --help exited with {result.returncode}: {result.stderr.strip()}")
    options = []
    for line in result.stdout.splitlines():
        first = re.match(r"^  (-\S+)", line)
        if not first:
            continue
        for name in first.group(1).split(","):
            name = re.split(r"[{=]", name, maxsplit=1)[0]
            if re.fullmatch(r"--?[A-Za-z][\w-]*", name):
                options.append(name)
    if not options:
        raise RuntimeError(f"found no option in the help of {host} {' '.join(arguments)}:\n{result.stdout}")
    return options


def check_options(root, host):
    documented = set()
    for page in sorted((root / "docs").glob("*.md")):
        prose, code = split_prose_and_code(page.read_text(encoding="utf-8"))
        for line in code:
            documented.update(OPTION.findall(line))
        for _, text in paragraphs(prose):
            for span in CODE_SPAN.finditer(text):
                documented.update(OPTION.findall(span.group(2)))
    faults = []
    for arguments in ((), ("run",), ("control",)):
        for option in help_options(host, *arguments):
            if option not in documented:
                command = " ".join(["velsark-host", *arguments])
                faults.append(f"{command}: option {option} appears nowhere in docs/ (in code: `{option}`)")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["links", "options"])
    parser.add_argument("--root", required=True, type=pathlib.Path, help="the source tree")
    parser.add_argument("--host", help="the built velsark-host (options)")
    args = parser.parse_args()
    root = args.root.resolve()
    if args.check == "links":
        faults = check_links(root)
    else:
        if not args.host:
            parser.error("options needs --host")
        faults = check_options(root, args.host)
    for fault in faults:
        print(fault)
    if not faults:
        print(f"docs: {args.check}: every one holds")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
