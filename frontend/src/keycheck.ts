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

/** The names a rule sets: the keys indented under its top-level `overrides:`, not its name, match or priority. */
export function ruleOverrideKeys(yamlText: string): string[] {
  const keys: string[] = [];
  let inside = false;
  for (const line of yamlText.split(/\r?\n/)) {
    if (/^\S/.test(line)) {
      inside = /^overrides[ \t]*:/.test(line);
      if (inside) keys.push(...overrideKeys(line.replace(/^overrides[ \t]*:/, "")));
      continue;
    }
    if (!inside) continue;
    const match = /^[ \t]+["']?([A-Za-z_][A-Za-z0-9_]*)["']?[ \t]*:/.exec(line);
    if (match && !keys.includes(match[1]!)) keys.push(match[1]!);
  }
  return keys;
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
