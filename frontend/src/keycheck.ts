// Setting names the maker types, checked against the printer's own names while typing, before anything is saved.
import { useEffect, useState } from "preact/hooks";
import { api } from "./api";

/** Names of settings a YAML or JSON mapping sets at its top level ("layer_height: 0.16", {"brim_width": 5}). */
export function overrideKeys(text: string): string[] {
  const keys = new Set<string>();
  for (const match of text.matchAll(/^[ \t]*\{?[ \t]*["']?([A-Za-z_][A-Za-z0-9_]*)["']?[ \t]*:/gm)) keys.add(match[1]!);
  // A one-line JSON object names several keys on one line.
  for (const match of text.matchAll(/[{,][ \t]*"([A-Za-z_][A-Za-z0-9_]*)"[ \t]*:/g)) keys.add(match[1]!);
  return [...keys];
}

/** The keys indented under one top-level key of a rule's YAML (`overrides`, `match`), or on its line in braces. */
function ruleSectionKeys(yamlText: string, section: string): string[] {
  const keys: string[] = [];
  let inside = false;
  const head = new RegExp(`^${section}[ \\t]*:`);
  for (const line of yamlText.split(/\r?\n/)) {
    if (/^\S/.test(line)) {
      inside = head.test(line);
      if (inside) keys.push(...overrideKeys(line.replace(head, "")));
      continue;
    }
    if (!inside) continue;
    const match = /^[ \t]+["']?([A-Za-z_][A-Za-z0-9_]*)["']?[ \t]*:/.exec(line);
    if (match && !keys.includes(match[1]!)) keys.push(match[1]!);
  }
  return keys;
}

/** The names a rule sets: the keys indented under its top-level `overrides:`, not its name, match or priority. */
export function ruleOverrideKeys(yamlText: string): string[] {
  return ruleSectionKeys(yamlText, "overrides");
}

/** The conditions a rule may match on; the service refuses any other. */
export const MATCH_CONDITIONS = ["filament_settings_id_contains", "filament_vendor", "filament_type", "base_profile_contains"];

function editDistance(a: string, b: string): number {
  const row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    let diagonal = row[0]!;
    row[0] = i;
    for (let j = 1; j <= b.length; j++) {
      const above = row[j]!;
      row[j] = Math.min(row[j]! + 1, row[j - 1]! + 1, diagonal + (a[i - 1] === b[j - 1] ? 0 : 1));
      diagonal = above;
    }
  }
  return row[b.length]!;
}

/** The conditions under a rule's `match:` that no rule can match on, each with the one it most likely meant. */
export function unknownMatchKeys(yamlText: string): UnknownKey[] {
  return ruleSectionKeys(yamlText, "match")
    .filter((key) => !MATCH_CONDITIONS.includes(key))
    .map((key) => {
      const allowed = Math.max(2, Math.floor(key.length / 3));
      let nearest: string | null = null;
      let best = allowed + 1;
      for (const known of MATCH_CONDITIONS) {
        const d = editDistance(key, known);
        if (d < best) {
          best = d;
          nearest = known;
        }
      }
      return { key, nearest };
    });
}

/** A textarea's Tab: two spaces in (Shift: out) at the caret or on every selected line; the new text and caret. */
export function indentText(text: string, start: number, end: number, outdent: boolean): { text: string; start: number; end: number } {
  const lineStart = text.lastIndexOf("\n", start - 1) + 1;
  if (!outdent && start === end) return { text: text.slice(0, start) + "  " + text.slice(end), start: start + 2, end: start + 2 };
  const block = text.slice(lineStart, end);
  const lines = block.split("\n");
  let firstShift = 0;
  const changed = lines.map((line, i) => {
    if (!outdent) {
      if (i === 0) firstShift = 2;
      return "  " + line;
    }
    const cut = line.startsWith("  ") ? 2 : line.startsWith(" ") || line.startsWith("\t") ? 1 : 0;
    if (i === 0) firstShift = -cut;
    return line.slice(cut);
  });
  const replaced = changed.join("\n");
  return {
    text: text.slice(0, lineStart) + replaced + text.slice(end),
    start: Math.max(lineStart, start + firstShift),
    end: end + (replaced.length - block.length),
  };
}

export interface UnknownKey {
  key: string;
  nearest: string | null;
}

/** The typed names the printer does not know, asked of the service once typing pauses; empty while unsure. */
export function useUnknownKeys(keys: string[], delayMs = 400): UnknownKey[] {
  const [unknown, setUnknown] = useState<UnknownKey[]>([]);
  const wanted = keys.join("\n");
  useEffect(() => {
    if (keys.length === 0) {
      setUnknown([]);
      return;
    }
    let live = true;
    const timer = window.setTimeout(() => {
      api
        .checkKeys(keys)
        .then((answer) => live && setUnknown(answer.unknown))
        .catch(() => live && setUnknown([])); // a check that cannot be made flags nothing; saving still tells
    }, delayMs);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [wanted]);
  return unknown;
}
