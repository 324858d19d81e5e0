#!/usr/bin/env python3
"""Keeps backend/ layered: no include runs from a lower folder to a higher one, and every namespace a file opens
is its folder's (plyv::<folder>, with detail and unnamed namespaces inside it). Exits 1 naming each breach."""
import pathlib
import re
import sys

# Lowest first. A folder may include its own files and those of folders ranked below it.
LAYERS = [
    ["support"],
    ["report"],
    ["project"],
    ["rules"],
    ["writer"],
    ["stages"],
    ["profiles"],
    ["check", "update"],
    ["converter"],
    ["service", "cli", "apps"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}

# support/ is the root every folder builds on: plyv itself, or one small library per file under plyv::<name>.
PER_FILE_NAMESPACES = {"support"}

# Breaches another line of work is removing; each entry goes once that work has landed.
PENDING_INCLUDES: set[tuple[str, str]] = set()
PENDING_NAMESPACES: set[str] = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"backend/([a-z_]+)/', re.M)
TOKEN = re.compile(
    r'R"(?P<delim>[^(\s]*)\((?:.|\n)*?\)(?P=delim)"'  # raw string
    r'|"(?:\\.|[^"\\\n])*"'                            # string
    r"|'(?:\\.|[^'\\\n])*'"                            # character
    r"|//[^\n]*|/\*(?:.|\n)*?\*/"                      # comments
    r"|namespace\s+[A-Za-z_][\w:]*\s*\{"               # named namespace
    r"|namespace\s*\{"                                 # unnamed namespace
    r"|[{}]")


def opened_namespaces(text):
    """The full name of every named namespace the text opens, with its line."""
    stack = []  # one entry per open brace: the namespace's full name, or None for any other brace
    found = []
    for m in TOKEN.finditer(text):
        token = m.group(0)
        if token == "{":
            stack.append(None)
        elif token == "}":
            if stack:
                stack.pop()
        elif token.startswith("namespace"):
            name = token[len("namespace"):-1].strip()
            enclosing = next((n for n in reversed(stack) if n is not None), "")
            if not name:
                stack.append(enclosing)
                continue
            full = f"{enclosing}::{name}" if enclosing else name
            stack.append(full)
            found.append((full, text.count("\n", 0, m.start()) + 1))
    return found


def main(root):
    backend = pathlib.Path(root) / "backend"
    breaches = []
    for path in sorted(backend.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".in"} or not path.is_file():
            continue
        folder = path.relative_to(backend).parts[0]
        if folder not in RANK:
            breaches.append(f"{path.relative_to(root)}: folder {folder} has no place in the layers")
            continue
        text = path.read_text(encoding="utf-8")
        for target in INCLUDE.findall(text):
            if target == folder or (folder, target) in PENDING_INCLUDES:
                continue
            if target not in RANK or RANK[target] > RANK[folder]:
                breaches.append(f"{path.relative_to(root)}: includes backend/{target}/ from the lower {folder}/")
        if folder in PENDING_NAMESPACES:
            continue
        own = f"plyv::{folder}"
        for name, line in opened_namespaces(text):
            if folder in PER_FILE_NAMESPACES and (name == "plyv" or name.startswith("plyv::")):
                continue
            if name == own or name.startswith(own + "::"):
                continue
            breaches.append(f"{path.relative_to(root)}:{line}: namespace {name}, not {own}")
    for breach in breaches:
        print(breach)
    print(f"{len(breaches)} breaches" if breaches else "layers and namespaces follow the folders")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]))
