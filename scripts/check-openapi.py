#!/usr/bin/env python3
"""Holds recorded answers (JSON lines of method, target, status, headers, body) against data/openapi.json.

Usage: check-openapi.py OPENAPI.json ANSWERS.jsonl
Every answer must be one its route documents: the status listed, the JSON body valid against that status's
schema (Debian's python3-jsonschema, draft 2020-12), the headers it requires present. Exit status 1 otherwise.
"""
import json
import re
import sys
from urllib.parse import urlsplit, unquote

from jsonschema import Draft202012Validator, RefResolver


def templates(doc):
    """(regex, template, literal segment count) of every path, literal paths first."""
    out = []
    for template in doc["paths"]:
        parts = template.strip("/").split("/")
        pattern = "^/" + "/".join("[^/]+" if p.startswith("{") else re.escape(p) for p in parts) + "$"
        literal = sum(not p.startswith("{") for p in parts)
        out.append((re.compile(pattern), template, literal))
    return sorted(out, key=lambda t: -t[2])


def resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        target = doc
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = target
    return node


def main():
    doc = json.load(open(sys.argv[1], encoding="utf-8"))
    resolver = RefResolver.from_schema(doc)
    paths = templates(doc)
    errors, checked = [], 0
    for number, line in enumerate(open(sys.argv[2], encoding="utf-8"), 1):
        answer = json.loads(line)
        method, status = answer["method"].lower(), answer["status"]
        path = unquote(urlsplit(answer["target"]).path)
        where = f"{answer['method']} {answer['target']} -> {status}"
        operation = None
        for pattern, template, _ in paths:
            if pattern.match(path) and method in doc["paths"][template]:
                operation = doc["paths"][template][method]
                break
        if operation is None:
            continue  # the static user interface, or a path no route answers
        response = operation["responses"].get(str(status)) or operation["responses"].get("default")
        if response is None:
            errors.append(f"{where}: status not documented")
            continue
        response = resolve(doc, response)
        headers = {k.lower(): v for k, v in answer.get("headers", {}).items()}
        for name, header in response.get("headers", {}).items():
            if resolve(doc, header).get("required") and name.lower() not in headers:
                errors.append(f"{where}: header {name} missing")
        content_type = headers.get("content-type", "").split(";")[0].strip()
        content = response.get("content", {})
        if content and content_type not in content:
            errors.append(f"{where}: content type {content_type!r} not documented ({', '.join(content)})")
            continue
        if content_type == "application/json" and answer["body"]:
            schema = resolve(doc, content[content_type]["schema"])
            validator = Draft202012Validator(schema, resolver=resolver)
            for error in validator.iter_errors(json.loads(answer["body"])):
                errors.append(f"{where}: {'/'.join(map(str, error.absolute_path))}: {error.message[:300]}")
        checked += 1
    for e in errors:
        print(e)
    print(f"check-openapi: {checked} answers checked, {len(errors)} errors")
    return 1 if errors or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
